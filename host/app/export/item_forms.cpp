#include "export/item_forms.h"

#include <algorithm>

#include "pimout/export_services.h"
#include "storage/output_file.h"

namespace {

bool EachInItsForm(FormatId format) { return Format(format).accepts == Accepts::kEachInItsForm; }

}  // namespace

std::vector<std::string> ItemFilePaths(FormatId format, const std::string& relative) {
  if (!EachInItsForm(format)) return {relative};
  std::vector<std::string> paths;
  for (const std::string& extension : ExportExtensions(format))
    paths.push_back(ReplaceExtension(relative, extension));
  return paths;
}

bool IsItemFilePath(FormatId format, const std::string& file, const std::string& relative) {
  const std::vector<std::string> paths = ItemFilePaths(format, relative);
  return std::find(paths.begin(), paths.end(), file) != paths.end();
}

std::string ManifestFormat(FormatId format, const std::string& file) {
  if (!EachInItsForm(format) || file.empty()) return FormatName(format);
  for (const std::string& extension : ExportExtensions(format))
    if (ReplaceExtension(file, extension) == file) return extension.substr(1);
  return FormatName(format);
}
