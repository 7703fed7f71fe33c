// pstfilter extract --all: every listed item as a message file in a folder
// tree below DIR, with DIR/manifest.jsonl and DIR/summary.json.
//
// The store is listed once, here, and every item's relative path decided in
// listing order (OutputTreePlan), so names do not depend on the workers.
// Workers then extract by key (request flags bit 0, keyLow = the NID), each
// with its own session: its own filter instance, store stream and storage
// service.  The workers are processes, forked once the listing is done:
// worker threads gave no speed, since every storage and stream of a message
// file is a GObject and GObject construction takes process-wide locks in
// GLib (measured on 10,000 synthetic messages: 4 and 8 threads no faster
// than 1; 4 processes twice as fast as 1 on a loaded machine).
// A page shared with the workers holds the next item to take and the
// interrupt flag; each worker reports "S index" when it starts an item and
// "D index ..." when it is done, one line each on its own pipe, and the main
// process writes the manifest line of each item as its report comes in and
// draws the progress bar.  A worker that dies (a crash in the filter) fails
// only the item it had started.  Ctrl-C makes the filter's progress
// function ask for a stop: the messages in hand are cancelled (their
// temporaries removed), nothing further is started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fd_write.h"
#include "cli/commands.h"
#include "cli/extract_all.h"
#include "cli/store_access.h"
#include "message_file_service.h"
#include "manifest.h"
#include "output_format.h"
#include "output_tree.h"
#include "progress_bar.h"
#include "session.h"

namespace {

const char kManifestName[] = "manifest.jsonl";
const char kSummaryName[] = "summary.json";

// One listed item and where it goes.
struct Item {
  uint64_t key = 0;
  std::optional<uint64_t> number;
  std::string fields;  // the manifest line's listing part
  uint32_t folder = 0;
  std::string file;    // name in its folder
  std::string relative;
  std::optional<timespec> mtime;
};

struct Outcome {
  size_t item = 0;
  ManifestResult result;
};

// FILETIME ticks (100 ns since 1601) as a time for futimens.
std::optional<timespec> TimeFromTicks(const std::optional<double>& ticks) {
  if (!ticks || *ticks <= 0) return std::nullopt;
  constexpr int64_t kTicksPerSecond = 10000000;
  constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
  const auto t = static_cast<int64_t>(*ticks);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t / kTicksPerSecond - kEpochDifference);
  ts.tv_nsec = static_cast<long>(t % kTicksPerSecond * 100);
  return ts;
}

std::string KeyText(uint64_t key) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(key));
  return text;
}

std::string Label(const Item& item) {
  return (item.number ? "item " + std::to_string(*item.number) + " " : std::string()) + "(key " +
         KeyText(item.key) + ")";
}

// The page shared with the worker processes.
struct SharedState {
  std::atomic<uint64_t> next;    // index into the items to do
  std::atomic<int> interrupted;  // set by SIGINT in any of the processes
  std::atomic<int> storeChanged; // set by a worker whose store changed under it
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the shared page needs lock-free atomics");

SharedState* gShared = nullptr;
std::atomic<int> gInterruptedEarly{0};  // before the shared page exists

bool Interrupted() {
  return (gShared != nullptr && gShared->interrupted.load() != 0) || gInterruptedEarly.load() != 0;
}

void OnInterrupt(int) {
  gInterruptedEarly.store(1);
  if (gShared != nullptr) gShared->interrupted.store(1);
  signal(SIGINT, SIG_DFL);  // a second interrupt ends the process at once
}

// The filter stops an extraction when this answers non-zero.
int32_t Progress(void*, uint32_t) { return Interrupted() ? 1 : 0; }

struct RunContext {
  const ExtractAllOptions* options = nullptr;
  SessionOptions session;  // for the workers: the password the first session gave
  uint16_t format = 0;
  int rootFd = -1;
  const std::vector<Item>* items = nullptr;
  const std::vector<std::vector<std::string>>* folders = nullptr;  // components by folder
  const std::vector<size_t>* todo = nullptr;
};

// Extracts one item into its folder; the outcome for its manifest line.
ManifestResult ExtractOne(const RunContext& run, const Item& item, HostSession* session,
                          MessageFileService* files) {
  ManifestResult r;
  r.status = ManifestStatus::kFailed;
  const int dirFd = OpenFolderBelow(run.rootFd, (*run.folders)[item.folder], true, &r.error);
  if (dirFd < 0) return r;
  MessageFileTarget* target =
      files->BeginMessageFileAt(dirFd, item.file, item.mtime ? &*item.mtime : nullptr);
  ExtractRequest request{};
  request.hostObject = MessageFileService::HandleOf(target);
  request.flags = 1;
  request.keyLow = static_cast<uint32_t>(item.key);
  request.keyHigh = static_cast<uint32_t>(item.key >> 32);
  uint16_t statusWord = 0;
  const int32_t status = session->Extract(&request, &Progress, nullptr, &statusWord);
  const std::string hostFailure = MessageFileService::FirstFailure(target);
  std::string why;
  // A message read after its store changed is not kept, whatever the status.
  const bool changed = session->StoreChanged(true);
  const bool written = files->FinishMessageFile(target, status == StatusOk && !changed, &why);
  if (changed) {
    r.error = std::string("not written: ") + kStoreChangedText;
    gShared->storeChanged.store(1);
  } else if (status == StatusCancelled) {
    r.status = ManifestStatus::kCancelled;
    r.error = "interrupted while it was written; nothing kept";
  } else if (status != StatusOk) {
    r.error = "the filter could not extract it" +
              StatusSuffix(run.options->access.verbose, status) +
              (hostFailure.empty() ? "" : ": " + hostFailure);
  } else if (!written) {
    r.error = "not written: " + why;
  } else if (!HashFileAt(dirFd, item.file, &r.bytes, &r.sha256, &r.error)) {
    r.error = "written, but cannot be read back: " + r.error;
  } else {
    r.status = ManifestStatus::kOk;
    r.file = item.relative;
  }
  close(dirFd);
  return r;
}


const char* const kStatusWords[] = {"ok", "failed", "cancelled"};

// A worker's report of a finished item: "D index status bytes sha256 error",
// line ends in the error made blanks.
std::string DoneLine(size_t index, const ManifestResult& r) {
  std::string line = "D " + std::to_string(index) + " " +
                     kStatusWords[static_cast<int>(r.status)] + " " + std::to_string(r.bytes) +
                     " " + (r.sha256.empty() ? "-" : r.sha256) + " ";
  for (char c : r.error) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  return line;
}

// The body of a worker process: takes items until none is left; reports on
// `out`.  Returns the process's exit status.
int WorkerMain(const RunContext& run, int out) {
  HostSession session(run.session);
  std::string error, cannot;
  int32_t status = StatusOk;
  if (!session.Load(&error)) {
    cannot = "the filter library cannot be loaded: " + error;
  } else if ((status = session.Open(run.options->access.store, run.format, &error)) != StatusOk) {
    cannot = status < 0 ? "the store cannot be read: " + error
                        : "the store cannot be opened again" +
                              StatusSuffix(run.options->access.verbose, status);
  }
  std::unique_ptr<MessageFileService> service = MakeMessageFileService(run.options->writer);
  MessageFileService& files = *service;
  session.SetStorageService(&files);
  const std::vector<size_t>& todo = *run.todo;
  bool reported = true;
  while (reported && !Interrupted() && gShared->storeChanged.load() == 0) {
    const uint64_t n = gShared->next.fetch_add(1);
    if (n >= todo.size()) break;
    const size_t index = todo[n];
    reported = WriteAll(out, "S " + std::to_string(index) + "\n");
    ManifestResult r;
    if (!cannot.empty()) r.error = cannot;
    else r = ExtractOne(run, (*run.items)[index], &session, &files);
    reported = reported && WriteAll(out, DoneLine(index, r));
  }
  session.SetStorageService(nullptr);
  session.Close();
  return reported ? 0 : 1;
}

// A worker process seen from the main process.
struct WorkerProcess {
  pid_t pid = -1;
  int fd = -1;          // its reports
  std::string pending;  // a report not yet whole
  std::optional<size_t> started;
};

// Reads the word at *at (up to a blank) and moves past the blank.
std::string NextWord(const std::string& line, size_t* at) {
  const size_t end = line.find(' ', *at);
  std::string word = line.substr(*at, end == std::string::npos ? std::string::npos : end - *at);
  *at = end == std::string::npos ? line.size() : end + 1;
  return word;
}

// Parses a "D" report; false when it is not one.
bool ParseDoneLine(const std::string& line, size_t count, Outcome* out) {
  if (line.compare(0, 2, "D ") != 0) return false;
  size_t at = 2;
  const std::string index = NextWord(line, &at), status = NextWord(line, &at),
                    bytes = NextWord(line, &at), sha = NextWord(line, &at);
  char* end = nullptr;
  out->item = std::strtoull(index.c_str(), &end, 10);
  if (index.empty() || *end != '\0' || out->item >= count) return false;
  if (status == "ok") out->result.status = ManifestStatus::kOk;
  else if (status == "cancelled") out->result.status = ManifestStatus::kCancelled;
  else out->result.status = ManifestStatus::kFailed;
  out->result.bytes = std::strtoull(bytes.c_str(), nullptr, 10);
  out->result.sha256 = sha == "-" ? "" : sha;
  out->result.error = line.substr(at);
  return true;
}

std::string WaitText(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Runs fn(i) for i in [0, count) on `threads` threads.
template <typename Fn>
void ParallelFor(size_t count, uint32_t threads, const Fn& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (uint32_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) fn(i);
    });
  for (std::thread& t : pool) t.join();
}

uint32_t DefaultJobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores > 8 ? 8 : cores;
}

std::string JsonText(const std::string& utf8) {
  std::string out;
  AppendJsonString(utf8, &out);
  return out;
}

}  // namespace

int RunExtractAll(const ExtractAllOptions& o) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& store = o.access.store;
  OpenedStore opened;
  std::string usage;
  if (int code = OpenStoreForCommand(o.access, &opened, &usage); code >= 0) {
    if (usage.empty()) return code;
    std::fprintf(stderr, "pstfilter extract: %s\n", usage.c_str());
    return kExitUsage;
  }
  void* page = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    std::fprintf(stderr, "pstfilter: cannot map a page for the workers: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  gShared = new (page) SharedState{};
  signal(SIGINT, OnInterrupt);
  struct Release {
    void* page;
    ~Release() {
      signal(SIGINT, SIG_DFL);
      gShared = nullptr;
      munmap(page, sizeof(SharedState));
    }
  } release{page};

  // The listing, and every item's place in the tree.
  std::vector<Item> items;
  OutputTreePlan plan({kManifestName, kSummaryName});
  {
    HostSession& session = *opened.session;
    RecordingSink& sink = session.sink();
    sink.recordCalls = false;
    sink.keepItems = false;
    ListingRow row;
    sink.onItem = [&](const ListedItem& listed) {
      std::optional<uint64_t> number;
      if (sink.endMarks == 0) number = items.size();
      FillRowFromItem(listed, &opened.ItemDecoder(), number, &row);
      Item item;
      item.key = row.key;
      item.number = number;
      item.fields = ManifestRowFields(row);
      item.folder = plan.Folder(row.path);
      item.file = plan.FileName(item.folder, row.name);
      item.relative = plan.RelativePath(item.folder, item.file);
      item.mtime = TimeFromTicks(row.delivered ? row.delivered
                                               : row.submitted ? row.submitted : row.modified);
      items.push_back(std::move(item));
    };
    session.DeclareSection();
    std::string error;
    const bool listed = session.ReadAll(0, &error);
    sink.onItem = nullptr;
    session.Close();
    if (!listed) {
      std::fprintf(stderr, "pstfilter: %s: the listing stopped: %s\n", store.c_str(), error.c_str());
      return session.StoreChanged() ? kExitNotStore : kExitFailure;
    }
  }
  if (Interrupted()) return kExitInterrupted;
  std::vector<std::vector<std::string>> folders;
  for (const Item& item : items) {
    if (item.folder >= folders.size()) folders.resize(item.folder + 1);
    if (folders[item.folder].empty()) folders[item.folder] = plan.Components(item.folder);
  }

  RunContext run;
  run.options = &o;
  run.session = SessionOptionsFor(o.access);
  run.session.password.fixed = opened.session->answeredPassword();
  run.format = opened.recognition.format;
  run.items = &items;
  run.folders = &folders;
  opened.session.reset();  // the workers open their own

  // DIR, held open: every path below it is taken from this descriptor.
  std::error_code ec;
  std::filesystem::create_directories(o.output, ec);
  const int rootFd = open(o.output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    std::fprintf(stderr, "pstfilter: cannot make or open the folder %s: %s\n", o.output.c_str(),
                 ec ? ec.message().c_str() : std::strerror(errno));
    return kExitExtractFailed;
  }
  struct CloseRoot {
    int fd;
    ~CloseRoot() { close(fd); }
  } closeRoot{rootFd};
  run.rootFd = rootFd;
  const uint32_t jobs = o.jobs != 0 ? o.jobs : DefaultJobs();

  // The store's own hash, beside the extraction.
  uint64_t storeBytes = 0;
  std::string storeSha, storeHashError;
  bool storeHashed = false;

  // --resume: the items whose earlier line said ok and whose file still
  // has that hash are kept; their lines start the new manifest.
  std::vector<ManifestResult> kept(items.size());
  std::vector<char> skip(items.size(), 0);
  if (o.resume) {
    std::map<uint64_t, ManifestRecord> earlier;
    std::string error;
    if (!ReadManifestAt(rootFd, kManifestName, &earlier, &error)) {
      std::fprintf(stderr, "pstfilter: %s: %s\n", o.output.c_str(), error.c_str());
      return kExitFailure;
    }
    ParallelFor(items.size(), jobs, [&](size_t i) {
      const Item& item = items[i];
      auto found = earlier.find(item.key);
      if (found == earlier.end() || found->second.status != "ok" ||
          found->second.file != item.relative || found->second.sha256.empty())
        return;
      std::string ignored;
      const int dirFd = OpenFolderBelow(rootFd, folders[item.folder], false, &ignored);
      if (dirFd < 0) return;
      ManifestResult r;
      if (HashFileAt(dirFd, item.file, &r.bytes, &r.sha256, &ignored) &&
          r.sha256 == found->second.sha256) {
        r.status = ManifestStatus::kOk;
        r.file = item.relative;
        kept[i] = r;
        skip[i] = 1;
      }
      close(dirFd);
    });
  }
  std::string first;
  std::vector<size_t> todo;
  uint64_t skipped = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (skip[i]) {
      AppendManifestLine(items[i].fields, kept[i], &first);
      ++skipped;
    } else {
      todo.push_back(i);
    }
  }
  ManifestWriter manifest;
  std::string manifestError;
  if (!manifest.Open(rootFd, kManifestName, first, &manifestError)) {
    std::fprintf(stderr, "pstfilter: %s: %s\n", o.output.c_str(), manifestError.c_str());
    return kExitFailure;
  }

  // The workers, and the manifest written as their reports come in.  The
  // store's hash is made beside them, once they are forked.
  run.todo = &todo;
  const int workers = static_cast<int>(jobs < todo.size() ? jobs : todo.size());
  std::vector<WorkerProcess> pool;
  std::fflush(nullptr);
  for (int w = 0; w < workers; ++w) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      for (const WorkerProcess& other : pool) close(other.fd);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      _exit(WorkerMain(run, fds[1]));
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      break;
    }
    WorkerProcess worker;
    worker.pid = pid;
    worker.fd = fds[0];
    pool.push_back(std::move(worker));
  }
  if (workers > 0 && pool.empty()) {
    std::fprintf(stderr, "pstfilter: cannot start a worker process: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  std::thread storeHash([&] { storeHashed = HashFile(store, &storeBytes, &storeSha, &storeHashError); });
  ProgressBar bar(!o.quiet && isatty(STDERR_FILENO), items.size());
  uint64_t done = skipped, written = 0, failed = 0, cancelled = 0, bytesWritten = 0;
  std::vector<char> reported(items.size(), 0);
  bool manifestOk = true;
  // Each failure is told on stderr too, unless `quiet` (the items a changed
  // store left unreached: the manifest names them, one message says why).
  const auto record = [&](const std::vector<Outcome>& outcomes, bool quiet) {
    std::string lines;
    for (const Outcome& out : outcomes) {
      if (reported[out.item]) continue;
      reported[out.item] = 1;
      const Item& item = items[out.item];
      ManifestResult result = out.result;
      if (result.status == ManifestStatus::kOk) result.file = item.relative;
      AppendManifestLine(item.fields, result, &lines);
      ++done;
      if (out.result.status == ManifestStatus::kOk) {
        ++written;
        bytesWritten += out.result.bytes;
      } else if (out.result.status == ManifestStatus::kCancelled) {
        ++cancelled;
      } else {
        ++failed;
        if (quiet) continue;
        bar.Clear();
        std::fprintf(stderr, "pstfilter: %s: %s: %s\n", store.c_str(), Label(item).c_str(),
                     out.result.error.c_str());
      }
    }
    if (!manifest.Append(lines, &manifestError)) manifestOk = false;
  };
  for (size_t open = pool.size(); open > 0;) {
    std::vector<pollfd> polled;
    std::vector<WorkerProcess*> whose;
    for (WorkerProcess& w : pool) {
      if (w.fd < 0) continue;
      polled.push_back({w.fd, POLLIN, 0});
      whose.push_back(&w);
    }
    if (poll(polled.data(), polled.size(), 200) < 0 && errno != EINTR) break;
    std::vector<Outcome> outcomes;
    for (size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      WorkerProcess& w = *whose[k];
      char buffer[1 << 14];
      const ssize_t n = read(w.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        w.pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = w.pending.find('\n')) != std::string::npos;) {
          const std::string line = w.pending.substr(0, end);
          w.pending.erase(0, end + 1);
          Outcome out;
          if (line.compare(0, 2, "S ") == 0) {
            w.started = std::strtoull(line.c_str() + 2, nullptr, 10);
          } else if (ParseDoneLine(line, items.size(), &out)) {
            w.started.reset();
            outcomes.push_back(std::move(out));
          }
        }
        continue;
      }
      // The worker has ended: an item it started and never reported failed.
      close(w.fd);
      w.fd = -1;
      --open;
      int status = 0;
      waitpid(w.pid, &status, 0);
      w.pid = -1;
      if (w.started && *w.started < items.size()) {
        Outcome out;
        out.item = *w.started;
        out.result.error = "the worker process ended while it extracted this item (" +
                           WaitText(status) + ")";
        outcomes.push_back(std::move(out));
      }
    }
    record(outcomes, false);
    bar.Update(done, bytesWritten);
  }
  // Items not reached: after an interrupt, or left by workers that ended.
  const bool storeChanged = gShared->storeChanged.load() != 0;
  std::vector<Outcome> notStarted;
  for (size_t i : todo) {
    if (reported[i]) continue;
    Outcome out;
    out.item = i;
    out.result.status = Interrupted() ? ManifestStatus::kCancelled : ManifestStatus::kFailed;
    out.result.error = Interrupted()  ? "interrupted before it was extracted"
                       : storeChanged ? std::string("not extracted: ") + kStoreChangedText
                                      : "no worker process was left to extract it";
    notStarted.push_back(std::move(out));
  }
  record(notStarted, storeChanged);
  bar.Clear();
  if (!manifest.Close(&manifestError)) manifestOk = false;
  storeHash.join();

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool interrupted = Interrupted();
  std::fprintf(stderr,
               "pstfilter: %s: %zu listed, %llu written, %llu kept from before, %llu failed, "
               "%llu cancelled, %.2f s%s\n",
               store.c_str(), items.size(), static_cast<unsigned long long>(written),
               static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(failed),
               static_cast<unsigned long long>(cancelled), seconds,
               interrupted ? " (interrupted)" : "");
  char secondsText[32];
  std::snprintf(secondsText, sizeof secondsText, "%.3f", seconds);
  std::string absolute = std::filesystem::absolute(store, ec).lexically_normal().string();
  if (ec) absolute = store;
  std::string summary = "{\"store\":" + JsonText(absolute) + ",\"store_bytes\":" +
                        (storeHashed ? std::to_string(storeBytes) : "null") +
                        ",\"store_sha256\":" + (storeHashed ? JsonText(storeSha) : "null") +
                        ",\"listed\":" + std::to_string(items.size()) +
                        ",\"written\":" + std::to_string(written) +
                        ",\"kept\":" + std::to_string(skipped) +
                        ",\"failed\":" + std::to_string(failed) +
                        ",\"cancelled\":" + std::to_string(cancelled) +
                        ",\"interrupted\":" + (interrupted ? "true" : "false") +
                        ",\"jobs\":" + std::to_string(jobs) + ",\"seconds\":" + secondsText +
                        "}\n";
  std::string summaryError;
  const bool summaryOk = WriteFileAt(rootFd, kSummaryName, summary, &summaryError);
  if (!manifestOk)
    std::fprintf(stderr, "pstfilter: %s: %s\n", o.output.c_str(), manifestError.c_str());
  if (!summaryOk)
    std::fprintf(stderr, "pstfilter: %s: cannot write %s: %s\n", o.output.c_str(), kSummaryName,
                 summaryError.c_str());
  if (!storeHashed)
    std::fprintf(stderr, "pstfilter: %s: cannot hash the store: %s\n", store.c_str(),
                 storeHashError.c_str());
  if (interrupted) return kExitInterrupted;
  if (storeChanged) {
    std::fprintf(stderr, "pstfilter: %s: %s; the files written before are kept\n", store.c_str(),
                 kStoreChangedText);
    return kExitNotStore;
  }
  if (!manifestOk || !summaryOk) return kExitFailure;
  return failed != 0 ? kExitExtractFailed : kExitOk;
}
