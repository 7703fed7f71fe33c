// The report of `pstfilter batch`: ROOT/batch.jsonl (or, for shard I of N,
// ROOT/batch-I-of-N.jsonl), one JSON line per store:
//   "path"       the store's path as given (made lexically normal)
//   "store_id"   its folder below ROOT: the file name made safe, '-', the
//                first 12 hex digits of its SHA-256 (null when unreadable)
//   "size"       bytes; "sha256" of the whole file (null when unreadable),
//                then "md5" and "sha1" when --hash asks for them
//   "variant"    "ANSI", "Unicode", "Unicode 4K" or null (not a store)
//   "encoding"   "none", "permutative", "cyclic", ... or null
//   "password"   "none", "known" (the passwords file gave one and it was
//                taken) or "unknown" (asked for and not known, or refused)
//   "items"      items listed; "written" message files written (kept from
//                an earlier run included); "failed" items that failed
//   "seconds"    wall time of the store
//   "exit"       the child's exit code (0 when done; 128+N when killed by
//                signal N; 130 when cancelled)
//   "error"      why it is not done (null when done)
//   "status"     "done", "failed", "skipped" (its password is not known)
//                or "cancelled"
//   "max_rss_kb" peak resident memory of the store's child or one of its
//                workers, sampled every 0.1 s (null when no child ran)
// Lines are appended as stores end; a later line of one path replaces an
// earlier one, and a finished batch rewrites the file with one line per
// store in the order of their paths.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/digests.h"

struct BatchRecord {
  std::string path;
  std::string storeId;  // "" = null
  std::optional<uint64_t> size;
  std::string sha256;             // "" = null
  std::string md5, sha1;          // "" = null
  unsigned hashes = kHashSha256;  // the digests the line has keys for
  std::string variant;            // "" = null
  std::string encoding;           // "" = null
  std::string password = "none";
  uint64_t items = 0, written = 0, failed = 0;
  double seconds = 0;
  int exit = 0;
  std::string error;  // "" = null
  std::string status = "done";
  std::optional<uint64_t> maxRssKb;

  bool done() const { return status == "done"; }
};

// The store's folder name below ROOT (see above).
std::string BatchStoreId(const std::string& path, const std::string& sha256);

// The record as a line, '\n' at its end.
std::string BatchLine(const BatchRecord& record);
// A line back into a record; false when it is not a JSON object with a path.
bool ParseBatchLine(const std::string& line, BatchRecord* out);

// The most bytes read of a list of stores (--from) or a passwords file: a
// million paths of 64 bytes, far more than a real list holds.
constexpr size_t kMaxListFileBytes = size_t{64} << 20;
// The most bytes read of a report: two million stores' lines.
constexpr size_t kMaxReportFileBytes = size_t{1} << 30;

// Reads a whole input file of at most maxBytes: a regular file only (a
// folder, FIFO or device is refused without waiting on it), or with path
// "-" standard input of any kind; a zero byte ends the read as an error (no
// text file holds one: /dev/zero).  false with *error ("is a folder", "more
// than 64 MiB", ...).
bool ReadInputFile(const std::string& path, size_t maxBytes, std::string* text, std::string* error);

// Reads a report: by path, a later line winning.  A missing file reads as
// empty; a line that does not parse (one cut short) is passed over, its
// number (from 1) added to *unreadable when given.  false with *error when
// the file cannot be read (or is no regular file).
bool ReadBatchReport(const std::string& file, std::map<std::string, BatchRecord>* out,
                     std::string* error, std::vector<uint64_t>* unreadable = nullptr);
// "4, 7, 9" or, past `shown` numbers, "4, 7, 9, ... (12 in all)".
std::string NumbersText(const std::vector<uint64_t>& numbers, size_t shown = 10);
// Writes the records (one line each, in the order of their paths) through a
// temporary file and a rename; false with *error.
bool WriteBatchReport(const std::string& file, const std::map<std::string, BatchRecord>& records,
                      std::string* error);

// --passwords FILE: one store a line, its path or its SHA-256 (64 hex
// digits), a tab, and its password (the rest of the line); blank lines and
// lines starting with '#' are passed over; a byte-order mark at the start
// is dropped.
class BatchPasswords {
 public:
  // false with *error when the file cannot be read (not a regular file, more
  // than kMaxListFileBytes) or a line has no tab.
  bool Read(const std::string& file, std::string* error);
  // The password for a store, by its path (as given or absolute) or hash.
  std::optional<std::string> Find(const std::string& path, const std::string& sha256) const;
  size_t size() const { return byKey_.size(); }

 private:
  std::map<std::string, std::string> byKey_;
};
