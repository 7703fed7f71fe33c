// What an earlier `extract --all` wrote into DIR, for a run that cannot keep
// it (--resume of a store that is not the earlier run's): the files its
// manifest and summary name are removed, and the folders left empty by
// that, so that the new tree holds only the new store's files.  Nothing the
// earlier run did not write is touched: a name that would leave DIR (a
// component "..", ".", or empty, an absolute path), that passes a symbolic
// link, that is not a regular file, or whose bytes no longer have the hash
// the manifest gave (a file someone replaced), stays; a folder is removed
// only when it is empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct EarlierFile {
  std::string relative;  // below DIR, '/' between the names
  std::string sha256;    // the file's as the earlier run wrote it; "" when it cannot tell (an mbox)
};

// The folder files DIR/summary.json lists (folder_files.h), with their hashes.
std::vector<EarlierFile> EarlierFolderFiles(int rootFd);

// Removes the files and then the folders on their paths that are empty
// (with a Maildir's cur, new and tmp when only they are left); the number
// of files removed.
uint64_t RemoveEarlierFiles(int rootFd, const std::vector<EarlierFile>& files);
