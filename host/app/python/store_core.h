// The Python module's view of one store, without Python: the store opened
// as every command opens it (access/store_open.h), listings read a piece at
// a time, items extracted as the command line extracts them, and the
// whole-store export of `extract --all`.
//
// Sessions: the store's own session (opened first: it settles the
// password, the variant and the code page) extracts items, one at a time
// under a lock, so that threads sharing the store are serialised.  Every
// listing has a session of its own, opened with the password the first one
// gave, so that an iteration and the extractions made inside it never move
// each other's read position, and two listings of one store may run at once
// on two threads.
//
// Failures are thrown as StoreFailure (the module turns them into the
// pstfilter exceptions); the message is the command line's, without the
// "pstfilter: " in front.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access/store_open.h"
#include "formats/format_table.h"
#include "storage/message_file_service.h"
#include "text/output_format.h"

enum class FailureKind {
  kError,        // pstfilter.Error
  kPassword,     // PasswordError
  kNotAStore,    // NotAStoreError
  kDamaged,      // DamagedStoreError
  kNotFound,     // ItemNotFoundError
  kExtraction,   // ExtractionError
  kUnsupported,  // UnsupportedFormatError (a ValueError too)
  kUsage,        // ValueError
  kInterrupted,  // KeyboardInterrupt
};

struct StoreFailure {
  FailureKind kind;
  std::string message;
};

struct StoreFacts {
  std::string kind;     // "PST", "OST"
  std::string variant;  // "ANSI", "Unicode", "Unicode 4K"
  std::string encoding;
  bool ansi = false;
  uint32_t codepage = 0;  // ANSI: the page the text is read by (settled by the first item)
  bool passwordSet = false;
  uint64_t bytes = 0;
};

// What a whole listing found: its items and what it passed over.
struct ListingCount {
  uint64_t items = 0;
  PstWalkSkips skips{};
  uint32_t codepage = 0;  // the page the listing's text was read by (ANSI)
};

class StoreCore;

// One listing over a session of its own.
class ListingCursor {
 public:
  // With `recovered` the listing goes on with the recovered items and only
  // those are kept as rows (their numbers are those of the whole listing).
  explicit ListingCursor(std::shared_ptr<StoreCore> store, bool recovered = false);
  ~ListingCursor();
  ListingCursor(const ListingCursor&) = delete;
  ListingCursor& operator=(const ListingCursor&) = delete;
  // Reads on until at least `want` rows are in *rows (fewer at the end);
  // *ended once the end-of-store mark came.  Throws StoreFailure.  With
  // keepRows off the rows are only counted.
  void Next(size_t want, bool keepRows, std::vector<ListingRow>* rows, bool* ended);
  // After the end: what the listing counted.
  const ListingCount& count() const { return count_; }

 private:
  std::shared_ptr<StoreCore> store_;
  OpenedStore opened_;
  std::vector<ListingRow>* into_ = nullptr;
  bool keepRows_ = true;
  bool recovered_ = false;
  uint64_t listed_ = 0;
  bool ended_ = false;
  ListingCount count_;
};

class StoreCore : public std::enable_shared_from_this<StoreCore> {
 public:
  // Opens the store; throws StoreFailure.  Lines the open reports while it
  // succeeds (a note on --codepage) go to *notes.
  static std::shared_ptr<StoreCore> Open(StoreAccess access, std::vector<std::string>* notes);
  ~StoreCore();

  const StoreFacts& facts() const { return facts_; }
  const std::string& path() const { return access_.store; }

  // The counts of the last whole listing; none before one ended.
  std::optional<ListingCount> LastCount();
  void RecordCount(const ListingCount& count);

  // The item's file as bytes in a format with kUseModuleItem: msg (the
  // .msg file of `extract`), eml, ics or vcf (those of `extract --format`).  `label` names
  // the item in a message ("item 3 (key 0x200024)").  *note gets the
  // tool's line on what an .eml could not carry over ("" for nothing).
  std::string ItemBytes(uint64_t key, const std::string& format, const std::string& label,
                        std::string* note);
  // The same into the file at `path` (a temporary renamed into place);
  // returns the note.
  std::string SaveItem(uint64_t key, const std::string& format, const std::string& label,
                       const std::string& path);

  struct ExportOptions {
    std::string output;
    std::string format;  // a name of the format table with kUseExtractAll
    uint32_t jobs = 0;
    bool resume = false;
    bool retryFailed = false;
    bool storeHash = true;
    std::string writer = "cfb";
    std::function<bool(uint64_t done, uint64_t listed)> progress;
    std::function<void(const std::string& line)> report;  // the run's messages
    std::vector<std::string> workerCommand;               // ExtractAllOptions::workerCommand
  };
  // extract --all into options.output; returns whether some items failed
  // (as the manifest says) and throws for the other failures.
  bool Export(const ExportOptions& options);

  // Closes the store's session; later calls throw.  Listings already
  // running go on with their own sessions.
  void Close();
  bool closed();

  // Opens one more session the way the first one was (for a listing).
  void OpenAgain(OpenedStore* out, bool recovered = false);

 private:
  StoreCore() = default;
  // Extracts the item under the lock: into the file at *path, or (path
  // null) into *bytes; returns the note.
  std::string ExtractInto(uint64_t key, const std::string& format, const std::string& label,
                          const std::string* path, std::string* bytes);
  const std::string& path_() const { return access_.store; }
  StoreAccess access_;  // set by Open, read only from then on
  StoreFacts facts_;
  std::mutex mutex_;  // the store's session and its service
  OpenedStore opened_;
  // The service of each format asked for, as `extract --format` makes it.
  std::map<FormatId, std::unique_ptr<MessageFileService>> services_;
  bool closed_ = false;
  std::mutex countMutex_;
  std::optional<ListingCount> lastCount_;
};

// Throws the StoreFailure of a store that did not open: status is
// OpenStoreForCommand's, lines what it reported.
[[noreturn]] void ThrowOpenFailure(const Status& status, const OpenedStore& opened,
                                   const std::vector<std::string>& lines, const std::string& usage);
