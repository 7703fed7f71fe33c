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
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/batch_report.h"
#include "export/digests.h"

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
  unsigned hashes = kHashSha256;  // --hash (export/digests.h)
};


// Runs `stores` (sorted, this shard's only) into options.root with the
// passwords read from options.passwords; the exit code of the batch.
int RunBatchStores(const BatchOptions& options, const std::vector<std::string>& stores,
                   BatchPasswords passwords);
// batch --report ROOT: merges every shard's report into ROOT/batch.jsonl and
// prints the totals; the exit code.
int RunBatchReport(const std::string& root);
// The cores this process may run on (a scheduler's allocation narrows them).
unsigned UsableCores();
