#include "export/folder_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/fd_write.h"
#include "export/file_names.h"
#include "export/mailbox_output.h"
#include "export/output_tree.h"
#include "ical/calendar_merge.h"
#include "storage/output_file.h"
#include "text/output_format.h"

namespace {

// The whole spool piece `name`; false when it cannot be read.
bool ReadPiece(int spoolFd, const std::string& name, std::string* out) {
  std::string ignored;
  return ReadFileAt(spoolFd, name, out, &ignored);
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

std::string FolderFileBase(const std::vector<std::string>& components, const std::string& rootName) {
  if (components.empty()) return SafeFolderName(rootName);
  std::string out;
  for (const std::string& c : components) out += (out.empty() ? "" : "/") + c;
  return out;
}

bool WriteFolderPiece(int spoolFd, size_t index, const std::string& extension,
                      const std::string& text, std::string* error) {
  // A calendar the main process could not join is told here, in the
  // item's own manifest line.
  if (extension == ".ics") {
    CalendarMerger check;
    std::string part;
    if (!check.Add(text, &part, error)) return false;
  }
  return WriteSpoolFile(spoolFd, std::to_string(index) + extension, text, error);
}

bool EarlierRunMadeFolderFiles(int rootFd) {
  const int fd = openat(rootFd, "summary.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (size_t{64} << 20);)
    text.append(buffer, static_cast<size_t>(n));
  close(fd);
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.contains("folder_files") && j["folder_files"].is_array() &&
         !(j.contains("folder_items_known") && j["folder_items_known"] == false);
}

std::string FolderFiles::Add(const std::string& base, const std::string& extension, size_t index) {
  std::string relative = base + extension;
  files_[relative].push_back(index);
  return relative;
}

bool FolderFiles::WriteOne(const std::string& relative, std::vector<size_t>& indexes,
                           FolderFileRecord* record, std::vector<std::string>* warnings,
                           std::string* error) {
  std::sort(indexes.begin(), indexes.end());
  std::vector<std::string> folder = SplitRelative(relative);
  const std::string name = folder.back();
  folder.pop_back();
  const std::string extension = EndsWith(relative, ".ics") ? ".ics" : ".vcf";
  const int dirFd = OpenFolderBelow(rootFd_, folder, true, error);
  if (dirFd < 0) return false;
  OutputFile file;
  const bool opened = file.OpenAt(dirFd, name, error);
  close(dirFd);
  if (!opened) return false;
  Digester digester(hashes_);
  CalendarMerger merger;
  bool ok = true;
  std::string piece, part;
  const auto put = [&](const std::string& bytes) {
    if (!ok || bytes.empty()) return;
    digester.Update(bytes.data(), bytes.size());
    record->bytes += bytes.size();
    if (!WriteAll(fileno(file.file()), bytes)) {
      *error = std::string("cannot write ") + relative + ": " + std::strerror(errno);
      ok = false;
    }
  };
  for (size_t index : indexes) {
    const std::string pieceName = std::to_string(index) + extension;
    std::string why;
    if (!ReadPiece(spoolFd_, pieceName, &piece)) {
      why = "its spool piece cannot be read";
    } else if (extension == ".ics") {
      part.clear();
      if (merger.Add(piece, &part, &why)) put(part);
    } else {
      put(piece);
    }
    unlinkat(spoolFd_, pieceName.c_str(), 0);
    if (!why.empty()) warnings->push_back(relative + ": listed item " + std::to_string(index) +
                                          " left out: " + why);
    else ++record->items;
  }
  put(merger.End());
  record->file = relative;
  record->digests = digester.Finish();
  std::string why;
  const bool kept = file.Finish(ok && record->items != 0, &why);
  if (ok && record->items != 0 && !kept) {
    *error = "cannot write " + relative + ": " + why;
    ok = false;
  }
  return ok && record->items != 0;
}

bool FolderFiles::Finish(std::vector<FolderFileRecord>* records, std::vector<std::string>* warnings,
                         std::string* error) {
  bool ok = true;
  for (auto& [relative, indexes] : files_) {
    FolderFileRecord record;
    std::string why;
    if (WriteOne(relative, indexes, &record, warnings, &why)) {
      records->push_back(std::move(record));
    } else if (!why.empty() && ok) {
      *error = why;
      ok = false;
    }
  }
  files_.clear();
  return ok;
}

std::string FolderFilesJson(const std::vector<FolderFileRecord>& records, unsigned hashes) {
  std::string out = "[";
  for (const FolderFileRecord& r : records) {
    out += out.size() == 1 ? "{\"file\":" : ",{\"file\":";
    AppendJsonString(r.file, &out);
    out += ",\"items\":" + std::to_string(r.items) + ",\"bytes\":" + std::to_string(r.bytes) +
           ",\"sha256\":";
    AppendJsonString(r.digests.sha256, &out);
    if ((hashes & kHashMd5) != 0) {
      out += ",\"md5\":";
      AppendJsonString(r.digests.md5, &out);
    }
    if ((hashes & kHashSha1) != 0) {
      out += ",\"sha1\":";
      AppendJsonString(r.digests.sha1, &out);
    }
    out += "}";
  }
  return out + "]";
}
