// A host session over one store: loads the filter, opens the store's file
// stream, answers the filter's questions to the host (the stream's path,
// the password, the password-waiver option) through the kestut provider,
// and drives open / section / read loop / close through the entry points.
//
// The kestut provider is process-wide; sessions share one.  It is installed
// by the first session loaded and removed with the last one, and it passes
// each call to the session that is calling into the filter on the calling
// thread (every call into the filter through a session marks it as the
// thread's current session).  A call from a thread with no current session
// (a test calling an entry point itself) goes to the session loaded last.
// So several sessions, each on its own thread, may extract at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/filter_loader.h"
#include "kestut.h"
#include "pstfilter.h"
#include "session/sink.h"
#include "storage/storage_service.h"

// Where the store's password comes from when the filter asks for it.
struct PasswordSource {
  // A password given once (file or standard input): the first request is
  // answered with it, a second request means it was wrong and is refused.
  std::optional<std::string> fixed;
  // Asked on a terminal: called for request n (1-based); false = cancelled.
  std::function<bool(int attempt, std::string* password)> prompt;
  // Requests answered through prompt before the session cancels.
  int maxPrompts = 3;
};

struct SessionOptions {
  std::string libraryPath;  // "" = DefaultFilterLibraryPath()
  PasswordSource password;
  bool skipPasswordCheck = false;  // global option 273253
  bool knownNamedOnly = false;     // global option UT_OPTION_KNOWN_NAMED_ONLY
  bool listEmptyFolders = false;   // global option UT_OPTION_LIST_EMPTY_FOLDERS: sink.onFolder
  bool listRecovered = false;      // global option UT_OPTION_LIST_RECOVERED: ListedItem::recovered
  uint32_t requestedCharset = 0;   // open record bytes 8-11
  uint64_t hostContext = 0;
  // Chunked reads: after saving the position, read one chunk ahead and drop
  // it before the restore, so that the restore has something to undo.
  bool readAheadBeforeRestore = true;
};

// How the last password exchange ended (for the caller's message).
enum class PasswordOutcome {
  NotAsked,     // the store did not ask
  Answered,     // answered, and not asked again
  Wrong,        // the given password was asked for again: refused
  NoSource,     // asked, but there is no password to give: refused
  Cancelled,    // the user cancelled the prompt
  TriesUsedUp,  // maxPrompts wrong answers: cancelled
};

class HostSession {
 public:
  explicit HostSession(SessionOptions options);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Loads the filter, allocates an instance with the sink attached and
  // installs the kestut provider.
  bool Load(std::string* error);

  // Opens `path` as a file stream and calls VwStreamOpen with `format`.
  // Returns the filter's status; -1 when the file cannot be opened as a
  // stream (*error says why).
  int32_t Open(const std::string& path, uint16_t format, std::string* error);
  // The path IOFillDPathName answers with (set by Open).
  void SetStorePath(const std::string& path) { path_ = path; }

  // VwStreamSection: the section and its field declarations reach the sink.
  void DeclareSection();

  // Reads until the end-of-store mark.  With chunk N > 0 the sink pauses
  // after every N items and, between reads, the position record is saved
  // with VwGetData, a chunk is read ahead and dropped, and the position is
  // restored with VwSetData.  false (with *error) when a read returns having
  // made no progress or the filter gave up.
  bool ReadAll(uint32_t chunk, std::string* error);
  // One VwStreamRead, the sink pausing after `chunk` items (0: none): the
  // listing a piece at a time (the Python module's iteration).  true with
  // *ended set when the end-of-store mark came; false with *error as ReadAll
  // (also for a read that made no progress and did not end).
  bool ReadSome(uint32_t chunk, bool* ended, std::string* error);

  // The service that makes message files (IOCreate / IOSetInfo); null = none,
  // and every IOCreate fails.  The session does not own it.
  void SetStorageService(StorageService* service) { storage_ = service; }
  // VwDoSpecial for one request; returns the filter's status and its status
  // word.  -1 when the store is not open.
  int32_t Extract(ExtractRequest* request, ProgressFn progress, void* progressArgument,
                  uint16_t* statusWord);

  // What the listing passed over so far (information code
  // PST_INFO_WALK_SKIPS); false when the filter does not answer it.
  bool WalkSkips(PstWalkSkips* out) const;
  // The code page an ANSI store says its text is in (PST_INFO_STORE_CODEPAGE):
  // settled by the open or by the first listed item; 0 when the store does
  // not say or the filter does not answer.
  uint32_t StoreCodepage(bool* known = nullptr) const;
  // Which property gave that code page (PST_INFO_CODEPAGE_SOURCE); false
  // when the filter does not answer.
  bool CodepageSource(PstCodepageSource* out) const;
  // For an ANSI store (callers ask for no other) whose open did not settle
  // its code page: declares the section and reads up to the first item,
  // which settles it as a listing would.  Nothing else is read.
  void SettleCodepage();

  // VwStreamClose, close the stream; safe to call twice.
  void Close();

  // The store changed while the session read it (StreamChanged: a page of
  // the file was gone, a read failed; with `thorough`, also a file that is
  // now shorter than at the open, one fstat).  Open and ReadAll fail with
  // kStoreChangedText for it; after Extract the caller asks.  After Close,
  // what the stream said last.
  bool StoreChanged(bool thorough = false) const;

  RecordingSink& sink() { return sink_; }
  const FilterApi& api() const { return api_; }
  FilterHandle instance() const { return instance_; }
  HostStream* stream() const { return stream_; }
  const HostOpenRecord& openRecord() const { return record_; }
  uint32_t outputCharset() const { return record_.outputCharset; }
  uint64_t reads() const { return reads_; }  // not counting reads ahead
  uint64_t readsAhead() const { return readAheads_; }
  int passwordRequests() const { return passwordRequests_; }
  PasswordOutcome passwordOutcome() const { return outcome_; }
  // The password the session last gave the filter (for further sessions on
  // the same store); none when it gave none.
  const std::optional<std::string>& answeredPassword() const { return answered_; }
  uint32_t positionRecordSize() const { return positionSize_; }

 private:
  static int32_t StreamPath(void* context, HostStream* stream, uint16_t** path);
  static uint16_t FileAccess(void* context, uint32_t operation, const PasswordRequest* request,
                             uint16_t* answer, uint32_t size, uint64_t hostContext);
  static int32_t GlobalOption(void* context, uint32_t option, void* value, uint32_t* size);
  static int32_t CreateObject(void* context, void** out, uint32_t type, void* params,
                              uint32_t flags);
  static int32_t SetObjectInfo(void* context, void* handle, uint32_t type, uint32_t value,
                               const void* data);
  class Calling;  // marks the session current on this thread for a call
  static HostSession* Current();
  uint16_t Answer(const std::string& password, uint16_t* answer, uint32_t size);
  void ReadAhead();
  // After a read: false with *error when the store changed (the thorough
  // check when `ended`) or the filter gave up.
  bool ReadWentWell(bool ended, std::string* error) const;

  SessionOptions options_;
  FilterApi api_{};
  bool loaded_ = false;
  FilterHandle instance_ = nullptr;
  HostStream* stream_ = nullptr;
  bool open_ = false;
  bool providerInstalled_ = false;
  std::string path_;
  HostOpenRecord record_{};
  RecordingSink sink_;
  StorageService* storage_ = nullptr;
  uint64_t reads_ = 0;
  uint64_t readAheads_ = 0;
  int passwordRequests_ = 0;
  PasswordOutcome outcome_ = PasswordOutcome::NotAsked;
  std::optional<std::string> answered_;
  uint32_t positionSize_ = 0;
  bool changed_ = false;
};

// "the store changed while it was read"
extern const char kStoreChangedText[];
