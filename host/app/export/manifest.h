// DIR/manifest.jsonl of `pstfilter extract --all`: one JSON line per listed
// item, the keys of `pstfilter list --format jsonl` (the listing's message
// status named "message_status"), then
//   "file"    the written file, relative to DIR (null unless written)
//   "status"  "ok", "failed", "cancelled" or "skipped" (a hidden item a
//             mail folder leaves out: extract_all.h, hiddenItems)
//   "error"   why it failed or was cancelled (ok: null, or what of the
//             message could not be carried over into the file)
//   "bytes"   the file's size (null unless written)
//   "sha256"  the file's SHA-256, hexadecimal (null unless written)
//   "md5", "sha1"  the same for MD5 and SHA-1, when --hash asks for them
//   "format"  "eml" for Internet messages (absent for .msg files), "mbox",
//             "maildir"
//   "offset", "length"  mbox: where the item's entry lies in "file" (its
//             From line through the blank line that ends it; "bytes" and
//             "sha256" are the entry's); absent for the other formats
//   "folder_file"  mbox / maildir: a calendar or contact item's folder file
//             (folder_files.h), "a/Calendar.ics", which holds it too; null
//             when it was left out ("error" says why); absent for other items
// Lines are appended as items finish, each with one write, so a manifest
// cut short by an interrupt or a crash holds only true lines.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <string>

#include "base/digests.h"
#include "text/output_format.h"

enum class ManifestStatus { kOk, kFailed, kCancelled, kSkipped };

struct ManifestResult {
  ManifestStatus status = ManifestStatus::kFailed;
  std::string file;    // ok: relative to DIR
  std::string error;   // not ok; ok: the conversion's warnings, if any
  std::string format;  // "msg", "eml"; "" leaves the key out
  uint64_t bytes = 0;
  std::string sha256;
  std::optional<uint64_t> offset;  // mbox: the entry's place in the file
  std::string md5, sha1;           // when asked for
  // A calendar or contact item's folder file ("" writes null: left out);
  // none leaves the key out.
  std::optional<std::string> folderFile;
};

// Puts the digests into the result.
void TakeDigests(Digests digests, ManifestResult* result);

// The listing's part of an item's line (everything before "file").
std::string ManifestRowFields(const ListingRow& row);
// A whole line, '\n' at its end; "md5" and "sha1" when `algorithms` has them.
void AppendManifestLine(const std::string& rowFields, const ManifestResult& result,
                        std::string* out, unsigned algorithms = kHashSha256);

// What --resume needs of an earlier line.
struct ManifestRecord {
  std::string status, file, sha256, md5, sha1;
  std::string error;  // an ok line's warnings (what of the item was not carried over)
  uint64_t bytes = 0;
  std::optional<uint64_t> offset;
  bool folderItem = false;  // the line has "folder_file" (a string or null)
};

// The longest line read: a manifest line holds its folder path (at most
// 1,024 names of 258 characters, each character escaped at most 6 bytes)
// and a few texts of the same bound, about 2 MiB at the very most.
constexpr size_t kMaxManifestLineBytes = size_t{16} << 20;

// What ReadManifestAt met beside the lines it took.
struct ManifestReading {
  uint64_t badLines = 0;    // passed over: not a manifest line, or too long
  std::string firstBad;     // "line N: why" of the first of them
  bool notRegular = false;  // with false: the name is not a regular file
};

// Reads manifest lines by their key (a later line of one key wins), one
// line at a time (base/line_reader.h): only the records are held.  A line
// that is not a JSON object with a numeric key, or is longer than
// kMaxManifestLineBytes, is passed over and counted in *reading; a last
// line without its line end (a run cut short) is passed over silently.  A
// missing file reads as empty.  false with *error when it cannot be read or
// is not a regular file (a folder, a FIFO, a device, a symbolic link:
// reading->notRegular, never opened for reading).
bool ReadManifestAt(int dirFd, const std::string& name,
                    std::unordered_map<uint64_t, ManifestRecord>* out, std::string* error,
                    ManifestReading* reading = nullptr);
// One line's fields (exposed for the tests); false when it does not parse.
bool ParseManifestLine(const std::string& line, uint64_t* key, ManifestRecord* out);
// The top-level string and number values of a one-line JSON object
// (summary.json as batch reads it): a number as its text, a string behind a
// '"'; null, booleans and nested values are left out.  false when the line
// is not one JSON object.  Read with nlohmann/json, as every line here.
bool ParseJsonObjectLine(const std::string& line, std::map<std::string, std::string>* fields);

// The manifest file of a run, in one of two ways.  Replacing: the new
// manifest (holding `first`) takes the place of the old one at once and is
// appended to.  Keeping the earlier lines (--resume of the same store): the
// lines go to a new manifest (a temporary in DIR, renamed onto `name` by
// Close) and are appended to the manifest that is there too, so that
// whatever ends the run, even SIGKILL, `name` stays true: the earlier
// run's lines, then this run's, a later line of one key winning (as
// ReadManifestAt takes them); Close leaves only this run's lines.
class ManifestWriter {
 public:
  ManifestWriter() = default;
  ~ManifestWriter();  // as Close
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;

  // Opens the manifest `name` in dirFd, as said above; false with *error.
  bool Open(int dirFd, const std::string& name, const std::string& first, bool keepEarlier,
            std::string* error);
  // Appends whole lines with one write to each file; safe from several
  // threads.  false once a write failed (*error says why, the first time).
  bool Append(const std::string& lines, std::string* error);
  // Closes it (keeping the earlier lines: puts the new manifest in place of
  // the old); false when a write, the close or the rename failed.
  bool Close(std::string* error);

 private:
  std::mutex mutex_;
  int dirFd_ = -1;
  int fd_ = -1;        // the new manifest
  int appendFd_ = -1;  // the one in place
  std::string name_, temporary_;
  bool failed_ = false;
};
