#include "storage/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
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

// This process's id, asked of the system once (and again in a forked child):
// every temporary's name holds it.
pid_t ProcessId() {
  static std::atomic<pid_t> pid{0};
  static const bool hooked = [] {
    pthread_atfork(nullptr, nullptr, [] { pid.store(0); });
    return true;
  }();
  (void)hooked;
  pid_t p = pid.load(std::memory_order_relaxed);
  if (p == 0) pid.store(p = getpid(), std::memory_order_relaxed);
  return p;
}

}  // namespace

std::string FolderOfPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ReplaceExtension(const std::string& path, const std::string& extension) {
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  const size_t end = dot != std::string::npos && dot > start ? dot : path.size();
  return path.substr(0, end) + extension;
}

bool OutputFile::ReplaceTargetExtension(const std::string& extension) {
  if (inPlace_ || temporary_.empty()) return false;
  target_ = ReplaceExtension(target_, extension);
  return true;
}

namespace {

// The files whose temporary exists, for AbandonOutputFiles.
std::mutex& CommitGate() {
  static std::mutex* gate = new std::mutex();  // never freed: used up to _exit
  return *gate;
}
std::vector<OutputFile*>& PendingFiles() {
  static std::vector<OutputFile*>* pending = new std::vector<OutputFile*>();
  return *pending;
}
std::atomic<bool (*)()> gCommitVeto{nullptr};
std::atomic<uint64_t> gCommits{0};  // files renamed into place

}  // namespace

// Adds or removes `file` (CommitGate held for a removal by Finish).
void OutputFile::Pending(OutputFile* file, bool add) {
  std::unique_lock<std::mutex> gate(CommitGate(), std::defer_lock);
  if (add) gate.lock();
  std::vector<OutputFile*>& pending = PendingFiles();
  if (add)
    pending.push_back(file);
  else
    pending.erase(std::remove(pending.begin(), pending.end(), file), pending.end());
}

void SetOutputCommitVeto(bool (*veto)()) { gCommitVeto.store(veto); }

uint64_t OutputCommits() { return gCommits.load(); }

bool AbandonOutputFiles(uint64_t commits) {
  CommitGate().lock();
  if (gCommits.load() != commits) {
    CommitGate().unlock();
    return false;
  }
  // The gate stays taken: the process ends.
  for (OutputFile* file : PendingFiles()) {
    if (file->dirFd_ >= 0)
      unlinkat(file->dirFd_, file->temporary_.c_str(), 0);
    else
      unlink(file->temporary_.c_str());
  }
  return true;
}

OutputFile::~OutputFile() {
  std::string ignored;
  if (file_ != nullptr || fd_ >= 0 || !temporary_.empty()) Finish(false, &ignored);
}

FILE* OutputFile::file() {
  if (file_ == nullptr && fd_ >= 0) file_ = fdopen(fd_, "wb");
  return file_;
}

bool OutputFile::OpenAt(int dirFd, const std::string& name, std::string* error) {
  if (file_ != nullptr || fd_ >= 0 || name.empty() || dirFd_ >= 0 || dirFd < 0) {
    *error = "no output path";
    return false;
  }
  target_ = name;
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    *error = name + " is a folder";
    return false;
  }
  // Unique across the threads of this process and across processes.
  static std::atomic<uint64_t> counter{0};
  int fd = -1;
  std::string temporary;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = ".pstfilter-" + std::to_string(ProcessId()) + "-" + std::to_string(++counter);
    fd = openat(dirFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = ErrnoText("cannot create a temporary file beside " + name);
    return false;
  }
  dirFd_ = dirFd;
  temporary_ = temporary;
  fd_ = fd;
  Pending(this, true);
  return true;
}

namespace {

// The descriptor a path names: /dev/stdin, /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N and /proc/PID/fd/N of
// this process.  -1 for any other path.
int DescriptorNamed(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  std::string rest;
  for (const std::string& prefix :
       {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
        std::string("/proc/thread-self/fd/"), "/proc/" + std::to_string(getpid()) + "/fd/"}) {
    if (path.compare(0, prefix.size(), prefix) == 0) {
      rest = path.substr(prefix.size());
      break;
    }
  }
  if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(rest);
}

// Where a target really is: its own symbolic links followed (at most 40;
// the links of the folders above are the system's to follow), a relative
// link taken from the link's folder.  *fd gets the descriptor a path on the
// way names (then the path is not followed further), else -1.
bool ResolveTarget(const std::string& target, std::string* path, int* fd, std::string* error) {
  *path = target;
  for (int hops = 0;; ++hops) {
    *fd = DescriptorNamed(*path);
    if (*fd >= 0) return true;
    struct stat st {};
    if (lstat(path->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (hops == 40) {
      *error = target + ": too many levels of symbolic links";
      return false;
    }
    char link[4096];
    const ssize_t n = readlink(path->c_str(), link, sizeof link - 1);
    if (n <= 0) {
      *error = ErrnoText("cannot read the link " + *path);
      return false;
    }
    const std::string to(link, static_cast<size_t>(n));
    *path = to[0] == '/' ? to : FolderOfPath(*path) + "/" + to;
  }
}

}  // namespace

bool OutputFile::OpenInPlace(int fd, const std::string& shown, std::string* error) {
  if (fd < 0) {
    *error = ErrnoText("cannot open " + shown);
    return false;
  }
  fd_ = fd;
  inPlace_ = true;
  return true;
}

bool OutputFile::Open(const std::string& target, std::string* error) {
  if (file_ != nullptr || fd_ >= 0 || target.empty()) {
    *error = "no output path";
    return false;
  }
  target_ = target;
  std::string path;
  int named = -1;
  if (!ResolveTarget(target, &path, &named, error)) return false;
  if (named >= 0) {
    // One of our own descriptors (a redirection, a pipe): written where it
    // stands, at its offset, as a shell's "> file" expects.
    const int fd = fcntl(named, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      *error = target + ": descriptor " + std::to_string(named) + " is not open";
      return false;
    }
    return OpenInPlace(fd, target, error);
  }
  target_ = path;  // a link's own file is replaced, never the link
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    *error = target + " is a folder";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode))  // a device, a FIFO: never replaced
    return OpenInPlace(open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC), target, error);
  std::string name = FolderOfPath(path) + "/.pstfilter-XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText("cannot create a temporary file in the folder " + FolderOfPath(path));
    return false;
  }
  temporary_ = name;
  Pending(this, true);
  // An existing file keeps its permissions; a new one gets the usual ones
  // rather than the temporary's 0600.
  fchmod(fd, exists ? (st.st_mode & 07777) : NewFileMode());
  fd_ = fd;
  return true;
}

bool CheckOutputTarget(const std::string& target, std::string* error) {
  std::string path;
  int fd = -1;
  if (!ResolveTarget(target, &path, &fd, error)) return false;
  if (fd >= 0) {
    if (fcntl(fd, F_GETFD) >= 0) return true;
    *error = target + ": descriptor " + std::to_string(fd) + " is not open";
    return false;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = target + " is a folder";
      return false;
    }
    if (!S_ISREG(st.st_mode)) return true;  // written in place
  }
  const std::string folder = FolderOfPath(path);
  if (stat(folder.c_str(), &st) != 0) {
    *error = ErrnoText("cannot write " + target + ": the folder " + folder);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "cannot write " + target + ": " + folder + " is not a folder";
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    *error = ErrnoText("cannot write " + target + ": cannot create a file in the folder " + folder);
    return false;
  }
  return true;
}

bool ReaderHasGone(const std::string& target) {
  std::string path, ignored;
  int fd = -1;
  if (!ResolveTarget(target, &path, &fd, &ignored) || fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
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
    fd_ = -1;
  } else if (fd_ >= 0) {
    // Written through the descriptor alone (no stream was asked for).
    if (keep && mtime_) {
      const timespec times[2] = {{0, UTIME_OMIT}, *mtime_};
      futimens(fd_, times);
    }
    closed = close(fd_) == 0;
    if (!closed && keep) *error = ErrnoText("cannot write " + target_);
    fd_ = -1;
  }
  if (inPlace_) return !keep || closed;
  if (temporary_.empty()) return !keep;
  // The commit and AbandonOutputFiles take turns: a file is renamed into
  // place whole, or its temporary goes.
  std::lock_guard<std::mutex> gate(CommitGate());
  Pending(this, false);
  const std::string temporary = temporary_;
  temporary_.clear();
  bool (*const veto)() = gCommitVeto.load();
  if (keep && closed && veto != nullptr && veto()) {
    *error = "interrupted; nothing written";
    if (dirFd_ >= 0)
      unlinkat(dirFd_, temporary.c_str(), 0);
    else
      unlink(temporary.c_str());
    dirFd_ = -1;
    return false;
  }
  if (dirFd_ >= 0) {
    const int dirFd = dirFd_;
    dirFd_ = -1;
    if (keep && closed) {
      if (renameat(dirFd, temporary.c_str(), dirFd, target_.c_str()) == 0) {
        gCommits.fetch_add(1);
        return true;
      }
      *error = ErrnoText("cannot rename onto " + target_);
    }
    unlinkat(dirFd, temporary.c_str(), 0);
    return !keep;
  }
  if (keep && closed) {
    if (rename(temporary.c_str(), target_.c_str()) == 0) {
      gCommits.fetch_add(1);
      return true;
    }
    *error = ErrnoText("cannot rename onto " + target_);
  }
  unlink(temporary.c_str());
  return !keep;
}
