// The batch runner: each store hashed, recognised, then this same executable
// run on it in a child process of its own (see batch_run.h), with a pool of
// threads each waiting on one child at a time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "export/batch_report.h"
#include "export/batch_run.h"
#include "base/fd_write.h"
#include "base/said.h"
#include "base/shown_text.h"
#include "base/status.h"
#include "export/manifest.h"
#include "base/digests.h"
#include "streams/store_header.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- Interrupts -------------------------------------------------------------

std::atomic<int> gInterrupted{0};  // interrupts seen

void OnInterrupt(int) { gInterrupted.fetch_add(1); }

bool Interrupted() { return gInterrupted.load() != 0; }
// A second interrupt: the children are stopped at once.
bool InterruptedTwice() { return gInterrupted.load() > 1; }

// ---- The report's lock ------------------------------------------------------

// An advisory lock (flock) on REPORT.lock beside a report, held while this
// process writes the report; the file holds the holder's pid, for the
// message of the one refused.  Shards have reports of their own, so they
// run at once.  (On NFS, Linux passes flock on as a byte-range lock that
// the server keeps for every client.)
class ReportLock {
 public:
  explicit ReportLock(const std::string& report) {
    const std::string file = report + ".lock";
    fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
      error_ = "cannot open " + ShownText(file) + ": " + std::strerror(errno);
      return;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int saved = errno;
      char pid[32] = {};
      const ssize_t n = pread(fd_, pid, sizeof pid - 1, 0);
      const std::string holder = n > 0 ? std::string(pid, static_cast<size_t>(n)) : "";
      error_ =
          saved == EWOULDBLOCK
              ? "another batch is writing " + ShownText(report) +
                    (holder.find_first_not_of("0123456789") == std::string::npos && !holder.empty()
                         ? " (pid " + holder + ")"
                         : std::string()) +
                    ": wait for it to end, or give it another -o ROOT"
              : "cannot lock " + ShownText(file) + ": " + std::strerror(saved);
      close(fd_);
      fd_ = -1;
      return;
    }
    const std::string pid = std::to_string(getpid());
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
      // The pid is only for a message; the lock holds without it.
    }
  }
  ~ReportLock() {
    if (fd_ >= 0) close(fd_);  // the lock goes with the descriptor; the file stays
  }
  ReportLock(const ReportLock&) = delete;
  ReportLock& operator=(const ReportLock&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// ---- One store --------------------------------------------------------------

// Two copies of one store under one file name have one store id, so one
// folder: the second waits for the first to end.
class StoreIdClaims {
 public:
  // Claims the id; true when another store held it first (and has ended).
  bool Claim(const std::string& id) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool waited = false;
    while (held_.count(id) != 0) {
      waited = true;
      released_.wait(lock);
    }
    held_.insert(id);
    return waited || done_.count(id) != 0;
  }
  void Release(const std::string& id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.erase(id);
      done_.insert(id);
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_, done_;
};

struct BatchRun {
  const BatchOptions* options = nullptr;
  std::string self;  // this executable
  uint32_t childJobs = 1;
  BatchPasswords passwords;
  std::map<std::string, BatchRecord> earlier;  // --resume: the report so far
  mutable StoreIdClaims claims;
};

// What tells one file from another that took its path: device, inode,
// size, modification and change times.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
};

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  const auto same = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same(a.modified, b.modified) && same(a.changed, b.changed);
}

// Digests and size of a file, read in large pieces, and the identity of the
// file read (taken after the last read); stops (false, *error
// "interrupted") on an interrupt.
bool HashStore(const std::string& path, unsigned algorithms, uint64_t* size, Digests* digests,
               FileIdentity* identity, std::string* error) {
  // O_NONBLOCK: a FIFO named like a store must not hold the open.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Digester hash(algorithms);
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (Interrupted()) {
      *error = "interrupted";
      close(fd);
      return false;
    }
    hash.Update(buffer.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  close(fd);
  *identity = IdentityOf(st);
  *size = total;
  *digests = hash.Finish();
  return true;
}

// The last non-blank line of a child's error output.
std::string LastLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0) {
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' '))
      --end;
    if (end == 0) break;
    const size_t start = text.rfind('\n', end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(from, end - from);
    if (line.rfind("\r", 0) == 0) line.erase(0, 1);
    if (!line.empty()) return line;
    end = from;
  }
  return "";
}

// A child's message without the prefix the batch's own line repeats:
// "pstfilter: STORE: " (or "pstfilter extract: ...").
std::string WithoutChildPrefix(std::string line, const std::string& store) {
  for (const char* prefix : {"pstfilter: ", "pstfilter extract: ", "pstfilter list: "})
    if (line.rfind(prefix, 0) == 0) {
      line.erase(0, std::strlen(prefix));
      break;
    }
  for (const std::string& name : {ShownText(store) + ": ", store + ": "})
    if (line.rfind(name, 0) == 0) {
      line.erase(0, name.size());
      break;
    }
  return line;
}

// The peak resident memory (VmHWM, KiB) of a process and of its children
// (extract's workers); 0 when it cannot be read.  The kernel's own count
// for a waited child (ru_maxrss) is no use here: it includes this process's
// size at the time the child was started.
uint64_t PeakMemoryKb(pid_t pid, int depth = 0) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  uint64_t peak = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak = std::strtoull(line.c_str() + 6, nullptr, 10);
  if (depth > 0) return peak;
  std::ifstream children(base + "/task/" + std::to_string(pid) + "/children");
  for (long child; children >> child;)
    peak = std::max(peak, PeakMemoryKb(static_cast<pid_t>(child), depth + 1));
  return peak;
}

struct ChildResult {
  int exit = -1;
  bool timedOut = false;
  bool interrupted = false;  // the interrupt was passed on to it
  std::string errors;        // the tail of its error output
  std::optional<uint64_t> maxRssKb;
  std::string spawnError;
};

// Runs argv with stdin from `input` (a pipe; none: /dev/null), stdout to
// `outFile` (none: /dev/null), stderr collected; in a process group of its
// own, stopped after `timeout` seconds (0: never).
ChildResult RunChild(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                     const std::string& outFile, uint32_t timeout) {
  ChildResult r;
  int errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  if (pipe2(errPipe, O_CLOEXEC) != 0 || (input && pipe2(inPipe, O_CLOEXEC) != 0)) {
    r.spawnError = std::string("cannot make a pipe: ") + std::strerror(errno);
    for (int fd : {errPipe[0], errPipe[1], inPipe[0], inPipe[1]})
      if (fd >= 0) close(fd);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input)
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFile.empty())
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child's own environment with kBatchParentVariable: the child then
  // ends when this process does (EndWithBatchParent).
  std::vector<std::string> env;
  const std::string mark = std::string(kBatchParentVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, mark.c_str(), mark.size()) != 0) env.emplace_back(*e);
  env.push_back(mark + std::to_string(getpid()));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(errPipe[1]);
  if (input) close(inPipe[0]);
  if (spawned != 0) {
    r.spawnError = std::string("cannot start the child process: ") + std::strerror(spawned);
    close(errPipe[0]);
    if (input) close(inPipe[1]);
    return r;
  }
  if (input) {
    // A password and its line end fit in the pipe; a child that ended
    // first makes this fail (EPIPE, SIGPIPE is ignored) and says why itself.
    if (!WriteAll(inPipe[1], *input + "\n")) {}
    close(inPipe[1]);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  bool open = true;
  constexpr size_t kKeep = 1 << 14;
  const auto stop = [&](int sig) { kill(-pid, sig); };
  uint64_t peakKb = 0;
  bool killed = false;
  auto sampled = Clock::now() - std::chrono::seconds(1);
  for (;;) {
    if (Clock::now() - sampled >= std::chrono::milliseconds(100)) {
      sampled = Clock::now();
      peakKb = std::max(peakKb, PeakMemoryKb(pid));
    }
    if (timeout != 0 && !r.timedOut && Clock::now() >= deadline) {
      r.timedOut = true;
      stop(SIGKILL);
    }
    if (Interrupted() && !r.interrupted) {
      r.interrupted = true;
      stop(SIGINT);
    }
    if (InterruptedTwice() && !killed) {
      killed = true;
      stop(SIGKILL);
    }
    if (open) {
      pollfd p{errPipe[0], POLLIN, 0};
      const int n = poll(&p, 1, 200);
      if (n > 0) {
        char buffer[4096];
        const ssize_t got = read(errPipe[0], buffer, sizeof buffer);
        if (got > 0) {
          r.errors.append(buffer, static_cast<size_t>(got));
          if (r.errors.size() > 2 * kKeep) r.errors.erase(0, r.errors.size() - kKeep);
        } else if (got == 0 || errno != EINTR) {
          open = false;
        }
      }
      continue;
    }
    // The child's error output has closed: it has ended, or is about to.
    // The zombie is looked at first (its pid stays taken), so that what is
    // left of its group can be stopped before the pid is released.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      stop(SIGKILL);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
      r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (peakKb != 0) r.maxRssKb = peakKb;
      break;
    }
    usleep(20000);
  }
  close(errPipe[0]);
  return r;
}

// What extract --all left in DIR: summary.json (and in *storeSha the
// store's SHA-256 it gives), or the manifest when it did not get as far.
void ReadExtractCounts(const std::string& dir, BatchRecord* rec, std::string* storeSha) {
  std::ifstream summary(dir + "/summary.json", std::ios::binary);
  std::string line;
  std::map<std::string, std::string> f;
  if (summary && std::getline(summary, line) && ParseJsonObjectLine(line, &f)) {
    const auto n = [&f](const char* name) {
      auto it = f.find(name);
      return it == f.end() ? 0ull : std::strtoull(it->second.c_str(), nullptr, 10);
    };
    rec->items = n("listed");
    rec->written = n("written") + n("kept");
    rec->failed = n("failed");
    if (auto it = f.find("store_sha256");
        it != f.end() && it->second.size() > 1 && it->second[0] == '"')
      *storeSha = it->second.substr(1);
    return;
  }
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  std::unordered_map<uint64_t, ManifestRecord> lines;
  std::string ignored;
  if (ReadManifestAt(dirFd, "manifest.jsonl", &lines, &ignored)) {
    rec->items = lines.size();
    for (const auto& [key, line] : lines) {
      if (line.status == "ok")
        ++rec->written;
      else if (line.status == "failed")
        ++rec->failed;
    }
  }
  close(dirFd);
}

uint64_t CountLines(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  uint64_t lines = 0;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    lines += static_cast<uint64_t>(std::count(buffer, buffer + in.gcount(), '\n'));
    if (!in) break;
  }
  return lines;
}

// The exit status of a child that ended so (the caller's table).
int ExitOf(const BatchOptions& o, StatusCode code) { return o.exitCodeOf(Status(code)); }

BatchRecord RunStore(const BatchRun& run, const std::string& path, bool* kept) {
  const BatchOptions& o = *run.options;
  const auto started = Clock::now();
  const auto finish = [&](BatchRecord* rec) {
    rec->seconds = std::chrono::duration<double>(Clock::now() - started).count();
  };
  BatchRecord rec;
  rec.path = path;
  *kept = false;
  uint64_t size = 0;
  std::string error;
  Digests digests;
  rec.hashes = o.hashes;
  FileIdentity hashed;
  if (!HashStore(path, o.hashes, &size, &digests, &hashed, &error)) {
    if (Interrupted()) {
      rec.status = "cancelled";
      rec.exit = ExitOf(o, StatusCode::kInterrupted);
      rec.error = "interrupted before it started";
    } else {
      rec.status = "failed";
      rec.exit = ExitOf(o, StatusCode::kNotAStore);
      rec.error = "cannot read: " + error;
    }
    finish(&rec);
    return rec;
  }
  rec.size = size;
  const std::string& sha = digests.sha256;
  rec.sha256 = sha;
  rec.md5 = digests.md5;
  rec.sha1 = digests.sha1;
  rec.storeId = BatchStoreId(path, sha);
  StoreRecognition recognition;
  if (RecognizeStore(path, &recognition, &error) && recognition.format != 0) {
    rec.variant = VariantName(recognition.format);
    rec.encoding = EncodingName(recognition.cryptMethod);
  }
  if (o.resume) {
    auto it = run.earlier.find(path);
    if (it != run.earlier.end() && it->second.done() && it->second.sha256 == sha &&
        (it->second.hashes & o.hashes) == o.hashes) {
      *kept = true;
      return it->second;
    }
  }
  // A copy of a store already extracted here keeps that store's files.
  const bool again = run.claims.Claim(rec.storeId);
  struct ReleaseClaim {
    StoreIdClaims& claims;
    const std::string id;
    ~ReleaseClaim() { claims.Release(id); }
  } releaseClaim{run.claims, rec.storeId};
  const std::string dir = o.root + "/" + rec.storeId;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    rec.status = "failed";
    rec.exit = ExitOf(o, StatusCode::kExtractFailed);
    rec.error = "cannot make the folder " + ShownText(dir) + ": " + ec.message();
    finish(&rec);
    return rec;
  }
  const std::optional<std::string> password = run.passwords.Find(path, sha);
  std::vector<std::string> argv = {run.self};
  std::string outFile;
  if (o.list) {
    argv.insert(argv.end(), {"list", "--format", "jsonl"});
    outFile = dir + "/items.jsonl.part";
  } else {
    // A summary left by an earlier run must not be taken for this one's.
    unlink((dir + "/summary.json").c_str());
    argv.insert(argv.end(),
                {"extract", "--all", "--quiet", "--jobs", std::to_string(run.childJobs)});
    if (o.resume || again) argv.push_back("--resume");
    if (o.hashes != kHashSha256) argv.insert(argv.end(), {"--hash", HashNames(o.hashes)});
    argv.insert(argv.end(), {"-o", dir});
  }
  if (password) argv.push_back("--password-stdin");
  argv.insert(argv.end(), {"--", path});
  const ChildResult child = RunChild(argv, password, outFile, o.timeout);
  rec.maxRssKb = child.maxRssKb;
  rec.exit = child.exit;
  std::string childSha;
  if (!o.list) ReadExtractCounts(dir, &rec, &childSha);
  // The child opens the store by its path: a file put in its place after it
  // was hashed (or changed since) is not the store this line describes.
  struct stat now {};
  const bool replaced = stat(path.c_str(), &now) != 0 || !SameFile(IdentityOf(now), hashed) ||
                        (!childSha.empty() && childSha != sha);
  if (o.list) {
    rec.items = CountLines(outFile);
    if (child.exit == ExitOf(o, StatusCode::kOk) && !replaced)
      rename(outFile.c_str(), (dir + "/items.jsonl").c_str());
    else
      unlink(outFile.c_str());
  }
  rec.password = password ? "known" : "none";
  const std::string said = WithoutChildPrefix(LastLine(child.errors), path);
  if (!child.spawnError.empty()) {
    rec.status = "failed";
    rec.exit = ExitOf(o, StatusCode::kFailed);
    rec.error = child.spawnError;
  } else if (replaced) {
    rec.status = "failed";
    rec.exit = ExitOf(o, StatusCode::kNotAStore);
    rec.error =
        "the store changed or was replaced while the batch ran (the file the child read "
        "is not the one hashed here); run it again";
  } else if (child.timedOut) {
    rec.status = "failed";
    rec.error = "stopped after the timeout of " + std::to_string(o.timeout) + " s";
  } else if (child.exit == ExitOf(o, StatusCode::kOk)) {
    rec.status = "done";
  } else if (child.exit == ExitOf(o, StatusCode::kInterrupted) && child.interrupted) {
    rec.status = "cancelled";
    rec.error = "interrupted";
  } else if (child.exit == ExitOf(o, StatusCode::kPasswordRefused)) {
    rec.status = "skipped";
    rec.password = "unknown";
    rec.error = password ? "the password the passwords file gives was refused"
                         : "protected by a password that is not known (not in --passwords FILE)";
  } else if (child.exit > 128) {
    rec.status = "failed";
    rec.error = "the child process was killed by signal " + std::to_string(child.exit - 128);
  } else {
    rec.status = "failed";
    rec.error = said.empty() ? "exit status " + std::to_string(child.exit) : said;
    if (child.exit == ExitOf(o, StatusCode::kExtractFailed) && rec.failed != 0)
      rec.error = std::to_string(rec.failed) + " of " + std::to_string(rec.items) +
                  " items failed (see " + ShownText(dir) + "/manifest.jsonl)";
  }
  if (!rec.done()) rmdir(dir.c_str());  // only when the child left nothing in it
  finish(&rec);
  return rec;
}

// ---- Progress ---------------------------------------------------------------

struct Totals {
  uint64_t stores = 0, done = 0, failed = 0, skipped = 0, cancelled = 0;
  uint64_t items = 0, written = 0, itemsFailed = 0, bytes = 0;
  double seconds = 0;

  void Add(const BatchRecord& r) {
    ++stores;
    if (r.status == "done")
      ++done;
    else if (r.status == "skipped")
      ++skipped;
    else if (r.status == "cancelled")
      ++cancelled;
    else
      ++failed;
    items += r.items;
    written += r.written;
    itemsFailed += r.failed;
    bytes += r.size.value_or(0);
    seconds += r.seconds;
  }
};

std::string Duration(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// "stores 12/48, 3400 items/s, 56.7 MB/s, 1:23 left"
std::string ProgressLine(const Totals& t, uint64_t total, uint64_t totalBytes, double elapsed) {
  char text[160];
  const double mb = elapsed > 0 ? t.bytes / 1e6 / elapsed : 0;
  const double itemsPerSecond = elapsed > 0 ? t.items / elapsed : 0;
  std::string left = "--:--";
  if (t.bytes > 0 && totalBytes >= t.bytes)
    left = Duration(elapsed * static_cast<double>(totalBytes - t.bytes) / t.bytes);
  std::snprintf(text, sizeof text,
                "pstfilter batch: stores %llu/%llu, %.0f items/s, %.1f MB/s, %s left",
                static_cast<unsigned long long>(t.stores), static_cast<unsigned long long>(total),
                itemsPerSecond, mb, left.c_str());
  return text;
}

void PrintTotals(FILE* out, const Totals& t) {
  std::fprintf(
      out,
      "stores     %llu\ndone       %llu\nfailed     %llu\nskipped    %llu (password not "
      "known)\ncancelled  %llu\nitems      %llu\nwritten    %llu\nitems failed %llu\n"
      "bytes      %llu\nseconds    %.3f\n",
      static_cast<unsigned long long>(t.stores), static_cast<unsigned long long>(t.done),
      static_cast<unsigned long long>(t.failed), static_cast<unsigned long long>(t.skipped),
      static_cast<unsigned long long>(t.cancelled), static_cast<unsigned long long>(t.items),
      static_cast<unsigned long long>(t.written), static_cast<unsigned long long>(t.itemsFailed),
      static_cast<unsigned long long>(t.bytes), t.seconds);
}

// ---- batch --report ---------------------------------------------------------

}  // namespace

namespace {

// A line for the batch's caller (BatchOptions::say), when it takes them.
void Tell(const std::function<void(const std::string& line)>& say, const std::string& line) {
  if (say) say(line);
}

}  // namespace

Status RunBatchReport(const std::string& root,
                      const std::function<void(const std::string& line)>& say, FILE* out) {
  struct Shard {
    uint32_t index = 0, count = 0;
    fs::file_time_type time;
    std::string file;
  };
  std::vector<Shard> shards;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    unsigned i = 0, n = 0;
    char tail[8] = {};
    if (std::sscanf(name.c_str(), "batch-%u-of-%u.json%7s", &i, &n, tail) == 3 &&
        std::strcmp(tail, "l") == 0 && n > 0 && i < n && n <= kMaxShardCount &&
        name == "batch-" + std::to_string(i) + "-of-" + std::to_string(n) + ".jsonl") {
      Shard s;
      s.index = i;
      s.count = n;
      s.time = it->last_write_time(ec);
      s.file = it->path().string();
      shards.push_back(s);
    }
  }
  const std::string shownRoot = ShownText(root);
  if (ec) {
    Tell(say, Said("%s: %s", shownRoot.c_str(), ec.message().c_str()));
    return StatusCode::kFailed;
  }
  if (shards.empty()) {
    Tell(say, Said("%s: no shard reports (batch-I-of-N.jsonl)", shownRoot.c_str()));
    return StatusCode::kFailed;
  }
  // The merge writes ROOT/batch.jsonl, as a batch without shards does.
  const ReportLock lock(root + "/batch.jsonl");
  if (!lock.held()) {
    Tell(say, Said("%s", lock.error().c_str()));
    return StatusCode::kFailed;
  }
  // Older files first, so that a later run's line wins; a done line wins
  // over one that is not.
  std::sort(shards.begin(), shards.end(), [](const Shard& a, const Shard& b) {
    return a.time != b.time ? a.time < b.time : a.file < b.file;
  });
  std::map<std::string, BatchRecord> merged;
  std::map<uint32_t, std::vector<bool>> seen;  // shard indexes found, by count
  uint64_t unreadableLines = 0;
  for (const Shard& s : shards) {
    std::map<std::string, BatchRecord> lines;
    std::vector<uint64_t> unreadable;
    std::string error;
    if (!ReadBatchReport(s.file, &lines, &error, &unreadable)) {
      Tell(say, Said("%s", error.c_str()));
      return StatusCode::kFailed;
    }
    if (!unreadable.empty())
      Tell(say, Said("%s: %zu line%s cannot be read (line %s)", ShownText(s.file).c_str(),
                     unreadable.size(), unreadable.size() == 1 ? "" : "s",
                     NumbersText(unreadable).c_str()));
    unreadableLines += unreadable.size();
    auto& found = seen[s.count];
    found.resize(s.count, false);
    found[s.index] = true;
    for (auto& [path, record] : lines) {
      auto it = merged.find(path);
      if (it == merged.end() || record.done() || !it->second.done()) merged[path] = record;
    }
  }
  bool complete = unreadableLines == 0;
  if (seen.size() > 1)
    Tell(say, Said("%s: shard reports of %zu different shard counts merged", shownRoot.c_str(),
                   seen.size()));
  for (const auto& [count, found] : seen) {
    std::vector<uint64_t> missing;
    for (uint32_t i = 0; i < count; ++i)
      if (!found[i]) missing.push_back(i);
    if (missing.empty()) continue;
    complete = false;
    Tell(say, Said("%s: no report of %zu of %u shards: shard %s", shownRoot.c_str(), missing.size(),
                   count, NumbersText(missing).c_str()));
  }
  std::string error;
  if (!WriteBatchReport(root + "/batch.jsonl", merged, &error)) {
    Tell(say, Said("%s", error.c_str()));
    return StatusCode::kFailed;
  }
  Totals totals;
  for (const auto& [path, record] : merged) totals.Add(record);
  PrintTotals(out, totals);
  std::fprintf(out, "unreadable %llu (report lines)\n",
               static_cast<unsigned long long>(unreadableLines));
  return complete && totals.done == totals.stores ? StatusCode::kOk : StatusCode::kExtractFailed;
}

namespace {

unsigned UsableCoresImpl() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string SelfPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  return self;
}

}  // namespace

unsigned UsableCores() { return UsableCoresImpl(); }

void EndWithBatchParent() {
  const char* value = getenv(kBatchParentVariable);
  if (value == nullptr) return;
  const long parent = std::strtol(value, nullptr, 10);
  unsetenv(kBatchParentVariable);
  if (parent <= 0) return;
  // The signal is asked for first, then the parent checked: a batch that
  // died in between has handed its child to another process.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != static_cast<pid_t>(parent)) _exit(128 + SIGTERM);
}

Status RunBatchStores(const BatchOptions& o, const std::vector<std::string>& stores,
                      BatchPasswords passwords) {
  BatchRun run;
  run.options = &o;
  run.self = SelfPath();
  if (run.self.empty()) {
    Tell(o.say, Said("cannot find this program (/proc/self/exe)"));
    return StatusCode::kFailed;
  }
  run.passwords = std::move(passwords);
  std::string error;
  std::error_code ec;
  fs::create_directories(o.root, ec);
  if (std::error_code isEc; !fs::is_directory(o.root, isEc)) {
    std::string why = ec ? ec.message() : "it is not a folder";
    if (fs::exists(o.root, isEc) && !fs::is_directory(o.root, isEc))
      why = "a file of that name is there";
    Tell(o.say, Said("cannot make the folder %s: %s", ShownText(o.root).c_str(), why.c_str()));
    return StatusCode::kFailed;
  }
  const std::string reportFile =
      o.root + (o.shardCount == 0 ? std::string("/batch.jsonl")
                                  : "/batch-" + std::to_string(o.shardIndex) + "-of-" +
                                        std::to_string(o.shardCount) + ".jsonl");
  // One batch at a time writes a report: a second one into this ROOT (or
  // the same shard twice) is refused while the first holds the lock.
  const ReportLock lock(reportFile);
  if (!lock.held()) {
    Tell(o.say, Said("%s", lock.error().c_str()));
    return StatusCode::kFailed;
  }
  std::vector<uint64_t> unreadable;
  if (o.resume && !ReadBatchReport(reportFile, &run.earlier, &error, &unreadable)) {
    Tell(o.say, Said("%s", error.c_str()));
    return StatusCode::kFailed;
  }
  if (!unreadable.empty())
    Tell(o.say, Said("warning: %s: %zu line%s cannot be read (line %s); "
                     "their stores run again",
                     ShownText(reportFile).c_str(), unreadable.size(),
                     unreadable.size() == 1 ? "" : "s", NumbersText(unreadable).c_str()));
  // --resume appends (a later line of a path wins); a new batch starts the
  // report afresh.
  const int reportFd =
      open(reportFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (o.resume ? 0 : O_TRUNC),
           0666);
  if (reportFd < 0) {
    Tell(o.say, Said("cannot write %s: %s", ShownText(reportFile).c_str(), std::strerror(errno)));
    return StatusCode::kFailed;
  }

  const unsigned cores = UsableCores();
  const uint32_t jobs = o.jobs != 0 ? o.jobs : cores;
  // Fewer stores than jobs: each store's extraction gets a share of them.
  if (!stores.empty() && stores.size() < jobs)
    run.childJobs = std::min<uint32_t>(8, std::max<uint32_t>(1, jobs / stores.size()));
  uint64_t totalBytes = 0;
  for (const std::string& s : stores) {
    struct stat st {};
    if (stat(s.c_str(), &st) == 0) totalBytes += static_cast<uint64_t>(st.st_size);
  }

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // A closed terminal or ssh session (SIGHUP) stops the batch as Ctrl-C does.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::mutex mutex;  // the report, the totals and the lines said
  Totals totals;
  bool reportOk = true;
  const bool showProgress = !o.quiet && o.progress;
  bool progressShown = false;
  const auto clearProgress = [&] {
    if (progressShown) o.progress("");
    progressShown = false;
  };
  const auto record = [&](const BatchRecord& r, bool kept) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!kept && !WriteAll(reportFd, BatchLine(r))) reportOk = false;
    totals.Add(r);
    if (r.status != "done" && r.status != "cancelled") {
      clearProgress();
      Tell(o.say, Said("%s: %s (exit %d): %s", ShownText(r.path).c_str(), r.status.c_str(), r.exit,
                       ShownText(r.error).c_str()));
    }
  };
  std::atomic<size_t> next{0};
  std::atomic<size_t> running{0};
  const auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < stores.size();) {
      const std::string& path = stores[i];
      if (Interrupted()) {
        // Not started: a store with an earlier line keeps it.
        if (run.earlier.count(path) != 0) continue;
        BatchRecord r;
        r.path = path;
        r.status = "cancelled";
        r.exit = ExitOf(o, StatusCode::kInterrupted);
        r.error = "interrupted before it started";
        record(r, false);
        continue;
      }
      bool kept = false;
      const BatchRecord r = RunStore(run, path, &kept);
      record(r, kept);
    }
    running.fetch_sub(1);
  };
  const auto started = Clock::now();
  const size_t threads = std::min<size_t>(jobs, stores.size());
  running.store(threads);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  while (running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!showProgress) continue;
    std::lock_guard<std::mutex> lock(mutex);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    o.progress(ProgressLine(totals, stores.size(), totalBytes, elapsed));
    progressShown = true;
  }
  for (std::thread& t : pool) t.join();
  clearProgress();
  if (close(reportFd) != 0) reportOk = false;

  // One line a store, in path order.
  std::map<std::string, BatchRecord> final;
  if (reportOk && ReadBatchReport(reportFile, &final, &error)) {
    reportOk = WriteBatchReport(reportFile, final, &error);
  } else if (reportOk) {
    reportOk = false;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  Tell(o.say,
       Said("%llu stores: %llu done, %llu failed, %llu skipped (password not "
            "known), %llu cancelled; %llu items, %llu written, %llu failed; %.1f MB in %.2f s%s",
            static_cast<unsigned long long>(totals.stores),
            static_cast<unsigned long long>(totals.done),
            static_cast<unsigned long long>(totals.failed),
            static_cast<unsigned long long>(totals.skipped),
            static_cast<unsigned long long>(totals.cancelled),
            static_cast<unsigned long long>(totals.items),
            static_cast<unsigned long long>(totals.written),
            static_cast<unsigned long long>(totals.itemsFailed), totals.bytes / 1e6, elapsed,
            Interrupted() ? " (interrupted)" : ""));
  if (!reportOk) {
    Tell(o.say, Said("cannot write %s%s%s", ShownText(reportFile).c_str(),
                     error.empty() ? "" : ": ", error.c_str()));
    return StatusCode::kFailed;
  }
  if (Interrupted()) return StatusCode::kInterrupted;
  return totals.done == totals.stores ? StatusCode::kOk : StatusCode::kExtractFailed;
}
