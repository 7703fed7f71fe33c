#include "export/mailbox_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_write.h"
#include "export/file_names.h"
#include "export/output_tree.h"
#include "base/digests.h"
#include "storage/output_file.h"

const char kSpoolName[] = ".pstfilter-spool";

namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string JoinRelative(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Reads `size` bytes at `offset` of fd; false when the file has fewer.
bool ReadAt(int fd, uint64_t offset, uint64_t size, std::string* out) {
  out->resize(size);
  for (uint64_t done = 0; done < size;) {
    const ssize_t n = pread(fd, &(*out)[done], size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> SplitRelative(const std::string& relative) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < relative.size();) {
    const size_t end = std::min(relative.find('/', at), relative.size());
    parts.push_back(relative.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::string MboxRelativePath(const std::vector<std::string>& components,
                             const std::string& rootName) {
  if (components.empty()) return SafeFolderName(rootName) + ".mbox";
  return JoinRelative(components) + ".mbox";
}

std::vector<std::string> MaildirComponents(const std::vector<std::string>& components) {
  std::vector<std::string> out = components;
  for (std::string& c : out)
    if (c == "cur" || c == "new" || c == "tmp") c = "_" + c;
  return out;
}

std::string MaildirCurPrefix(const std::vector<std::string>& maildir) {
  const std::string folder = JoinRelative(maildir);
  return (folder.empty() ? "" : folder + "/") + "cur/";
}

bool MakeMaildir(int rootFd, const std::vector<std::string>& maildir, std::string* error) {
  const int fd = OpenFolderBelow(rootFd, maildir, true, error);
  if (fd < 0) return false;
  bool ok = true;
  for (const char* sub : {"cur", "new", "tmp"}) {
    if (mkdirat(fd, sub, 0777) != 0 && errno != EEXIST) {
      *error = ErrnoText("cannot make " + MaildirCurPrefix(maildir) + "../" + sub);
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

std::string EarlierEntryWord(const std::string& sha256, uint64_t offset, uint64_t length) {
  return sha256 + "@" + std::to_string(offset) + "+" + std::to_string(length);
}

bool ReadEarlierEntry(int rootFd, const std::string& relative, const std::string& word,
                      std::string* entry) {
  const size_t at = word.find('@'), plus = word.find('+');
  if (at == std::string::npos || plus == std::string::npos || plus < at) return false;
  const std::string sha = word.substr(0, at);
  const uint64_t offset = std::strtoull(word.c_str() + at + 1, nullptr, 10);
  const uint64_t length = std::strtoull(word.c_str() + plus + 1, nullptr, 10);
  if (length == 0 || length > (1ull << 32)) return false;
  std::vector<std::string> parts = SplitRelative(relative);
  if (parts.empty()) return false;
  const std::string name = parts.back();
  parts.pop_back();
  std::string ignored;
  const int dirFd = OpenFolderBelow(rootFd, parts, false, &ignored);
  if (dirFd < 0) return false;
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  close(dirFd);
  if (fd < 0) return false;
  const bool read = ReadAt(fd, offset, length, entry);
  close(fd);
  return read && Sha256Hex(*entry) == sha && entry->compare(0, 5, "From ") == 0;
}

bool WritePiece(int spoolFd, size_t index, const std::string& entry, std::string* error) {
  return WriteSpoolFile(spoolFd, std::to_string(index), entry, error);
}

bool WriteSpoolFile(int spoolFd, const std::string& name, const std::string& bytes,
                    std::string* error) {
  unlinkat(spoolFd, name.c_str(), 0);
  const int fd =
      openat(spoolFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = ErrnoText("cannot make the spool piece " + name);
    return false;
  }
  const bool ok = WriteAll(fd, bytes);
  if (close(fd) != 0 || !ok) {
    *error = ErrnoText("cannot write the spool piece " + name);
    unlinkat(spoolFd, name.c_str(), 0);
    return false;
  }
  return true;
}

bool WriteMaildirFile(int curFd, const std::string& name, const std::string& bytes,
                      const timespec* mtime, std::string* error) {
  OutputFile file;
  if (!file.OpenAt(curFd, name, error)) return false;
  if (mtime != nullptr) file.SetModificationTime(*mtime);
  if (!WriteAll(file.fd(), bytes)) {
    *error = ErrnoText("cannot write " + name);
    file.Finish(false, error);
    return false;
  }
  return file.Finish(true, error);
}

MboxAssembler::~MboxAssembler() {
  CloseCurrent();
  for (auto& [relative, f] : files_) {
    std::string ignored;
    const int dirFd = OpenFolderBelow(rootFd_, f.folder, false, &ignored);
    if (dirFd < 0) continue;
    unlinkat(dirFd, f.temporary.c_str(), 0);
    close(dirFd);
  }
}

void MboxAssembler::CloseCurrent() {
  if (currentFd_ >= 0) close(currentFd_);
  currentFd_ = -1;
  current_.clear();
}

int MboxAssembler::OpenFor(const std::string& relative, NewFile** file, std::string* error) {
  auto found = files_.find(relative);
  const bool fresh = found == files_.end();
  if (fresh) {
    NewFile f;
    f.folder = SplitRelative(relative);
    f.name = f.folder.back();
    f.folder.pop_back();
    // A name RemoveOwnTemporaries knows (".pstfilter-PID-N"), so that what a
    // killed run left goes with the next run; N past OutputFile's counter.
    f.temporary = ".pstfilter-" + std::to_string(getpid()) + "-" +
                  std::to_string((1ull << 40) + files_.size());
    found = files_.emplace(relative, std::move(f)).first;
  }
  *file = &found->second;
  if (currentFd_ >= 0 && current_ == relative) return currentFd_;
  CloseCurrent();
  const int dirFd = OpenFolderBelow(rootFd_, found->second.folder, true, error);
  if (dirFd < 0) return -1;
  if (fresh) unlinkat(dirFd, found->second.temporary.c_str(), 0);
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_CREAT | O_EXCL : 0);
  const int fd = openat(dirFd, found->second.temporary.c_str(), flags, 0666);
  close(dirFd);
  if (fd < 0) {
    *error = ErrnoText("cannot make the new " + relative);
    if (fresh) files_.erase(found);
    return -1;
  }
  currentFd_ = fd;
  current_ = relative;
  return fd;
}

bool MboxAssembler::AppendBytes(const std::string& relative, const std::string& bytes,
                                uint64_t* offset, std::string* error) {
  NewFile* f = nullptr;
  const int fd = OpenFor(relative, &f, error);
  if (fd < 0) return false;
  *offset = f->size;
  if (!WriteAll(fd, bytes)) {
    *error = ErrnoText("cannot write " + relative);
    return false;
  }
  f->size += bytes.size();
  return true;
}

bool MboxAssembler::AppendPiece(const std::string& relative, size_t index, uint64_t* offset,
                                std::string* error) {
  const std::string name = std::to_string(index);
  const int in = openat(spoolFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    *error = ErrnoText("the spool piece of the item is gone");
    return false;
  }
  NewFile* f = nullptr;
  const int fd = OpenFor(relative, &f, error);
  bool ok = fd >= 0;
  uint64_t copied = 0;
  if (ok) {
    *offset = f->size;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = ErrnoText("cannot read the spool piece " + name);
        ok = false;
      }
      if (n <= 0) break;
      if (!WriteAll(fd, std::string(buffer, static_cast<size_t>(n)))) {
        *error = ErrnoText("cannot write " + relative);
        ok = false;
        break;
      }
      copied += static_cast<uint64_t>(n);
    }
    f->size += copied;
    if (!ok && ftruncate(fd, static_cast<off_t>(*offset)) == 0) f->size = *offset;
  }
  close(in);
  unlinkat(spoolFd_, name.c_str(), 0);
  return ok;
}

bool MboxAssembler::Finish(std::string* error) {
  CloseCurrent();
  bool ok = true;
  for (auto it = files_.begin(); it != files_.end(); it = files_.erase(it)) {
    std::string why;
    const int dirFd = OpenFolderBelow(rootFd_, it->second.folder, false, &why);
    if (dirFd >= 0 &&
        renameat(dirFd, it->second.temporary.c_str(), dirFd, it->second.name.c_str()) != 0) {
      why = ErrnoText("cannot rename the new " + it->first + " into place");
      unlinkat(dirFd, it->second.temporary.c_str(), 0);
    }
    if (dirFd >= 0) close(dirFd);
    if (!why.empty() && ok) {
      *error = why;
      ok = false;
    }
  }
  return ok;
}
