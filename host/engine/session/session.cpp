#include "session/session.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "streams/host_streams.h"
#include "base/utf.h"

namespace {

thread_local HostSession* tCurrentSession = nullptr;

// The one provider of the process and the sessions loaded, latest last.
std::mutex gSessionsMutex;
std::vector<HostSession*> gLoadedSessions;
KestutProvider gSharedProvider{};

// A process that forks while another of its threads holds the list (the
// Python module's export forks its workers while other threads may load
// sessions) must not leave the child with the list locked for ever: the
// fork waits for the list, and both sides let it go.
[[maybe_unused]] const int gForkGuard =
    pthread_atfork([] { gSessionsMutex.lock(); }, [] { gSessionsMutex.unlock(); },
                   [] { gSessionsMutex.unlock(); });

}  // namespace

class HostSession::Calling {
 public:
  explicit Calling(HostSession* session) : saved_(tCurrentSession) { tCurrentSession = session; }
  ~Calling() { tCurrentSession = saved_; }
  Calling(const Calling&) = delete;
  Calling& operator=(const Calling&) = delete;

 private:
  HostSession* saved_;
};

HostSession* HostSession::Current() {
  if (tCurrentSession != nullptr) return tCurrentSession;
  std::lock_guard<std::mutex> lock(gSessionsMutex);
  return gLoadedSessions.empty() ? nullptr : gLoadedSessions.back();
}

HostSession::HostSession(SessionOptions options) : options_(std::move(options)) {}

HostSession::~HostSession() {
  Close();
  if (providerInstalled_) {
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    for (auto it = gLoadedSessions.begin(); it != gLoadedSessions.end(); ++it) {
      if (*it != this) continue;
      gLoadedSessions.erase(it);
      break;
    }
    if (gLoadedSessions.empty()) KestutSetProvider(nullptr);
  }
  providerInstalled_ = false;
  if (instance_ != nullptr) api_.freeProc(instance_);
  instance_ = nullptr;
  if (loaded_) UnloadFilter(&api_);
  loaded_ = false;
}

bool HostSession::Load(std::string* error) {
  if (loaded_) return true;
  if (!LoadFilter(options_.libraryPath, &api_, error)) return false;
  loaded_ = true;
  if (api_.allocProc == nullptr || api_.streamOpen == nullptr || api_.streamRead == nullptr) {
    if (error != nullptr) *error = "the library's table of entry points is incomplete";
    return false;
  }
  instance_ = api_.allocProc();
  if (instance_ == nullptr) {
    if (error != nullptr) *error = "the filter could not allocate an instance";
    return false;
  }
  Calling calling(this);
  // VwLocalUp resets every routine, so it comes before the registrations.
  uint64_t local = 0;
  api_.localUp(0, &local, instance_);
  sink_.Attach(api_, instance_);
  uint16_t size = 0;
  if (api_.getInfo(&size, 1) == 1) positionSize_ = size;
  std::lock_guard<std::mutex> lock(gSessionsMutex);
  if (gLoadedSessions.empty()) {
    gSharedProvider = KestutProvider{};
    gSharedProvider.streamPath = &HostSession::StreamPath;
    gSharedProvider.fileAccess = &HostSession::FileAccess;
    gSharedProvider.globalOption = &HostSession::GlobalOption;
    gSharedProvider.create = &HostSession::CreateObject;
    gSharedProvider.setInfo = &HostSession::SetObjectInfo;
  }
  // Installed again by every session: a test may have put its own in between.
  KestutSetProvider(&gSharedProvider);
  gLoadedSessions.push_back(this);
  providerInstalled_ = true;
  return true;
}

int32_t HostSession::Open(const std::string& path, uint16_t format, std::string* error) {
  Close();
  if (instance_ == nullptr) {
    if (error != nullptr) *error = "the filter is not loaded";
    return -1;
  }
  path_ = path;
  changed_ = false;
  passwordRequests_ = 0;
  outcome_ = PasswordOutcome::NotAsked;
  answered_.reset();
  Calling calling(this);

  stream_ = OpenFileStream(path.c_str(), error);
  if (stream_ == nullptr) {
    Close();
    return -1;
  }
  record_ = HostOpenRecord{};
  record_.requestedCharset = options_.requestedCharset;
  record_.hostContext = options_.hostContext;
  int32_t status = api_.streamOpen(stream_, format, 0, &record_, instance_);
  if (StoreChanged(true)) {
    if (status == StatusOk) api_.streamClose(stream_, instance_);
    Close();
    if (error != nullptr) *error = kStoreChangedText;
    return -1;
  }
  if (status != StatusOk) {
    // A failed open has already released what it acquired.
    Close();
    return status;
  }
  open_ = true;
  sink_.guardStream = stream_;
  return StatusOk;
}

const char kStoreChangedText[] = "the store changed while it was read";

bool HostSession::StoreChanged(bool thorough) const {
  if (stream_ == nullptr) return changed_;
  return StreamChanged(stream_) || (thorough && StreamShrank(stream_));
}

void HostSession::DeclareSection() {
  Calling calling(this);
  if (open_) api_.streamSection(stream_, instance_);
}

bool HostSession::ReadAll(uint32_t chunk, std::string* error) {
  if (!open_) {
    if (error != nullptr) *error = "the store is not open";
    return false;
  }
  Calling calling(this);
  std::vector<uint8_t> saved(positionSize_ != 0 ? positionSize_ : 1);
  sink_.pauseEvery = chunk;
  for (;;) {
    uint64_t itemsBefore = sink_.itemCount;
    int endsBefore = sink_.endMarks;
    api_.streamRead(stream_, instance_);
    ++reads_;
    if (!ReadWentWell(sink_.endMarks > endsBefore, error)) return false;
    if (sink_.endMarks > endsBefore) return true;
    if (chunk == 0 || sink_.itemCount == itemsBefore) {
      if (error != nullptr) *error = "a read returned before the end of the store with no item";
      return false;
    }
    if (positionSize_ != 0) {
      api_.getData(saved.data(), instance_);
      if (options_.readAheadBeforeRestore) ReadAhead();
      api_.setData(saved.data(), instance_);
      if (!ReadWentWell(false, error)) return false;
    }
  }
}

bool HostSession::ReadWentWell(bool ended, std::string* error) const {
  if (StoreChanged(ended)) {
    if (error != nullptr) *error = kStoreChangedText;
    return false;
  }
  if (sink_.abortCalls != 0) {
    if (error != nullptr)
      *error = "the filter gave up (error " + std::to_string(sink_.lastAbortCode) + ")";
    return false;
  }
  return true;
}

bool HostSession::ReadSome(uint32_t chunk, bool* ended, std::string* error) {
  *ended = false;
  if (!open_) {
    if (error != nullptr) *error = "the store is not open";
    return false;
  }
  Calling calling(this);
  sink_.pauseEvery = chunk;
  sink_.ResetPauseCount();
  const uint64_t itemsBefore = sink_.itemCount;
  const int endsBefore = sink_.endMarks;
  api_.streamRead(stream_, instance_);
  ++reads_;
  *ended = sink_.endMarks > endsBefore;
  if (!ReadWentWell(*ended, error)) return false;
  if (!*ended && (chunk == 0 || sink_.itemCount == itemsBefore)) {
    if (error != nullptr) *error = "a read returned before the end of the store with no item";
    return false;
  }
  return true;
}

void HostSession::ReadAhead() {
  // Everything the read reports is dropped: the restore that follows must
  // bring the listing back to the saved position.
  std::function<void(const ListedItem&)> onItem = std::move(sink_.onItem);
  std::function<void(const ListedItem&)> onFolder = std::move(sink_.onFolder);
  sink_.onItem = nullptr;
  sink_.onFolder = nullptr;
  size_t items = sink_.items.size(), calls = sink_.calls.size();
  uint64_t itemCount = sink_.itemCount, folderCount = sink_.folderCount;
  int endMarks = sink_.endMarks;
  api_.streamRead(stream_, instance_);
  ++readAheads_;
  sink_.items.resize(items);
  sink_.calls.resize(calls);
  sink_.itemCount = itemCount;
  sink_.folderCount = folderCount;
  sink_.endMarks = endMarks;
  sink_.ResetPauseCount();
  sink_.onItem = std::move(onItem);
  sink_.onFolder = std::move(onFolder);
}

int32_t HostSession::Extract(ExtractRequest* request, ProgressFn progress, void* progressArgument,
                             uint16_t* statusWord) {
  if (!open_ || api_.doSpecial == nullptr) return -1;
  Calling calling(this);
  uint16_t ignored = 0;
  return api_.doSpecial(stream_, request, progress, progressArgument,
                        statusWord != nullptr ? statusWord : &ignored, 0, instance_);
}

bool HostSession::WalkSkips(PstWalkSkips* out) const {
  *out = PstWalkSkips{};
  if (instance_ == nullptr || api_.getInfo == nullptr) return false;
  out->instance = instance_;
  return api_.getInfo(out, PST_INFO_WALK_SKIPS) == 1;
}

uint32_t HostSession::StoreCodepage(bool* known) const {
  PstStoreCodepage r{};
  r.instance = instance_;
  const bool answered = instance_ != nullptr && api_.getInfo != nullptr &&
                        api_.getInfo(&r, PST_INFO_STORE_CODEPAGE) == 1;
  if (known != nullptr) *known = answered && r.known != 0;
  return answered ? r.codepage : 0;
}

bool HostSession::CodepageSource(PstCodepageSource* out) const {
  *out = PstCodepageSource{};
  out->instance = instance_;
  return instance_ != nullptr && api_.getInfo != nullptr &&
         api_.getInfo(out, PST_INFO_CODEPAGE_SOURCE) == 1;
}

void HostSession::SettleCodepage() {
  bool known = false;
  if (!open_) return;
  (void)StoreCodepage(&known);
  if (known) return;
  Calling calling(this);
  api_.streamSection(stream_, instance_);
  const uint32_t pause = sink_.pauseEvery;
  sink_.pauseEvery = 1;
  api_.streamRead(stream_, instance_);
  ++reads_;
  sink_.pauseEvery = pause;
}

void HostSession::Close() {
  Calling calling(this);
  if (open_) api_.streamClose(stream_, instance_);
  if (stream_ != nullptr && StoreChanged(false)) changed_ = true;
  sink_.guardStream = nullptr;
  open_ = false;
  if (stream_ != nullptr) CloseHostStream(stream_);
  stream_ = nullptr;
}

int32_t HostSession::StreamPath(void*, HostStream*, uint16_t** path) {
  HostSession* self = Current();
  if (self == nullptr) return -1;
  std::u16string units = Utf16FromUtf8(self->path_);
  auto* text = static_cast<uint16_t*>(std::malloc((units.size() + 1) * sizeof(uint16_t)));
  if (text == nullptr) return -1;
  for (size_t i = 0; i < units.size(); ++i) text[i] = units[i];
  text[units.size()] = 0;
  *path = text;
  return 0;
}

uint16_t HostSession::Answer(const std::string& password, uint16_t* answer, uint32_t size) {
  if (answer == nullptr || size < 2) return 1;
  std::u16string units = Utf16FromUtf8(password);
  size_t room = size / 2 - 1;
  size_t n = units.size() < room ? units.size() : room;
  for (size_t i = 0; i < n; ++i) answer[i] = units[i];
  answer[n] = 0;
  return 0;
}

uint16_t HostSession::FileAccess(void*, uint32_t, const PasswordRequest*, uint16_t* answer,
                                 uint32_t size, uint64_t) {
  HostSession* self = Current();
  if (self == nullptr) return 1;
  const PasswordSource& source = self->options_.password;
  int n = ++self->passwordRequests_;
  if (source.fixed.has_value()) {
    // Asked again: the answer was wrong, and there is no other to give.
    if (n > 1) {
      self->outcome_ = PasswordOutcome::Wrong;
      return 1;
    }
    self->outcome_ = PasswordOutcome::Answered;
    self->answered_ = *source.fixed;
    return self->Answer(*source.fixed, answer, size);
  }
  if (source.prompt) {
    if (n > source.maxPrompts) {
      self->outcome_ = PasswordOutcome::TriesUsedUp;
      return UT_ACCESS_CANCELLED;
    }
    std::string password;
    if (!source.prompt(n, &password)) {
      self->outcome_ = PasswordOutcome::Cancelled;
      return UT_ACCESS_CANCELLED;
    }
    self->outcome_ = PasswordOutcome::Answered;
    self->answered_ = password;
    return self->Answer(password, answer, size);
  }
  self->outcome_ = PasswordOutcome::NoSource;
  return 1;
}

int32_t HostSession::GlobalOption(void*, uint32_t option, void* value, uint32_t* size) {
  HostSession* self = Current();
  if (self == nullptr) return -1;
  if (*size < 4) return -1;
  bool on = false;
  switch (option) {
    case UT_OPTION_SKIP_PASSWORD: on = self->options_.skipPasswordCheck; break;
    case UT_OPTION_KNOWN_NAMED_ONLY: on = self->options_.knownNamedOnly; break;
    case UT_OPTION_LIST_EMPTY_FOLDERS: on = self->options_.listEmptyFolders; break;
    case UT_OPTION_LIST_RECOVERED: on = self->options_.listRecovered; break;
    default: return -1;
  }
  uint32_t v = on ? 1 : 0;
  std::memcpy(value, &v, 4);
  *size = 4;
  return 0;
}

int32_t HostSession::CreateObject(void*, void** out, uint32_t type, void* params, uint32_t flags) {
  HostSession* self = Current();
  if (self == nullptr) return -1;
  if (self->storage_ == nullptr) return -1;
  return self->storage_->Create(out, type, params, flags);
}

int32_t HostSession::SetObjectInfo(void*, void* handle, uint32_t type, uint32_t value,
                                   const void* data) {
  HostSession* self = Current();
  if (self == nullptr) return -1;
  if (self->storage_ == nullptr) return -1;
  return self->storage_->SetInfo(handle, type, value, data);
}
