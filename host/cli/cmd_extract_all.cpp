// pstfilter extract --all: every listed item as a message file in a folder
// tree below DIR, with DIR/manifest.jsonl and DIR/summary.json.
//
// The store is listed once, here, and every item's relative path decided in
// listing order (OutputTreePlan), so names do not depend on the workers.
// Workers then extract by key (request flags bit 0, keyLow = the NID), each
// with its own session: its own filter instance, store stream and storage
// service; the sessions share the process's kestut provider, which passes
// each call to the session calling on that thread (session.h).  The main
// thread writes the manifest line of each item as its result comes in and
// draws the progress bar.  Ctrl-C makes the filter's progress function ask
// for a stop: the messages in hand are cancelled (their temporaries
// removed), nothing further is started.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/extract_all.h"
#include "gsf_storage.h"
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

std::atomic<bool> gInterrupted{false};

void OnInterrupt(int) {
  gInterrupted.store(true);
  signal(SIGINT, SIG_DFL);  // a second interrupt ends the process at once
}

// The filter stops an extraction when this answers non-zero.
int32_t Progress(void*, uint32_t) { return gInterrupted.load() ? 1 : 0; }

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

// The work the workers share: the items to do, and their outcomes for the
// main thread.
class WorkQueue {
 public:
  explicit WorkQueue(std::vector<size_t> todo) : todo_(std::move(todo)) {}
  // The next item to do; false when none is left or the run was interrupted.
  bool Take(size_t* item) {
    if (gInterrupted.load()) return false;
    const size_t n = next_.fetch_add(1);
    if (n >= todo_.size()) return false;
    *item = todo_[n];
    return true;
  }
  void Report(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(std::move(outcome));
    ready_.notify_one();
  }
  void WorkerDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finishedWorkers_;
    ready_.notify_one();
  }
  // Waits up to `wait` for outcomes; moves them out.  *allDone once every
  // worker has ended and nothing is left.
  std::vector<Outcome> Collect(std::chrono::milliseconds wait, int workers, bool* allDone) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !done_.empty() || finishedWorkers_ == workers; });
    std::vector<Outcome> out(std::make_move_iterator(done_.begin()),
                             std::make_move_iterator(done_.end()));
    done_.clear();
    *allDone = finishedWorkers_ == workers;
    return out;
  }
  // The items never taken (after an interrupt).
  std::vector<size_t> NotTaken() const {
    std::vector<size_t> out;
    for (size_t n = next_.load(); n < todo_.size(); ++n) out.push_back(todo_[n]);
    return out;
  }

 private:
  std::vector<size_t> todo_;
  std::atomic<size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Outcome> done_;
  int finishedWorkers_ = 0;
};

struct RunContext {
  const ExtractAllOptions* options = nullptr;
  SessionOptions session;  // for the workers: the password the first session gave
  uint16_t format = 0;
  int rootFd = -1;
  const std::vector<Item>* items = nullptr;
  const std::vector<std::vector<std::string>>* folders = nullptr;  // components by folder
};

// Extracts one item into its folder; the outcome for its manifest line.
ManifestResult ExtractOne(const RunContext& run, const Item& item, HostSession* session,
                          GsfStorageService* files) {
  ManifestResult r;
  r.status = ManifestStatus::kFailed;
  const int dirFd = OpenFolderBelow(run.rootFd, (*run.folders)[item.folder], true, &r.error);
  if (dirFd < 0) return r;
  MessageFileTarget* target =
      files->BeginMessageFileAt(dirFd, item.file, item.mtime ? &*item.mtime : nullptr);
  ExtractRequest request{};
  request.hostObject = GsfStorageService::HandleOf(target);
  request.flags = 1;
  request.keyLow = static_cast<uint32_t>(item.key);
  request.keyHigh = static_cast<uint32_t>(item.key >> 32);
  uint16_t statusWord = 0;
  const int32_t status = session->Extract(&request, &Progress, nullptr, &statusWord);
  const std::string hostFailure = GsfStorageService::FirstFailure(target);
  std::string why;
  const bool written = files->FinishMessageFile(target, status == StatusOk, &why);
  if (status == StatusCancelled) {
    r.status = ManifestStatus::kCancelled;
    r.error = "interrupted while it was written; nothing kept";
  } else if (status != StatusOk) {
    r.error = "the filter could not extract it (status " + std::to_string(status) + ")" +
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

void Worker(const RunContext& run, WorkQueue* queue) {
  HostSession session(run.session);
  std::string error;
  std::string cannot;
  int32_t status = StatusOk;
  if (!session.Load(&error)) {
    cannot = "the filter library cannot be loaded: " + error;
  } else if ((status = session.Open(run.options->access.store, run.format, &error)) != StatusOk) {
    cannot = status < 0 ? "the store cannot be read: " + error
                        : "the store cannot be opened again (status " + std::to_string(status) + ")";
  }
  GsfStorageService files;
  session.SetStorageService(&files);
  size_t index = 0;
  while (queue->Take(&index)) {
    Outcome outcome;
    outcome.item = index;
    if (!cannot.empty()) outcome.result.error = cannot;
    else outcome.result = ExtractOne(run, (*run.items)[index], &session, &files);
    queue->Report(std::move(outcome));
  }
  session.SetStorageService(nullptr);
  session.Close();
  queue->WorkerDone();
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
  signal(SIGINT, OnInterrupt);
  struct RestoreSignal {
    ~RestoreSignal() { signal(SIGINT, SIG_DFL); }
  } restoreSignal;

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
      FillRowFromItem(listed, &opened.decoder, number, &row);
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
      return kExitFailure;
    }
  }
  if (gInterrupted.load()) return kExitInterrupted;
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
  std::thread storeHash([&] { storeHashed = HashFile(store, &storeBytes, &storeSha, &storeHashError); });

  // --resume: the items whose earlier line said ok and whose file still
  // has that hash are kept; their lines start the new manifest.
  std::vector<ManifestResult> kept(items.size());
  std::vector<char> skip(items.size(), 0);
  if (o.resume) {
    std::map<uint64_t, ManifestRecord> earlier;
    std::string error;
    if (!ReadManifestAt(rootFd, kManifestName, &earlier, &error)) {
      std::fprintf(stderr, "pstfilter: %s: %s\n", o.output.c_str(), error.c_str());
      storeHash.join();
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
    storeHash.join();
    return kExitFailure;
  }

  // The workers, and the manifest written as their outcomes come in.
  const int workers = static_cast<int>(jobs < todo.size() ? jobs : todo.size());
  WorkQueue queue(todo);
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) pool.emplace_back(Worker, std::cref(run), &queue);
  ProgressBar bar(!o.quiet && isatty(STDERR_FILENO), items.size());
  uint64_t done = skipped, written = 0, failed = 0, cancelled = 0, bytesWritten = 0;
  bool manifestOk = true;
  const auto record = [&](const std::vector<Outcome>& outcomes) {
    std::string lines;
    for (const Outcome& out : outcomes) {
      const Item& item = items[out.item];
      AppendManifestLine(item.fields, out.result, &lines);
      ++done;
      if (out.result.status == ManifestStatus::kOk) {
        ++written;
        bytesWritten += out.result.bytes;
      } else if (out.result.status == ManifestStatus::kCancelled) {
        ++cancelled;
      } else {
        ++failed;
        bar.Clear();
        std::fprintf(stderr, "pstfilter: %s: %s: %s\n", store.c_str(), Label(item).c_str(),
                     out.result.error.c_str());
      }
    }
    if (!manifest.Append(lines, &manifestError)) manifestOk = false;
  };
  for (bool allDone = workers == 0; !allDone;) {
    record(queue.Collect(std::chrono::milliseconds(200), workers, &allDone));
    bar.Update(done, bytesWritten);
  }
  for (std::thread& t : pool) t.join();
  // After an interrupt: the items never started.
  std::vector<Outcome> notStarted;
  for (size_t i : queue.NotTaken()) {
    Outcome out;
    out.item = i;
    out.result.status = ManifestStatus::kCancelled;
    out.result.error = "interrupted before it was extracted";
    notStarted.push_back(std::move(out));
  }
  record(notStarted);
  bar.Clear();
  if (!manifest.Close(&manifestError)) manifestOk = false;
  storeHash.join();

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool interrupted = gInterrupted.load();
  std::fprintf(stderr,
               "pstfilter: %s: %zu listed, %llu written, %llu kept from before, %llu failed, "
               "%llu cancelled, %.2f s%s\n",
               store.c_str(), items.size(), static_cast<unsigned long long>(written),
               static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(failed),
               static_cast<unsigned long long>(cancelled), seconds,
               interrupted ? " (interrupted)" : "");
  char secondsText[32];
  std::snprintf(secondsText, sizeof secondsText, "%.3f", seconds);
  std::string absolute = std::filesystem::absolute(store, ec).string();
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
  if (!manifestOk || !summaryOk) return kExitFailure;
  return failed != 0 ? kExitExtractFailed : kExitOk;
}
