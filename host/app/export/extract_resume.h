// --resume of extract --all: what the earlier run in DIR left that this one
// keeps: its manifest's ok lines (the files checked by their hash as the
// items come again), the items whose worker died, and whether the store is
// the one that run extracted.
#pragma once

#include <optional>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/digests.h"
#include "base/status.h"
#include "export/extract_all.h"
#include "export/manifest.h"

extern const char kManifestName[];  // "manifest.jsonl"
// The error of an item whose worker died while it extracted it; --resume
// passes such an item over unless --retry-failed.
extern const char kWorkerDiedNote[];

struct EarlierRun {
  // The earlier lines that said ok, by key; an item whose file still has
  // that hash is kept (the worker checks).
  std::unordered_map<uint64_t, ManifestRecord> earlier;
  // The items whose worker died in the earlier run, by key, with that
  // line's error: failed again without a worker trying them.
  std::unordered_map<uint64_t, std::string> diedBefore;
};

// The store's hash, taken first of all on --resume.
struct StoreHashing {
  uint64_t* bytes;
  Digests* digests;
  std::string* error;
  bool* hashed;
};

// Reads DIR's earlier manifest into *out and hashes the store; when the
// store is not the earlier run's, the files of that run are removed and
// *out is emptied.  `lock` is DIR's lock file (it holds the store's
// SHA-256); `stop` answers whether the run was stopped.  Returns nothing
// when the run goes on, else its status; messages go through o.access.report.
std::optional<Status> ReadEarlierRun(const ExtractAllOptions& o, int rootFd, int lock,
                                     bool (*stop)(), const StoreHashing& hash, EarlierRun* out);
