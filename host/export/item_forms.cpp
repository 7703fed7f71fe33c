#include "export/item_forms.h"

#include <algorithm>

#include "pimout/export_services.h"
#include "storage/output_file.h"

std::vector<std::string> ItemFilePaths(const std::string& format, const std::string& relative) {
  if (format != "auto") return {relative};
  std::vector<std::string> paths;
  for (const std::string& extension : ExportExtensions(format))
    paths.push_back(ReplaceExtension(relative, extension));
  return paths;
}

bool IsItemFilePath(const std::string& format, const std::string& file,
                    const std::string& relative) {
  const std::vector<std::string> paths = ItemFilePaths(format, relative);
  return std::find(paths.begin(), paths.end(), file) != paths.end();
}

std::string ManifestFormat(const std::string& format, const std::string& file) {
  if (format != "auto" || file.empty()) return format;
  for (const std::string& extension : ExportExtensions(format))
    if (ReplaceExtension(file, extension) == file) return extension.substr(1);
  return format;
}
