// The full-text index of one or more stores (SQLite FTS5), kept in a cache
// folder under each store's hash, so a second view or search opens at once.
// Built by `pstfilter index` and on a view's first search.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/store_open.h"
#include "base/status.h"

struct IndexedStore {
  std::string path;     // as given
  std::string sha256;   // the store's hash: its name in the index
  uint64_t items = 0;
  bool fresh = false;   // AddStore: indexed by this call (false: it was there)
};

struct SearchHit {
  std::string storeSha256;
  uint64_t number = 0;  // the listing's item number
  uint64_t key = 0;     // the listing's key
  std::string folder, subject, from, to;
  int64_t date = 0;     // Unix seconds, 0 when none
  uint64_t size = 0;
  bool hasAttachment = false;
  std::string snippet;  // matching words between U+0001 and U+0002 (the page escapes, then marks)
};

struct SearchQuery {
  std::string text;     // words, "phrases", from: to: subject: has:attachment before: after: folder:
  uint32_t offset = 0, limit = 50;
};

struct SearchResult {
  std::vector<SearchHit> hits;
  uint64_t total = 0;   // every match, beyond the page
};

class SearchIndex {
 public:
  virtual ~SearchIndex() = default;
  // `store` indexed unless its hash is there already; progress(done, listed)
  // as items are read (false stops), called on the calling thread.  A store
  // that does not open fails as OpenStoreForCommand does (its lines through
  // store.report, a usage error's message in the status) and leaves nothing;
  // kInterrupted when progress stopped it (what was read is searched, and
  // the next AddStore reads the store again whole); kFailed with a message
  // when the index cannot be written.  Safe beside Search on other threads.
  virtual Status AddStore(const StoreAccess& store,
                          const std::function<bool(uint64_t, uint64_t)>& progress,
                          IndexedStore* added) = 0;
  virtual std::vector<IndexedStore> Stores() const = 0;
  // A usage status with a message for a query that cannot be read.
  virtual Status Search(const SearchQuery& query, SearchResult* result) const = 0;
};

// The index at `path` (a file; made when missing, with its folder).  The
// default path, for the given stores: DefaultIndexPath.  AddStore reads a
// store's messages with `jobs` threads (0: the number of cores, at most 4).
Status OpenSearchIndex(const std::string& path, std::unique_ptr<SearchIndex>* index,
                       uint32_t jobs = 0);
// The SHA-256 of the store file at `path` (lower-case hex); false with
// *error.  What DefaultIndexPath takes.
bool StoreSha256(const std::string& path, std::string* sha256, std::string* error);
// $XDG_CACHE_HOME/pstfilter/index/<sha256 of the stores' hashes>.sqlite
// ($HOME/.cache without it): the hashes sorted, duplicates dropped, one a
// line, so the same set of stores names the same file in any order.
std::string DefaultIndexPath(const std::vector<std::string>& storeSha256s);
