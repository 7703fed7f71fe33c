// The files of `extract --all --format mbox|maildir` (extract_all.cpp runs
// the listing and the workers; this holds what is written where).
//
// mbox: one file per store folder, DIR/<folder path>.mbox, its entries in
// listing order whatever the order the workers finish in.  A worker writes
// each entry (mboxrd.h) as a piece file named by the item's listing index
// in DIR/.pstfilter-spool; the main process appends the pieces in listing
// order to the folder's new file (a temporary beside it) and removes them,
// so the file is the same for every --jobs.  When the run ends the new
// files are renamed over the old ones.  A manifest line gives its entry's
// "offset" and "length" in the file (from the From line through the blank
// line that ends it; "bytes" and "sha256" are those of the entry), so that
// --resume can copy an entry whose bytes still hash the same from the old
// file into the new one.
//
// maildir: DIR/<folder path>/{cur,new,tmp} per store folder, a file per
// message in cur/ (MaildirFileName); a folder path component that is "cur",
// "new" or "tmp" gets a leading '_' so that it never lands in a Maildir's
// own folders.
//
// Calendars and contacts: every listed item, appointments and contacts too,
// is a message of its folder here (as .eml writes it); calendar and contact
// items also go into DIR/<folder path>.ics / .vcf beside the mail folders
// (folder_files.h).
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern const char kSpoolName[];  // ".pstfilter-spool"

// The mbox of a folder whose safe path components are `components` (empty:
// the store's root folder, named after `rootName`): "a/b.mbox".
std::string MboxRelativePath(const std::vector<std::string>& components,
                             const std::string& rootName);
// The components of a folder's Maildir ("cur", "new", "tmp" renamed).
std::vector<std::string> MaildirComponents(const std::vector<std::string>& components);
// "a/b/cur/" (or "cur/" for DIR itself).
std::string MaildirCurPrefix(const std::vector<std::string>& maildir);
// Makes the Maildir's cur, new and tmp below rootFd; false with *error.
bool MakeMaildir(int rootFd, const std::vector<std::string>& maildir, std::string* error);

// Splits "a/b/c" at '/'.
std::vector<std::string> SplitRelative(const std::string& relative);

// --resume of an mbox entry: "SHA256@OFFSET+LENGTH" (one word of a task line).
std::string EarlierEntryWord(const std::string& sha256, uint64_t offset, uint64_t length);
// The entry that word names, read from the mbox at `relative` below rootFd,
// when its bytes still have that hash; false otherwise.
bool ReadEarlierEntry(int rootFd, const std::string& relative, const std::string& word,
                      std::string* entry);

// A worker's piece: the entry of listing item `index` in the spool folder.
bool WritePiece(int spoolFd, size_t index, const std::string& entry, std::string* error);
// The same for a piece of any name (folder_files.h: "<index>.ics").
bool WriteSpoolFile(int spoolFd, const std::string& name, const std::string& bytes,
                    std::string* error);

// Writes a Maildir message as `name` in the open cur folder (temporary and
// rename, dated `mtime` when given); false with *error.
bool WriteMaildirFile(int curFd, const std::string& name, const std::string& bytes,
                      const timespec* mtime, std::string* error);

// The main process's side of the mbox files.
class MboxAssembler {
 public:
  explicit MboxAssembler(int rootFd, int spoolFd) : rootFd_(rootFd), spoolFd_(spoolFd) {}
  ~MboxAssembler();  // files not finished are removed
  MboxAssembler(const MboxAssembler&) = delete;
  MboxAssembler& operator=(const MboxAssembler&) = delete;

  // Appends item `index`'s piece to the new file of `relative` (and removes
  // the piece); *offset is where it begins.  false with *error.
  bool AppendPiece(const std::string& relative, size_t index, uint64_t* offset, std::string* error);
  // The same for bytes at hand.
  bool AppendBytes(const std::string& relative, const std::string& bytes, uint64_t* offset,
                   std::string* error);
  // Renames every new file over its name; false with *error (the first).
  bool Finish(std::string* error);

 private:
  struct NewFile {
    std::vector<std::string> folder;  // components of its folder
    std::string name, temporary;
    uint64_t size = 0;
  };
  // The open new file of `relative` (made on first use); -1 with *error.
  int OpenFor(const std::string& relative, NewFile** file, std::string* error);
  void CloseCurrent();
  int rootFd_, spoolFd_;
  std::map<std::string, NewFile> files_;
  std::string current_;
  int currentFd_ = -1;
};
