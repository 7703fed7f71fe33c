#include "search/store_reader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/shown_text.h"
#include "message/message_tree.h"
#include "session/session.h"
#include "mailbox/mailbox_item.h"
#include "text/output_format.h"

namespace {

// The items read and not yet taken: a reader waits while it is full.
constexpr size_t kQueued = 256;

// The most of a listed text kept for the item until it is read: the
// listing's words stand in only for an item the filter cannot write, and a
// store of millions of items must not be held whole.
constexpr size_t kListedText = 256;

struct Listed {
  uint64_t number = 0, key = 0, size = 0;
  uint32_t folder = 0;  // in the folders listed
  std::string subject, sender, to;
  int64_t date = 0;
};

int64_t UnixFromTicks(const std::optional<double>& ticks) {
  if (!ticks || *ticks <= 0) return 0;
  return static_cast<int64_t>(*ticks / 1e7) - 11644473600LL;
}

std::string FolderOf(const std::vector<std::string>& path) {
  std::string folder;
  for (size_t i = 1; i < path.size(); ++i) folder += (i > 1 ? "/" : "") + path[i];
  return folder;
}

// The listed item's words alone, for an item the filter could not write.
StoreItem FromListing(const Listed& l, const std::vector<std::string>& folders) {
  StoreItem item;
  item.number = l.number;
  item.key = l.key;
  item.folder = folders[l.folder];
  item.size = l.size;
  item.text.subject = l.subject;
  item.text.sender = l.sender;
  item.text.recipients = l.to;
  item.date = l.date;
  return item;
}

int32_t GoOn(void*, uint32_t) { return 0; }

// The message `key` written by the filter into memory and read as a tree;
// false when the filter or the tree failed.
bool ReadMessage(HostSession* session, uint64_t key, MessageTree* message) {
  std::shared_ptr<MemoryTree> held;
  const MailboxExtraction r = ExtractMemoryTree(session, key, &GoOn, &held);
  if (r.status != StatusOk || held == nullptr || held->root == nullptr ||
      !held->failure.empty() || session->StoreChanged())
    return false;
  std::string why;
  return ReadMessageTreeTaking(std::move(held), message, &why);
}

// The items between the readers and the caller, handed on in order: a
// reader takes the next position only while it is less than kWindow ahead
// of the one the caller waits for, so the items held out of turn stay
// bounded.
class OrderedQueue {
 public:
  explicit OrderedQueue(size_t count) : count_(count) {}
  // The next position to read; false when none is left or the run stopped.
  bool Take(size_t* position) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    room_.wait(lock, [&] { return stopped_ || taken_ >= count_ || taken_ < next_ + kWindow; });
    --waiting_;
    if (stopped_ || taken_ >= count_) return false;
    *position = taken_++;
    return true;
  }
  void Put(size_t position, StoreItem&& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    held_.emplace(position, std::move(item));
    if (position == next_) ready_.notify_one();
  }
  // The item at the next position; false after the last one.
  bool Pop(StoreItem* item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (next_ >= count_) return false;
    ready_.wait(lock, [&] { return held_.count(next_) != 0; });
    auto at = held_.find(next_);
    *item = std::move(at->second);
    held_.erase(at);
    ++next_;
    if (waiting_ != 0) room_.notify_all();
    return true;
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    held_.clear();
    room_.notify_all();
  }

 private:
  static constexpr size_t kWindow = kQueued;
  const size_t count_;
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  std::map<size_t, StoreItem> held_;
  size_t taken_ = 0, next_ = 0;
  size_t waiting_ = 0;  // readers waiting for room
  bool stopped_ = false;
};

}  // namespace

Status ReadStoreItems(const StoreAccess& access, const StoreReadOptions& options,
                      uint64_t* listed) {
  *listed = 0;
  OpenedStore opened;
  std::string usage;
  if (Status status = OpenStoreForCommand(access, &opened, &usage); !status.ok())
    return usage.empty() ? status : Status{StatusCode::kUsage, usage};
  HostSession& session = *opened.session;
  RecordingSink& sink = session.sink();
  sink.recordCalls = false;
  sink.keepItems = false;
  std::vector<Listed> items;
  std::vector<std::string> folders;
  ListingRow row;
  sink.onItem = [&](const ListedItem& item) {
    FillRowFromItem(item, &opened.ItemDecoder(), items.size(), &row);
    Listed l;
    l.number = row.item.value_or(items.size());
    l.key = row.key;
    l.size = row.size;
    // The items of a folder come together: its path is kept once.
    std::string folder = FolderOf(row.path);
    if (folders.empty() || folders.back() != folder) folders.push_back(std::move(folder));
    l.folder = static_cast<uint32_t>(folders.size() - 1);
    l.subject = row.subject;
    l.sender = row.sender;
    l.to = row.to;
    for (std::string* t : {&l.subject, &l.sender, &l.to}) {
      CutUtf8(t, kListedText);
      t->shrink_to_fit();
    }
      l.date = UnixFromTicks(row.submitted   ? row.submitted
                           : row.delivered ? row.delivered
                                           : row.modified);
    items.push_back(std::move(l));
  };
  session.DeclareSection();
  std::string error;
  if (!session.ReadAll(0, &error)) {
    if (session.StoreChanged()) {
      ReportLine(access, ShownText(access.store) + ": " + kStoreChangedText);
      return StatusCode::kNotAStore;
    }
    ReportLine(access, ShownText(access.store) + ": the listing stopped: " + ShownText(error) +
                           "; the items listed before are indexed");
  }
  if (const std::string skips = [&] {
        PstWalkSkips s{};
        return session.WalkSkips(&s) ? WalkSkipsText(s) : std::string();
      }();
      !skips.empty())
    ReportLine(access, ShownText(access.store) + ": " + skips + "; the index is incomplete");
  *listed = items.size();
  if (options.progress && !options.progress(0, items.size())) return Status::Interrupted(0);

  const uint32_t fallback = access.codepage.value_or(0) != 0 ? *access.codepage
                            : session.StoreCodepage() != 0   ? session.StoreCodepage()
                                                             : 1252;
  SessionOptions readerOptions = SessionOptionsFor(access);
  readerOptions.password.fixed = session.answeredPassword();
  readerOptions.password.prompt = nullptr;
  const uint16_t format = opened.recognition.format;
  const bool settle = format == PST_FORMAT_ANSI && !access.codepage;
  session.Close();

  // Oldest first, so the index is written in the order of its row ids.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return items[a].date < items[b].date; });
  const size_t jobs = std::max<size_t>(1, std::min<size_t>(options.jobs, items.size()));
  std::atomic<bool> cannotOpen{false};
  OrderedQueue queue(items.size());
  auto reader = [&] {
    HostSession own(readerOptions);
    std::string why;
    const bool open = own.Load(&why) && own.Open(access.store, format, &why) == StatusOk;
    if (!open) cannotOpen.store(true);
    if (open && settle) own.SettleCodepage();
    for (size_t at; queue.Take(&at);) {
      const Listed& l = items[order[at]];
      StoreItem item = FromListing(l, folders);
      MessageTree message;
      if (open && ReadMessage(&own, l.key, &message)) {
        ReadItemText(message, fallback, &item.text);
        item.read = true;
      }
      queue.Put(at, std::move(item));
    }
    own.Close();
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < jobs; ++t) threads.emplace_back(reader);
  Status result = StatusCode::kOk;
  uint64_t done = 0;
  for (StoreItem item; queue.Pop(&item);) {
    ++done;
    if (!options.take(std::move(item)) ||
        (options.progress && !options.progress(done, items.size()))) {
      result = Status::Interrupted(0);
      queue.Stop();
      break;
    }
  }
  for (std::thread& t : threads) t.join();
  if (cannotOpen.load())
    ReportLine(access, ShownText(access.store) +
                           ": the store could not be opened again; some items are indexed by "
                           "their listed fields alone");
  return result;
}
