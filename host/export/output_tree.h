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
#include <string>
#include <vector>

class OutputTreePlan {
 public:
  // `reserved`: names in DIR that no item may take.  `portable`: names
  // also without the characters Windows refuses, and unique without regard
  // to case (file_names.h: NameCaseKey).
  explicit OutputTreePlan(const std::vector<std::string>& reserved = {}, bool portable = false);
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
    std::string name;                         // as made on disk
    std::map<std::string, uint32_t> bySafe;   // child folders by their safe name
  };
  // Takes `name` in the folder; false when it was taken already.
  bool Take(uint32_t folder, const std::string& name);
  bool portable_ = false;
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

// Size and SHA-256 (hexadecimal) of the regular file `name` in the folder
// dirFd, not following a link; false with *error.
bool HashFileAt(int dirFd, const std::string& name, uint64_t* bytes, std::string* sha256,
                std::string* error);
// The same for a path (the store).
bool HashFile(const std::string& path, uint64_t* bytes, std::string* sha256, std::string* error);

// Writes `text` as the file `name` in the folder dirFd through a temporary
// and a rename (a link at `name` is replaced, not followed); false with
// *error.
bool WriteFileAt(int dirFd, const std::string& name, const std::string& text, std::string* error);
