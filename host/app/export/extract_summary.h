// DIR/summary.json of extract --all: the store and its hash, the counts,
// the folder files; written once the run has ended (extract_all.cpp), read
// back by the next --resume for the store it came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/digests.h"
#include "export/folder_files.h"

extern const char kSummaryName[];  // "summary.json"

struct ExtractCounts {
  uint64_t listed = 0, written = 0, kept = 0, failed = 0, cancelled = 0, skipped = 0;
};

struct RunSummary {
  std::string store;  // as given: made absolute
  bool storeHashed = false;
  uint64_t storeBytes = 0;
  Digests storeDigests;
  unsigned hashes = 0;  // --hash
  ExtractCounts counts;
  bool folderTree = false;  // mbox, maildir, auto: "skipped" and "empty_folders"
  uint64_t emptyFolders = 0;
  bool interrupted = false;
  uint32_t jobs = 0;
  double seconds = 0;
  // Folder files: the files made; null without folder files.
  const std::vector<FolderFileRecord>* folderFiles = nullptr;
  bool folderItemsUnknown = false;  // "folder_items_known": false
};

// "N listed, N written, N kept from before, N failed, N cancelled, S s".
std::string CountsText(const ExtractCounts& counts, double seconds, bool interrupted);
// summary.json's one line, with its line end.
std::string SummaryJson(const RunSummary& summary);
// The store_sha256 of DIR/summary.json ("" when there is none).
std::string EarlierStoreSha256(int rootFd);
