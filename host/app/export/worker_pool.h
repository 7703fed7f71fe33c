// The worker processes of `extract --all` (extract_all.cpp) seen from the
// main process, and the lines they trade.
//
// Each worker is a forked process (or, WorkerExec, one started by exec)
// with two pipes: its command pipe, on
// which the main process writes one "W" line an item (WorkerTask), and its
// report pipe, on which the worker answers "S index" when it starts an
// item and "D index ..." (WorkerOutcome) when it is done, with "F" and "P"
// lines between them for the file's name and its folder-file piece.  A
// worker ends when its command pipe ends.  A worker that dies fails the
// item it had started; the pool starts another in its place for the rest.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "export/manifest.h"

// One item handed to a worker: what its "W" line carries.
struct WorkerTask {
  size_t index = 0;
  uint64_t key = 0;
  std::optional<timespec> mtime;
  std::string relative;     // "a/b/name.msg": safe names, never '/' or a line end in one
  std::string expected;     // --resume: the earlier file's SHA-256, kept when it still has it
  bool folderItem = false;  // --resume: converted for its folder file even when kept
};

// A finished item, as its "D" line tells it.
struct WorkerOutcome {
  size_t item = 0;
  ManifestResult result;
  bool kept = false;  // --resume: the file from before still has its hash
};

// "W index key seconds nanoseconds expected folder relative".
std::string TaskLine(const WorkerTask& t);
bool ParseTaskLine(const std::string& line, WorkerTask* t);
// "D index status bytes digests error".
std::string DoneLine(size_t index, const ManifestResult& r, bool kept);
bool ParseDoneLine(const std::string& line, WorkerOutcome* out);
// Reads the word at *at (up to a blank) and moves past the blank.
std::string NextWord(const std::string& line, size_t* at);
// How a process ended: "killed by signal 11 (SIGSEGV)", "exit status 1".
std::string WaitText(int status);

// A worker process seen from the main process.
struct WorkerProcess {
  pid_t pid = -1;
  int in = -1;                  // its command pipe (ours to write)
  int fd = -1;                  // its reports
  std::string pending;          // a report not yet whole
  std::deque<size_t> assigned;  // handed to it, in order; the first one may be started
  bool started = false;         // the first assigned item has been started
  uint64_t reported = 0;        // "D" lines it sent
  uint32_t folder = UINT32_MAX;  // the output folder of the last item handed to it
};

// The items waiting for a worker, by output folder, folders in the order
// their first waiting item was listed.
class WaitingItems {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void Push(size_t index, uint32_t folder) {
    auto [it, made] = byFolder_.try_emplace(folder);
    if (it->second.empty()) order_.push_back(folder);
    it->second.push_back(index);
    ++size_;
  }
  bool Has(uint32_t folder) const {
    auto it = byFolder_.find(folder);
    return it != byFolder_.end() && !it->second.empty();
  }
  // The folders with waiting items, the earliest first.
  const std::deque<uint32_t>& Folders() const { return order_; }
  size_t Pop(uint32_t folder) {
    auto it = byFolder_.find(folder);
    const size_t index = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) {
      byFolder_.erase(it);
      order_.erase(std::find(order_.begin(), order_.end(), folder));
    }
    --size_;
    return index;
  }

 private:
  std::unordered_map<uint32_t, std::deque<size_t>> byFolder_;
  std::deque<uint32_t> order_;
  size_t size_ = 0;
};

// The worker that takes the next waiting item, and *folder the folder it is
// taken from: a worker with room (fewer than `inHandPerWorker` in hand)
// keeps to its folder while that has items waiting, the one with the fewest
// in hand first; the earliest folder no worker is in goes to one whose own
// has nothing waiting.  When every waiting folder is a worker's and those
// are full: *listMore while fewer than `listedAhead` wait (the listing may
// reach another folder; 0 once it has ended), else any worker with room
// takes from the earliest folder.  Null when no worker has room.
WorkerProcess* PickWorker(std::deque<WorkerProcess>& workers, const WaitingItems& waiting,
                          size_t inHandPerWorker, size_t listedAhead, uint32_t* folder,
                          bool* listMore);

// How a worker is started from a process where other threads may hold
// locks (a Python interpreter): fork and at once exec `command` with the
// numbers of its command pipe, its report pipe and `inherited`
// appended; its first line on the command pipe is `hello`.  Between the
// fork and the exec the child calls nothing but system calls.
struct WorkerExec {
  std::vector<std::string> command;
  std::vector<int> inherited;  // descriptors the worker keeps
  std::string hello;           // a line of its own, '\n' at its end
};

class WorkerPool {
 public:
  // `body(in, out)` runs in each worker and returns its exit status.
  explicit WorkerPool(std::function<int(int in, int out)> body) : body_(std::move(body)) {}
  // Workers started by exec (`exec.command` not empty) rather than forked.
  WorkerPool(std::function<int(int in, int out)> body, WorkerExec exec)
      : body_(std::move(body)), exec_(std::move(exec)) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Forks one more worker; false with errno when it cannot.  A worker gets
  // SIGTERM when the main process dies.
  bool Start();
  // Ends a worker the main process read the end of: its pipes closed, its
  // exit waited for; the wait status.  Its place stays, without a process.
  int Reap(WorkerProcess* w);
  // Closes every command pipe: each worker ends once its items are done.
  void CloseCommands();
  size_t Live() const;
  std::deque<WorkerProcess>& workers() { return workers_; }

 private:
  std::function<int(int, int)> body_;
  WorkerExec exec_;
  std::deque<WorkerProcess> workers_;  // a deque: pointers to a worker stay valid as it grows
};
