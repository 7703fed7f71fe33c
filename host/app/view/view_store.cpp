#include "view/view_store.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "export/extract_item.h"
#include "pimout/export_services.h"
#include "text/output_format.h"

namespace {

// The filter asks between the parts of a message whether to go on: always.
int32_t GoOn(void*, uint32_t) { return 0; }

int64_t UnixSeconds(const std::optional<double>& ticks) {
  if (!ticks || *ticks <= 0) return 0;
  return static_cast<int64_t>(*ticks / 1e7) - 11644473600LL;
}

}  // namespace

ViewStore::~ViewStore() {
  std::lock_guard<std::mutex> lock(fileMutex_);
  if (opened_.session) opened_.session->Close();
}

uint32_t ViewStore::FolderOf(const std::vector<std::string>& path) {
  auto found = byPath_.find(path);
  if (found != byPath_.end()) return found->second;
  int32_t parent = -1;
  if (path.size() > 1) parent = static_cast<int32_t>(FolderOf({path.begin(), path.end() - 1}));
  const uint32_t index = static_cast<uint32_t>(folders_.size());
  folders_.emplace_back();
  folders_.back().name = path.empty() ? std::string() : path.back();
  folders_.back().parent = parent;
  if (parent >= 0) folders_[static_cast<size_t>(parent)].children.push_back(index);
  byPath_.emplace(path, index);
  return index;
}

Status ViewStore::Open(const StoreAccess& given, std::unique_ptr<ViewStore>* out) {
  std::unique_ptr<ViewStore> store(new ViewStore());
  StoreAccess access = given;
  access.listEmptyFolders = true;
  std::string usage;
  Status status = OpenStoreForCommand(access, &store->opened_, &usage);
  if (!status.ok()) {
    if (!usage.empty()) status.message = usage;
    return status;
  }
  HostSession& session = *store->opened_.session;
  // Every session after the first gives the password this one gave.
  access.passwordFile.reset();
  access.passwordStdin = false;
  if (session.answeredPassword()) access.password = *session.answeredPassword();
  store->access_ = access;
  RecordingSink& sink = session.sink();
  sink.recordCalls = false;
  sink.keepItems = false;
  ViewStore* s = store.get();
  ListingRow row;
  sink.onFolder = [s, &row](const ListedItem& folder) {
    FillRowFromItem(folder, &s->opened_.ItemDecoder(), std::nullopt, &row);
    (void)s->FolderOf(row.path);
  };
  sink.onItem = [s, &row, &sink](const ListedItem& listed) {
    // A second pass over the store (after the end mark) lists nothing new.
    if (sink.endMarks != 0) return;
    const uint64_t number = s->items_.size();
    FillRowFromItem(listed, &s->opened_.ItemDecoder(), number, &row);
    if (s->byKey_.count(row.key) != 0) return;
    ViewItem item;
    item.key = row.key;
    item.number = number;
    item.folder = s->FolderOf(row.path);
    // A contact's subject is often empty: its name, else the item's.
    item.subject = !row.subject.empty()       ? row.subject
                   : !row.contactName.empty() ? row.contactName
                                              : row.name.substr(0, row.name.rfind(".msg"));
    item.sender = row.sender;
    item.to = row.to;
    item.kind = KindName(row.kindCode);
    item.recovered = row.recovered;
    item.date = UnixSeconds(row.delivered);
    if (item.date == 0) item.date = UnixSeconds(row.submitted);
    if (item.date == 0) item.date = UnixSeconds(row.modified);
    item.size = row.size;
    item.flags = row.flags;
    s->byKey_.emplace(item.key, static_cast<uint32_t>(s->items_.size()));
    s->folders_[item.folder].items.push_back(static_cast<uint32_t>(s->items_.size()));
    s->items_.push_back(std::move(item));
  };
  session.DeclareSection();
  std::string error;
  const bool read = session.ReadAll(0, &error);
  sink.onItem = nullptr;
  sink.onFolder = nullptr;
  if (!read) return Status{StatusCode::kFailed, store->path() + ": the listing stopped: " + error};
  if (store->folders_.empty()) (void)store->FolderOf({"(store)"});
  *out = std::move(store);
  return Status{};
}

const ViewItem* ViewStore::Find(uint64_t key) const {
  auto found = byKey_.find(key);
  return found == byKey_.end() ? nullptr : &items_[found->second];
}

const std::vector<uint32_t>& ViewStore::Sorted(uint32_t folder, ViewSort sort) {
  std::lock_guard<std::mutex> lock(sortMutex_);
  std::vector<uint32_t>& order = sorted_[{folder, static_cast<int>(sort)}];
  const std::vector<uint32_t>& listed = folders_[folder].items;
  if (order.size() == listed.size()) return order;
  order = listed;
  const std::vector<ViewItem>& it = items_;
  auto text = [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  };
  // Ascending; ties keep the listing order.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    switch (sort) {
      case ViewSort::kDate: return it[a].date < it[b].date;
      case ViewSort::kSender: return text(it[a].sender, it[b].sender);
      case ViewSort::kSubject: return text(it[a].subject, it[b].subject);
      case ViewSort::kSize: return it[a].size < it[b].size;
    }
    return false;
  });
  return order;
}

bool ViewStore::ItemFile(uint64_t key, const std::string& format, std::string* bytes,
                         std::string* why) {
  const FormatInfo* info = FindFormat(format, kUseModuleItem);
  if (info == nullptr || Find(key) == nullptr) {
    *why = "no such item";
    return false;
  }
  std::lock_guard<std::mutex> lock(fileMutex_);
  std::unique_ptr<MessageFileService>& service = services_[info->id];
  if (!service) service = MakeExportService(info->id, "cfb", access_.codepage.value_or(1252));
  HostSession& session = *opened_.session;
  session.SetStorageService(service.get());
  bytes->clear();
  (void)service->SetWrittenHook([bytes](const uint8_t* p, size_t n) {
    bytes->append(reinterpret_cast<const char*>(p), n);
  });
  MessageFileTarget* target = service->BeginMessageFile("/dev/null");
  ExtractRequest request{};
  request.flags = 1;
  request.keyLow = static_cast<uint32_t>(key);
  request.keyHigh = static_cast<uint32_t>(key >> 32);
  const ItemExtraction r = ExtractItemInto(&session, service.get(), target, request, &GoOn, false);
  (void)service->SetWrittenHook(nullptr);
  session.SetStorageService(nullptr);
  if (r.outcome != ItemOutcome::kWritten) {
    *why = r.message.empty() ? "the item could not be read" : r.message;
    bytes->clear();
    return false;
  }
  return true;
}
