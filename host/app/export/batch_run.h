// The batch runner of `pstfilter batch`: many stores, each in a child
// process of its own.
//
// Each store is hashed here (its id and the passwords file need the hash),
// then handed to this same executable as `extract --all` (or `list`) in a
// process group of its own, with its password, when it has one, on a pipe
// to --password-stdin: never in argv or the environment.  `jobs` worker
// threads each run one store at a time and wait for it; a child that
// crashes, is killed or passes the timeout fails only its own store.  The
// report gets one line per store as it ends (batch_report.h); a finished
// batch rewrites it in path order.  SIGINT or SIGTERM is passed on once to
// each running child, which stops as extract does (130); its store is
// reported cancelled, and stores not started are reported cancelled too.
// SIGHUP is taken as SIGTERM; a batch killed outright takes its children
// with it (EndWithBatchParent).
#pragma once

#include <cstdint>
#include <optional>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "export/batch_report.h"
#include "base/digests.h"
#include "base/status.h"

// The most shards a batch is cut into (--shard I/N): a million, far beyond
// the machines of a real run (a Slurm array has 1,001 tasks at most unless
// its MaxArraySize is raised), few enough that --report keeps a flag each.
constexpr uint32_t kMaxShardCount = 1000000;

struct BatchOptions {
  bool list = false;
  uint32_t jobs = 0;  // 0: the number of cores
  bool resume = false;
  uint32_t timeout = 0;  // seconds; 0: none
  std::optional<std::string> passwords;
  uint32_t shardIndex = 0, shardCount = 0;  // count 0: not a shard
  std::string root;
  std::vector<std::string> inputs;
  std::optional<std::string> from;
  std::optional<std::string> report;
  bool quiet = false;
  unsigned hashes = kHashSha256;  // --hash (base/digests.h)
  // The caller's: where the batch's lines go (one each, without
  // "pstfilter batch: "); the progress line to draw ("": clear it; null:
  // none); the exit status a child command ends with for a status, which
  // the report's "exit" field gives.
  std::function<void(const std::string& line)> say;
  std::function<void(const std::string& line)> progress;
  std::function<int(const Status& status)> exitCodeOf;
};

// Runs `stores` (sorted, this shard's only) into options.root with the
// passwords read from options.passwords; the status of the batch.
Status RunBatchStores(const BatchOptions& options, const std::vector<std::string>& stores,
                      BatchPasswords passwords);
// batch --report ROOT: merges every shard's report into ROOT/batch.jsonl and
// prints the totals on `out`; the status.  Its lines go to `say`.
Status RunBatchReport(const std::string& root,
                      const std::function<void(const std::string& line)>& say, FILE* out);
// The environment variable that carries the batch's pid to each child.
constexpr char kBatchParentVariable[] = "PSTFILTER_BATCH_PARENT";
// In a child of a batch (kBatchParentVariable set): asks the kernel for
// SIGTERM when the batch ends, however it ends (SIGKILL included), and
// ends at once when the batch has already gone; the variable is removed
// from the environment.  Does nothing outside a batch.
void EndWithBatchParent();
// The cores this process may run on (a scheduler's allocation narrows them).
unsigned UsableCores();
