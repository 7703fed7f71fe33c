// The calendar and contact files beside the mail folders of `extract --all
// --format mbox|maildir` (and beside the folders of --format auto): a store folder that holds calendar items
// (appointments, meeting messages, tasks) also gets DIR/<folder path>.ics,
// one VCALENDAR of them all (ical/calendar_merge.h), and one that holds
// contacts or distribution lists DIR/<folder path>.vcf, all its cards; in
// listing order, whatever the order the workers finish in.  <folder path>
// is the folder's mbox without ".mbox", or its Maildir's path (DIR/a/b/ ->
// DIR/a/b.ics), or for auto its folder's path; the items stay messages (or
// files) of their folder as well.  The names beside a folder are taken with
// it (OutputTreePlan::SetFolderRules), so none is another folder's or
// item's.
//
// A worker converts the item (it holds the message; auto: the item's .ics /
// .vcf file as written, or as kept by --resume) and appends its text to
// its own piece file in DIR/.pstfilter-spool (FolderPieceWriter: one file
// a worker, not one an item, which made a run of small items five times
// slower on ext4), reporting where it lies; the main process notes each
// piece of an item whose manifest line says ok (FolderFiles::Add) and,
// when the run ends, writes each file from its pieces in listing order
// through a temporary and a rename.  summary.json lists the files ("folder_files": file, items,
// bytes and digests), and each item's manifest line names its file
// ("folder_file", null for an item left out, with the reason in "error").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/digests.h"

// "a/b" for a folder whose file or Maildir is at `components` ("a", "b");
// the store's root folder (no components) is named after `rootName` as its
// mbox is.
std::string FolderFileBase(const std::vector<std::string>& components, const std::string& rootName);

// Where a piece lies: `length` bytes at `offset` of the spool file `file`.
struct FolderPiece {
  std::string file;
  uint64_t offset = 0, length = 0;
};

// A worker's pieces, appended to "<its pid>.folder" in the spool folder.
class FolderPieceWriter {
 public:
  explicit FolderPieceWriter(int spoolFd) : spoolFd_(spoolFd) {}
  ~FolderPieceWriter();
  FolderPieceWriter(const FolderPieceWriter&) = delete;
  FolderPieceWriter& operator=(const FolderPieceWriter&) = delete;
  // Appends an item's text of `extension` (a calendar only when
  // CalendarMerger takes it); false with *error.
  bool Write(const std::string& extension, const std::string& text, FolderPiece* at,
             std::string* error);

 private:
  int spoolFd_, fd_ = -1;
  std::string name_;
  uint64_t size_ = 0;
};

// Whether the summary.json in DIR was written by a run that made folder
// files (it has "folder_files") and whose every ok line tells a calendar
// or contact item (no "folder_items_known": false, which a run writes when
// it kept lines of an earlier run that did not tell): --resume then knows
// which items were calendar and contact items from their manifest lines.
bool EarlierRunMadeFolderFiles(int rootFd);

struct FolderFileRecord {
  std::string file;  // relative to DIR
  uint64_t items = 0, bytes = 0;
  Digests digests;
};

class FolderFiles {
 public:
  FolderFiles(int rootFd, int spoolFd, unsigned hashes)
      : rootFd_(rootFd), spoolFd_(spoolFd), hashes_(hashes) {}
  ~FolderFiles();
  FolderFiles(const FolderFiles&) = delete;
  FolderFiles& operator=(const FolderFiles&) = delete;
  // Item `index`, whose piece of `extension` (".ics" or ".vcf") lies at
  // `piece`, goes into base + extension; returns that path.
  std::string Add(const std::string& base, const std::string& extension, size_t index,
                  const FolderPiece& piece);
  // Writes every file, in path order into *records.  A piece that cannot
  // be read or joined is left out with a line in *warnings; false with
  // *error (the first) when a file cannot be written.
  bool Finish(std::vector<FolderFileRecord>* records, std::vector<std::string>* warnings,
              std::string* error);

 private:
  using Pieces = std::vector<std::pair<size_t, FolderPiece>>;  // by listing index
  bool WriteOne(const std::string& relative, Pieces& pieces, FolderFileRecord* record,
                std::vector<std::string>* warnings, std::string* error);
  // The piece's bytes; false when its file cannot be read.
  bool ReadPiece(const FolderPiece& piece, std::string* out);
  int rootFd_, spoolFd_;
  unsigned hashes_;
  std::map<std::string, Pieces> files_;  // relative path -> its pieces
  std::map<std::string, int> open_;      // spool files read so far
};

// summary.json's "folder_files" value: [{"file", "items", "bytes",
// "sha256" (and "md5", "sha1" when `hashes` has them)}, ...].
std::string FolderFilesJson(const std::vector<FolderFileRecord>& records, unsigned hashes);
