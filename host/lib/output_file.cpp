#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Permission bits for a new file: what the umask leaves of 0666.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::string FolderOfPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

OutputFile::~OutputFile() {
  std::string ignored;
  if (file_ != nullptr || !temporary_.empty()) Finish(false, &ignored);
}

bool OutputFile::Open(const std::string& target, std::string* error) {
  if (file_ != nullptr || target.empty()) {
    *error = "no output path";
    return false;
  }
  target_ = target;
  struct stat st {};
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = ErrnoText("cannot open " + target);
      return false;
    }
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
      *error = ErrnoText("cannot open " + target);
      close(fd);
      return false;
    }
    inPlace_ = true;
    return true;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    *error = target + " is a folder";
    return false;
  }
  std::string name = FolderOfPath(target) + "/.pstfilter-XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText("cannot create a file in " + FolderOfPath(target));
    return false;
  }
  temporary_ = name;
  // An existing file keeps its permissions; a new one gets the usual ones
  // rather than the temporary's 0600.
  fchmod(fd, exists ? (st.st_mode & 07777) : NewFileMode());
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    *error = ErrnoText("cannot open " + temporary_);
    close(fd);
    unlink(temporary_.c_str());
    temporary_.clear();
    return false;
  }
  return true;
}

bool OutputFile::Finish(bool keep, std::string* error) {
  bool closed = true;
  if (file_ != nullptr) {
    // fclose reports the write errors that only show when the buffer is
    // flushed (a full disk, /dev/full).
    const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
    if (!flushed && keep) *error = ErrnoText("cannot write " + target_);
    const bool fileClosed = std::fclose(file_) == 0;
    if (flushed && !fileClosed && keep) *error = ErrnoText("cannot write " + target_);
    closed = flushed && fileClosed;
    file_ = nullptr;
  }
  if (inPlace_) return !keep || closed;
  if (temporary_.empty()) return !keep;
  const std::string temporary = temporary_;
  temporary_.clear();
  if (keep && closed) {
    if (rename(temporary.c_str(), target_.c_str()) == 0) return true;
    *error = ErrnoText("cannot rename onto " + target_);
  }
  unlink(temporary.c_str());
  return !keep;
}
