#include "storage/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
  if (dirFd_ >= 0) close(dirFd_);
}

bool OutputFile::OpenAt(int dirFd, const std::string& name, std::string* error) {
  if (file_ != nullptr || name.empty() || dirFd_ >= 0) {
    *error = "no output path";
    return false;
  }
  target_ = name;
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    *error = name + " is a folder";
    return false;
  }
  dirFd_ = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dirFd_ < 0) {
    *error = ErrnoText("cannot open the folder of " + name);
    return false;
  }
  // Unique across the threads of this process and across processes.
  static std::atomic<uint64_t> counter{0};
  int fd = -1;
  std::string temporary;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = ".pstfilter-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    fd = openat(dirFd_, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = ErrnoText("cannot create a file beside " + name);
    return false;
  }
  temporary_ = temporary;
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    *error = ErrnoText("cannot open " + temporary_);
    close(fd);
    unlinkat(dirFd_, temporary_.c_str(), 0);
    temporary_.clear();
    return false;
  }
  return true;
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
    if (flushed && keep && mtime_) {
      const timespec times[2] = {{0, UTIME_OMIT}, *mtime_};
      futimens(fileno(file_), times);  // a time that cannot be set fails nothing
    }
    const bool fileClosed = std::fclose(file_) == 0;
    if (flushed && !fileClosed && keep) *error = ErrnoText("cannot write " + target_);
    closed = flushed && fileClosed;
    file_ = nullptr;
  }
  if (inPlace_) return !keep || closed;
  if (temporary_.empty()) return !keep;
  const std::string temporary = temporary_;
  temporary_.clear();
  if (dirFd_ >= 0) {
    if (keep && closed) {
      if (renameat(dirFd_, temporary.c_str(), dirFd_, target_.c_str()) == 0) return true;
      *error = ErrnoText("cannot rename onto " + target_);
    }
    unlinkat(dirFd_, temporary.c_str(), 0);
    return !keep;
  }
  if (keep && closed) {
    if (rename(temporary.c_str(), target_.c_str()) == 0) return true;
    *error = ErrnoText("cannot rename onto " + target_);
  }
  unlink(temporary.c_str());
  return !keep;
}
