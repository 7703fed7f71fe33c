// pstfilter batch: its options, its help, and gathering the stores.
//
// The stores (paths, folders walked for *.pst and *.ost, or a list file)
// are taken in the sorted order of their paths, so a shard (position I
// modulo N) and a rerun pick the same stores; the runner
// (export/batch_run.h) then takes each in a child process of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "base/utf.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "export/batch_run.h"

namespace {

namespace fs = std::filesystem;

const char kBatchUsage[] =
    "usage: pstfilter batch [--list | --extract] [--jobs N] [--resume] [--timeout S]\n"
    "                       [--passwords FILE] [--shard I/N] [--hash LIST] [--quiet] -o ROOT\n"
    "                       (STORE | FOLDER)... | --from FILE\n"
    "       pstfilter batch --report ROOT\n";

const char kBatchHelp[] =
    "%s"
    "\n"
    "Runs many stores, each in a child process of its own (this same program as\n"
    "'extract --all' or 'list'): a crash or a hang fails that store only.\n"
    "\n"
    "inputs: store paths; folders, walked for *.pst and *.ost (any case); --from FILE\n"
    "(one path a line, '-' for standard input).  Stores are taken in the sorted\n"
    "order of their paths.  --from FILE and --passwords FILE are regular files of\n"
    "at most 64 MiB (a folder, FIFO or device is a usage error); a byte-order mark\n"
    "at the start is dropped.\n"
    "\n"
    "options:\n"
    "  --extract          each store as 'extract --all' into ROOT/STORE-ID/ (default);\n"
    "                     STORE-ID is the file name made safe, '-', and the first 12\n"
    "                     hex digits of the file's SHA-256\n"
    "  --list             each store's listing as ROOT/STORE-ID/items.jsonl\n"
    "  -o ROOT            the output folder\n"
    "  --jobs N           stores at once (default: the cores it may use); each store\n"
    "                     gets one extraction job, or a share of N when there are\n"
    "                     fewer stores than N\n"
    "  --timeout S        stop a store's child after S seconds (1 to 4294967295);\n"
    "                     the store fails\n"
    "  --passwords FILE   stores' passwords, one a line: the store's path (relative\n"
    "                     to the current folder, or absolute) or SHA-256, a tab, the\n"
    "                     password (a password is never taken from the command\n"
    "                     line); a store whose password is not known is reported\n"
    "                     and skipped\n"
    "  --resume           skip the stores the report says are done with the same\n"
    "                     SHA-256; the others resume through their own manifest\n"
    "  --shard I/N        only the stores at positions I, I+N, I+2N, ... of the\n"
    "                     sorted list (decimal, 0 <= I < N <= 1000000); the report\n"
    "                     is ROOT/batch-I-of-N.jsonl\n"
    "  --report ROOT      merge every shard's report into ROOT/batch.jsonl, count the\n"
    "                     shards with no report and the lines that cannot be read,\n"
    "                     and print the totals\n"
    "  --hash LIST        the digests of each store and (--extract) of each written\n"
    "                     file, from sha256, md5 and sha1, separated by commas\n"
    "                     (default sha256, always taken): \"md5\" and \"sha1\" after\n"
    "                     \"sha256\" in the report, and as 'extract --all --hash'\n"
    "                     in each store's manifest and summary.json\n"
    "  --quiet            no progress line on a terminal\n"
    "\n"
    "ROOT/batch.jsonl gets one JSON line per store as it ends: path, store_id, size,\n"
    "sha256 (then md5, sha1 with --hash), variant, encoding, password (none, known,\n"
    "unknown), items, written, failed, seconds, exit (the store's exit code), error,\n"
    "status (done, failed, skipped, cancelled), max_rss_kb.  A batch locks its\n"
    "report (REPORT.lock, an advisory lock): a second batch into one ROOT is\n"
    "refused while the first runs; shards have reports of their own and run at\n"
    "once.  A store whose file is replaced or changed while its child runs fails.\n"
    "SIGHUP stops the batch as Ctrl-C does; the children end when the batch ends,\n"
    "however it ends.\n"
    "\n"
    "exit codes: 0 every store done, 6 some store not done (failed, skipped or\n"
    "            missing from the shards' reports, or a report line unreadable),\n"
    "            2 usage, 1 the report cannot be written (or another batch writes\n"
    "            it), 130 interrupted\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "pstfilter batch: %s\n%s", ShownText(message).c_str(), kBatchUsage);
  return kExitUsage;
}

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// I/N in decimal, 0 <= I < N <= kMaxShardCount.
bool ParseShard(const std::string& text, uint32_t* index, uint32_t* count) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string first = text.substr(0, slash), second = text.substr(slash + 1);
  uint64_t i = 0, n = 0;
  if (!IsDecimal(first) || !IsDecimal(second) || !ParseNumber(first, kMaxShardCount, &i) ||
      !ParseNumber(second, kMaxShardCount, &n) || n == 0 || i >= n)
    return false;
  *index = static_cast<uint32_t>(i);
  *count = static_cast<uint32_t>(n);
  return true;
}

// Returns -1 to go on, else the exit code.
int ParseBatchOptions(int argc, char** argv, BatchOptions* o) {
  ArgReader args(argc, argv);
  bool mode = false;
  while (args.Next()) {
    if (args.operand()) {
      o->inputs.push_back(args.arg());
      continue;
    }
    const std::string& name = args.name();
    std::string v;
    if (name == "--help" || name == "-h") {
      std::printf(kBatchHelp, kBatchUsage);
      return kExitOk;
    } else if ((name == "--list" || name == "--extract") && args.flag()) {
      if (mode && o->list != (name == "--list"))
        return Usage("--list and --extract exclude each other");
      mode = true;
      o->list = name == "--list";
    } else if (name == "--jobs" || name == "-j") {
      if (!args.Value(&v) || !ParsePositive(v, &o->jobs) || o->jobs > 1024)
        return Usage("--jobs needs a number of stores at once from 1 to 1024");
    } else if (name == "--timeout") {
      if (!args.Value(&v) || !ParsePositive(v, &o->timeout))
        return Usage("--timeout needs a whole number of seconds from 1 to 4294967295");
    } else if (name == "--resume" && args.flag()) {
      o->resume = true;
    } else if ((name == "--quiet" || name == "-q") && args.flag()) {
      o->quiet = true;
    } else if (name == "--passwords") {
      if (!args.Value(&v) || v.empty()) return Usage("--passwords needs a file");
      o->passwords = v;
    } else if (name == "--hash") {
      std::string why;
      if (!args.Value(&v) || !ParseHashList(v, &o->hashes, &why))
        return Usage(why.empty() ? "--hash needs a list such as sha256,md5,sha1" : why);
    } else if (name == "--shard") {
      if (!args.Value(&v) || !ParseShard(v, &o->shardIndex, &o->shardCount))
        return Usage("--shard needs I/N in decimal with 0 <= I < N <= " +
                     std::to_string(kMaxShardCount));
    } else if (name == "-o" || name == "--output") {
      if (!args.Value(&v) || v.empty()) return Usage("-o needs a folder");
      o->root = v;
    } else if (name == "--from") {
      if (!args.Value(&v) || v.empty())
        return Usage("--from needs a file ('-' for standard input)");
      o->from = v;
    } else if (name == "--report") {
      if (!args.Value(&v) || v.empty()) return Usage("--report needs the ROOT folder");
      o->report = v;
    } else if (name == "--password" || name == "-p" || name == "--password-file" ||
               name == "--password-stdin") {
      return Usage("batch takes its stores' passwords from --passwords FILE only");
    } else {
      return Usage("unknown option '" + args.arg() + "'");
    }
  }
  if (o->report) {
    if (!o->inputs.empty() || o->from || !o->root.empty() || mode || o->shardCount != 0)
      return Usage("--report takes only the ROOT folder");
    return -1;
  }
  if (o->root.empty()) return Usage("-o ROOT is needed");
  if (o->inputs.empty() && !o->from) return Usage("no STORE, FOLDER or --from FILE given");
  return -1;
}

// ---- The stores -------------------------------------------------------------

bool HasStoreExtension(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".pst" || ext == ".ost";
}

// Adds a store path, or the stores below a folder.
void AddInput(const std::string& input, std::vector<std::string>* stores) {
  std::error_code ec;
  if (!fs::is_directory(input, ec)) {
    stores->push_back(fs::path(input).lexically_normal().string());
    return;
  }
  fs::recursive_directory_iterator it(input, fs::directory_options::skip_permission_denied, ec),
      end;
  if (ec) {
    std::fprintf(stderr, "pstfilter batch: %s: %s\n", ShownText(input).c_str(),
                 ec.message().c_str());
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      std::fprintf(stderr, "pstfilter batch: %s: %s\n", ShownText(input).c_str(),
                   ec.message().c_str());
      break;
    }
    std::error_code fileEc;
    if (it->is_regular_file(fileEc) && HasStoreExtension(it->path()))
      stores->push_back(it->path().lexically_normal().string());
  }
}

// The sorted, distinct stores of the inputs; false with *error when the
// list file cannot be read.
bool GatherStores(const BatchOptions& o, std::vector<std::string>* stores, std::string* error) {
  for (const std::string& input : o.inputs) AddInput(input, stores);
  if (o.from) {
    std::string text, why;
    if (!ReadInputFile(*o.from, kMaxListFileBytes, &text, &why)) {
      *error = "cannot read the list " +
               (*o.from == "-" ? "on standard input" : ShownText(*o.from)) + ": " + why;
      return false;
    }
    DropByteOrderMark(&text);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line of blanks only names no store.
      if (line.find_first_not_of(" \t\f\v") != std::string::npos) AddInput(line, stores);
    }
  }
  std::sort(stores->begin(), stores->end());
  stores->erase(std::unique(stores->begin(), stores->end()), stores->end());
  return true;
}

}  // namespace

int RunBatch(int argc, char** argv) {
  BatchOptions o;
  if (int code = ParseBatchOptions(argc, argv, &o); code >= 0) return code;
  const auto say = [](const std::string& line) {
    std::fprintf(stderr, "pstfilter batch: %s\n", line.c_str());
  };
  if (o.report) return ExitCodeFor(RunBatchReport(*o.report, say, stdout));

  std::vector<std::string> all, stores;
  std::string error;
  if (!GatherStores(o, &all, &error)) return Usage(error);
  for (size_t i = 0; i < all.size(); ++i)
    if (o.shardCount == 0 || i % o.shardCount == o.shardIndex) stores.push_back(all[i]);
  BatchPasswords passwords;
  if (o.passwords) {
    if (!passwords.Read(*o.passwords, &error)) return Usage(error);
    struct stat st {};
    if (stat(o.passwords->c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      std::fprintf(stderr, "pstfilter batch: warning: %s can be read by others (chmod 600 it)\n",
                   ShownText(*o.passwords).c_str());
  }
  o.say = say;
  if (isatty(STDERR_FILENO))
    o.progress = [](const std::string& line) {
      std::fprintf(stderr, "\r%s\033[K", line.c_str());
      std::fflush(stderr);
    };
  o.exitCodeOf = ExitCodeFor;
  return ExitCodeFor(RunBatchStores(o, stores, std::move(passwords)));
}
