// The folder tree that `pstfilter extract --all` writes below DIR.
//
// OutputTreePlan turns each listed item's folder path and name into a
// relative path of safe names (file_names.h), decided in listing order so
// that the same store always gives the same names: folders whose safe names
// are equal are one folder; a file (or folder) whose name is taken in its
// folder gets " (2)", " (3)".  The names DIR itself keeps for the run's own
// files (manifest.jsonl, summary.json) are never given to an item.
//
// The folders are then opened from DIR's descriptor one level at a time
// with O_NOFOLLOW | O_DIRECTORY, so a symbolic link placed anywhere in the
// tree is never followed out of it; files are made with openat and renamed
// within their folder (OutputFile::OpenAt).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/digests.h"

class OutputTreePlan {
 public:
  // `reserved`: names in DIR that no item may take.  `portable`: names
  // also without the characters Windows refuses, and unique without regard
  // to case (file_names.h: NameCaseKey).
  explicit OutputTreePlan(const std::vector<std::string>& reserved = {}, bool portable = false);
  // Mail folder trees: a folder named N in its parent also takes the names
  // N + each suffix there (mbox: ".mbox", and ".ics", ".vcf" for its
  // folder files), so that no other folder or file of the parent gets
  // one; a folder whose name or a sibling name is taken is numbered
  // whole ("X.ics" beside "X" becomes "X.ics (2)").  `prefixed`: safe
  // names a folder may not have as they are (a Maildir's "cur", "new",
  // "tmp"), given a leading '_' before they are made unique.  Set before
  // the first Folder().
  void SetFolderRules(std::vector<std::string> siblingSuffixes, std::vector<std::string> prefixed);
  // Takes `name` in the folder, as a folder's sibling names are taken
  // (the root folder's mbox beside the top folders); false when it was
  // taken already.
  bool Reserve(uint32_t folder, const std::string& name) { return Take(folder, name); }
  // The folder of a listed path (its first component, the store's name, is
  // dropped); 0 is DIR itself.
  uint32_t Folder(const std::vector<std::string>& listedPath);
  // The file name for a listed name in the folder, unique there.
  std::string FileName(uint32_t folder, const std::string& listedName);
  // The folder's safe names below DIR, outermost first.
  std::vector<std::string> Components(uint32_t folder) const;
  // "a/b/name.msg" (or "name.msg" in DIR).
  std::string RelativePath(uint32_t folder, const std::string& file) const;

 private:
  struct Node {
    uint32_t parent = 0;
    std::string name;                        // as made on disk
    std::map<std::string, uint32_t> bySafe;  // child folders by their safe name
  };
  // Takes `name` in the folder; false when it was taken already.
  bool Take(uint32_t folder, const std::string& name);
  bool Taken(uint32_t folder, const std::string& name) const;
  // Whether the set holds `key` (a name as kept: case-folded with portable
  // names) in the folder.
  bool Holds(uint32_t folder, const std::string& key) const;
  // A folder's name and its sibling names, all or none.
  bool TakeFolderName(uint32_t folder, const std::string& name);
  std::vector<std::string> siblingSuffixes_, prefixed_;
  bool portable_ = false;
  // The first n from which `make(n)` is worth trying for the name that
  // make(1) gives (kind 'f' a file, 'd' a folder): every name below it was
  // taken when it was last asked for.  Names are never given back, so
  // starting there gives the names that trying n = 1, 2, 3... would, in
  // time linear in the names given.
  template <typename Make, typename TakeName>
  std::string TakeNumbered(uint32_t folder, char kind, int first, const Make& make,
                           const TakeName& take);
  // The next n to try, by folder, kind and first name; only names that
  // came more than once are here.
  std::unordered_map<std::string, int> nextNumber_;
  std::vector<Node> nodes_;
  // The names given, of every folder, in one open-addressed set: a store
  // of a million messages has a million names, so each costs only its
  // bytes in the pool (folder, length, bytes) and a slot of 4 bytes (the
  // entry's place + 1; 0 is empty), the table at most half full.  The pool
  // is kept in chunks of 64 KiB that never move (a growing string would
  // hold its old and new copies at once).
  static constexpr size_t kChunkBytes = 1 << 16;
  const char* Entry(uint32_t slot) const;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunkUsed_ = kChunkBytes;  // bytes used in the last chunk
  std::vector<uint32_t> slots_;
  size_t used_ = 0;
};

// Opens the folder `components` below the open folder rootFd, making the
// missing levels when `make` (0777 less the umask); every level is opened
// with O_NOFOLLOW.  The descriptor, or -1 with *error (a symbolic link or
// a file where a folder should be is named so).
int OpenFolderBelow(int rootFd, const std::vector<std::string>& components, bool make,
                    std::string* error);

// Size and digests (base/digests.h: SHA-256 and the other `algorithms`)
// of the regular file `name` in the folder dirFd, not following a link;
// false with *error.
bool HashFileAt(int dirFd, const std::string& name, unsigned algorithms, uint64_t* bytes,
                Digests* digests, std::string* error);
// The whole regular file `name` in the folder dirFd, not following a link;
// false with *error.
bool ReadFileAt(int dirFd, const std::string& name, std::string* out, std::string* error);
// HashFileAt for a path (the store); `stop` (when given) is asked between
// reads of 1 MiB and ends the hash ("interrupted") when it answers true.
bool HashFile(const std::string& path, unsigned algorithms, uint64_t* bytes, Digests* digests,
              std::string* error, bool (*stop)() = nullptr);

// Writes `text` as the file `name` in the folder dirFd through a temporary
// and a rename (a link at `name` is replaced, not followed); false with
// *error.
bool WriteFileAt(int dirFd, const std::string& name, const std::string& text, std::string* error);

// The names of files to write into the folder at `path` from listed names,
// in order: safe names (file_names.h) ending in `extension` (".msg",
// ".eml"), " (n)" added past each other and past the entries already in
// the folder, so that `extract --item` into a folder never replaces a file
// (`portable`: as OutputTreePlan's).
std::vector<std::string> NameFilesInFolder(const std::string& path,
                                           const std::vector<std::string>& listedNames,
                                           const std::string& extension, bool portable);
// The same for files that may take any of `extensions` (--format auto: the
// names end in the first, and an entry in any of them takes its stem), so
// that no file of the folder has a name's stem with one of them.
std::vector<std::string> NameFilesInFolder(const std::string& path,
                                           const std::vector<std::string>& listedNames,
                                           const std::vector<std::string>& extensions,
                                           bool portable);

// Where `extract --item/--key` writes, checked before any work: one file
// (-o FILE, one item asked, FILE neither a folder nor ending in '/'; see
// CheckOutputTarget) or the folder *folder (-o, else "."; made when
// missing, see PrepareOutputFolder).  false with *error.
bool PrepareExtractOutput(const std::optional<std::string>& output, size_t itemsAsked, bool* single,
                          std::string* folder, std::string* error);

// Before any work: the folder at `path` is made when missing and must be
// one that files can be created in; false with *error saying which and why.
bool PrepareOutputFolder(const std::string& path, std::string* error);

// The name of the lock file that `extract --all` holds in DIR.
extern const char kOutputLockName[];
// Takes the advisory lock (flock) on DIR/.pstfilter-lock, made when
// missing, so that a second `extract --all` into the same folder is
// refused rather than mixing two runs' files.  The lock's descriptor (kept
// open for the run; worker processes share it), or -1 with *error.
int LockOutputFolder(int rootFd, std::string* error);

// The lock file also says which store the folder's files came from: the
// SHA-256 of the store of the run that wrote them, "" when no run has
// told (a run under way whose store is not hashed yet).
std::string ReadFolderStoreSha(int lockFd);
// Replaces what the lock file says ("" to clear it); false when it fails.
bool WriteFolderStoreSha(int lockFd, const std::string& sha256);

// Whether `name` is one of the temporaries `extract --all` makes
// (".pstfilter-PID-N", ".pstfilter-manifest-PID-N").
bool IsOwnTemporaryName(const char* name);
// Removes the regular files below rootFd whose names are such temporaries
// (left by a run that was killed), never following a symbolic link; the
// number removed.
uint64_t RemoveOwnTemporaries(int rootFd);
