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

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

std::string FolderFileBase(const std::vector<std::string>& components,
                           const std::string& rootName) {
  if (components.empty()) return SafeFolderName(rootName);
  std::string out;
  for (const std::string& c : components) out += (out.empty() ? "" : "/") + c;
  return out;
}

FolderPieceWriter::~FolderPieceWriter() {
  if (fd_ >= 0) close(fd_);
}

bool FolderPieceWriter::Write(const std::string& extension, const std::string& text,
                              FolderPiece* at, std::string* error) {
  // A calendar the main process could not join is told here, in the
  // item's own manifest line.
  if (extension == ".ics") {
    CalendarMerger check;
    std::string part;
    if (!check.Add(text, &part, error)) return false;
  }
  if (fd_ < 0) {
    name_ = std::to_string(getpid()) + ".folder";
    unlinkat(spoolFd_, name_.c_str(), 0);
    fd_ =
        openat(spoolFd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      *error = "cannot make the spool file " + name_ + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!WriteAll(fd_, text)) {
    *error = "cannot write the spool file " + name_ + ": " + std::strerror(errno);
    // What was written of it is never read: the next piece goes after it.
    const off_t end = lseek(fd_, 0, SEEK_END);
    size_ = end > 0 ? static_cast<uint64_t>(end) : size_;
    return false;
  }
  at->file = name_;
  at->offset = size_;
  at->length = text.size();
  size_ += text.size();
  return true;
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

FolderFiles::~FolderFiles() {
  for (const auto& [name, fd] : open_)
    if (fd >= 0) close(fd);
}

std::string FolderFiles::Add(const std::string& base, const std::string& extension, size_t index,
                             const FolderPiece& piece) {
  std::string relative = base + extension;
  files_[relative].emplace_back(index, piece);
  return relative;
}

bool FolderFiles::ReadPiece(const FolderPiece& piece, std::string* out) {
  // The names are the workers' own ("<pid>.folder"), never a path.
  if (piece.file.empty() || piece.file.find('/') != std::string::npos) return false;
  auto [it, fresh] = open_.try_emplace(piece.file, -1);
  if (fresh) it->second = openat(spoolFd_, piece.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (it->second < 0 || piece.length > (uint64_t{1} << 32)) return false;
  out->resize(piece.length);
  for (uint64_t done = 0; done < piece.length;) {
    const ssize_t n = pread(it->second, &(*out)[done], piece.length - done,
                            static_cast<off_t>(piece.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool FolderFiles::WriteOne(const std::string& relative, Pieces& pieces, FolderFileRecord* record,
                           std::vector<std::string>* warnings, std::string* error) {
  std::sort(pieces.begin(), pieces.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> folder = SplitRelative(relative);
  const std::string name = folder.back();
  folder.pop_back();
  const std::string extension = EndsWith(relative, ".ics") ? ".ics" : ".vcf";
  const int dirFd = OpenFolderBelow(rootFd_, folder, true, error);
  if (dirFd < 0) return false;
  // The folder stays open until the file is finished (renamed into it).
  struct FolderHold {
    int fd;
    ~FolderHold() { close(fd); }
  } hold{dirFd};
  OutputFile file;
  if (!file.OpenAt(dirFd, name, error)) return false;
  Digester digester(hashes_);
  CalendarMerger merger;
  bool ok = true;
  std::string piece, part;
  const auto put = [&](const std::string& bytes) {
    if (!ok || bytes.empty()) return;
    digester.Update(bytes.data(), bytes.size());
    record->bytes += bytes.size();
    if (!WriteAll(file.fd(), bytes)) {
      *error = std::string("cannot write ") + relative + ": " + std::strerror(errno);
      ok = false;
    }
  };
  for (const auto& [index, at] : pieces) {
    std::string why;
    if (!ReadPiece(at, &piece)) {
      why = "its spool piece cannot be read";
    } else if (extension == ".ics") {
      part.clear();
      if (merger.Add(piece, &part, &why)) put(part);
    } else {
      put(piece);
    }
    if (!why.empty())
      warnings->push_back(relative + ": listed item " + std::to_string(index) +
                          " left out: " + why);
    else
      ++record->items;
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
  for (auto& [relative, pieces] : files_) {
    FolderFileRecord record;
    std::string why;
    if (WriteOne(relative, pieces, &record, warnings, &why)) {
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
