#include "export/worker_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd_write.h"
#include <cstdio>
#include <cstdlib>

namespace {

const char* const kStatusWords[] = {"ok", "failed", "cancelled", "skipped"};

}  // namespace

std::string NextWord(const std::string& line, size_t* at) {
  const size_t end = line.find(' ', *at);
  std::string word = line.substr(*at, end == std::string::npos ? std::string::npos : end - *at);
  *at = end == std::string::npos ? line.size() : end + 1;
  return word;
}

// '-' for a missing time or hash, folder "1" for WorkerTask::folderItem;
// the relative path last, as it may hold blanks.
std::string TaskLine(const WorkerTask& t) {
  std::string line = "W " + std::to_string(t.index) + " " + std::to_string(t.key) + " ";
  line += t.mtime ? std::to_string(t.mtime->tv_sec) + " " + std::to_string(t.mtime->tv_nsec)
                  : std::string("- -");
  line += " " + (t.expected.empty() ? std::string("-") : t.expected) +
          (t.folderItem ? " 1 " : " 0 ") + t.relative + "\n";
  return line;
}

bool ParseTaskLine(const std::string& line, WorkerTask* t) {
  if (line.compare(0, 2, "W ") != 0) return false;
  size_t at = 2;
  const std::string index = NextWord(line, &at), key = NextWord(line, &at),
                    sec = NextWord(line, &at), nsec = NextWord(line, &at),
                    expected = NextWord(line, &at), folder = NextWord(line, &at);
  t->index = std::strtoull(index.c_str(), nullptr, 10);
  t->key = std::strtoull(key.c_str(), nullptr, 10);
  t->mtime.reset();
  if (sec != "-") {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(std::strtoll(sec.c_str(), nullptr, 10));
    ts.tv_nsec = std::strtol(nsec.c_str(), nullptr, 10);
    t->mtime = ts;
  }
  t->expected = expected == "-" ? "" : expected;
  t->folderItem = folder == "1";
  t->relative = line.substr(at);
  return !t->relative.empty();
}

// The digests "sha256" or "sha256,md5,sha1" ('-' for one not taken), line
// ends in the error made blanks; status "kept" for a file kept from before.
std::string DoneLine(size_t index, const ManifestResult& r, bool kept) {
  const auto word = [](const std::string& hex) { return hex.empty() ? std::string("-") : hex; };
  std::string digests = word(r.sha256);
  if (!r.md5.empty() || !r.sha1.empty()) digests += "," + word(r.md5) + "," + word(r.sha1);
  std::string line = "D " + std::to_string(index) + " " +
                     (kept ? "kept" : kStatusWords[static_cast<int>(r.status)]) + " " +
                     std::to_string(r.bytes) + " " + digests + " ";
  for (char c : r.error) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  return line;
}

bool ParseDoneLine(const std::string& line, WorkerOutcome* out) {
  if (line.compare(0, 2, "D ") != 0) return false;
  size_t at = 2;
  const std::string index = NextWord(line, &at), status = NextWord(line, &at),
                    bytes = NextWord(line, &at), sha = NextWord(line, &at);
  char* end = nullptr;
  out->item = std::strtoull(index.c_str(), &end, 10);
  if (index.empty() || *end != '\0') return false;
  out->kept = status == "kept";
  if (status == "ok" || out->kept)
    out->result.status = ManifestStatus::kOk;
  else if (status == "cancelled")
    out->result.status = ManifestStatus::kCancelled;
  else if (status == "skipped")
    out->result.status = ManifestStatus::kSkipped;
  else
    out->result.status = ManifestStatus::kFailed;
  out->result.bytes = std::strtoull(bytes.c_str(), nullptr, 10);
  std::string* const to[] = {&out->result.sha256, &out->result.md5, &out->result.sha1};
  for (size_t k = 0, from = 0; k < 3 && from <= sha.size(); ++k) {
    const size_t stop = std::min(sha.find(',', from), sha.size());
    const std::string hex = sha.substr(from, stop - from);
    *to[k] = hex == "-" ? "" : hex;
    from = stop + 1;
  }
  out->result.error = line.substr(at);
  return true;
}

std::string WaitText(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

WorkerPool::~WorkerPool() {
  CloseCommands();
  for (WorkerProcess& w : workers_)
    if (w.pid > 0) Reap(&w);
}

bool WorkerPool::Start() {
  int commands[2], reports[2];
  if (pipe2(commands, O_CLOEXEC) != 0) return false;
  if (pipe2(reports, O_CLOEXEC) != 0) {
    const int saved = errno;
    close(commands[0]);
    close(commands[1]);
    errno = saved;
    return false;
  }
  std::fflush(nullptr);
  const pid_t parent = getpid();
  // exec: everything the child needs is made before the fork.
  std::vector<std::string> words = exec_.command;
  std::vector<int> keep = {commands[0], reports[1]};
  keep.insert(keep.end(), exec_.inherited.begin(), exec_.inherited.end());
  for (int fd : keep) words.push_back(std::to_string(fd));
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0 && !exec_.command.empty()) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    for (int fd : keep) fcntl(fd, F_SETFD, 0);  // the rest close at the exec
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid == 0) {
    close(commands[1]);
    close(reports[0]);
    for (const WorkerProcess& other : workers_) {
      if (other.in >= 0) close(other.in);
      if (other.fd >= 0) close(other.fd);
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);  // the main process died before the line above
    _exit(body_(commands[0], reports[1]));
  }
  const int saved = errno;
  close(commands[0]);
  close(reports[1]);
  if (pid < 0) {
    close(commands[1]);
    close(reports[0]);
    errno = saved;
    return false;
  }
  WorkerProcess worker;
  worker.pid = pid;
  worker.in = commands[1];
  worker.fd = reports[0];
  // A failed write means the worker has gone; its end of file tells.
  if (!exec_.command.empty()) (void)WriteAll(worker.in, exec_.hello);
  workers_.push_back(std::move(worker));
  return true;
}

int WorkerPool::Reap(WorkerProcess* w) {
  if (w->fd >= 0) close(w->fd);
  if (w->in >= 0) close(w->in);
  w->fd = w->in = -1;
  int status = 0;
  if (w->pid > 0) {
    while (waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {}
  }
  w->pid = -1;
  return status;
}

void WorkerPool::CloseCommands() {
  for (WorkerProcess& w : workers_) {
    if (w.in >= 0) close(w.in);
    w.in = -1;
  }
}

size_t WorkerPool::Live() const {
  size_t n = 0;
  for (const WorkerProcess& w : workers_) n += w.fd >= 0 ? 1 : 0;
  return n;
}

WorkerProcess* PickWorker(std::deque<WorkerProcess>& workers, const WaitingItems& waiting,
                          size_t inHandPerWorker, size_t listedAhead, uint32_t* folder,
                          bool* listMore) {
  *listMore = false;
  if (waiting.empty()) return nullptr;
  auto live = [](const WorkerProcess& w) { return w.fd >= 0 && w.in >= 0; };
  auto fewest = [&](auto&& wanted) {
    WorkerProcess* best = nullptr;
    for (WorkerProcess& w : workers)
      if (live(w) && w.assigned.size() < inHandPerWorker && wanted(w) &&
          (best == nullptr || w.assigned.size() < best->assigned.size()))
        best = &w;
    return best;
  };
  if (WorkerProcess* w = fewest([&](const WorkerProcess& x) { return waiting.Has(x.folder); })) {
    *folder = w->folder;
    return w;
  }
  for (uint32_t f : waiting.Folders()) {
    if (std::any_of(workers.begin(), workers.end(),
                    [&](const WorkerProcess& w) { return live(w) && w.folder == f; }))
      continue;
    if (WorkerProcess* w = fewest([&](const WorkerProcess& x) { return !waiting.Has(x.folder); })) {
      *folder = f;
      return w;
    }
    break;
  }
  if (waiting.size() < listedAhead) {
    *listMore = true;
    return nullptr;
  }
  *folder = waiting.Folders().front();
  return fewest([](const WorkerProcess&) { return true; });
}
