// pstfilter index: stores into the full-text index; pstfilter search: a
// query over it.  The work is search/search_index.h's.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "export/progress_bar.h"
#include "export/stop_signals.h"
#include "search/search_index.h"
#include "text/output_format.h"

namespace {

const char kIndexUsage[] =
    "usage: pstfilter index [--index PATH] [--jobs N] [--quiet] [options] STORE...\n";

const char kIndexHelp[] =
    "usage: pstfilter index [--index PATH] [--jobs N] [--quiet] [options] STORE...\n"
    "\n"
    "Builds the full-text index of the stores (SQLite FTS5) that 'pstfilter search'\n"
    "and 'pstfilter view' read: the subject, sender and recipients (names and\n"
    "addresses), the body (plain text; an HTML or RTF body as its text), the\n"
    "attachments' names, the folder, the date, the size and whether the item has\n"
    "attachments, of every listed item.  A store is known by its SHA-256: one\n"
    "indexed before is not read again, a changed one is read anew.  Several stores\n"
    "go into one index, to be searched together.\n"
    "\n"
    "options:\n"
    "  --index PATH           the index file (made when missing); default: the\n"
    "                         cache folder's file for these stores,\n"
    "                         $XDG_CACHE_HOME/pstfilter/index/HASH.sqlite\n"
    "                         (~/.cache without XDG_CACHE_HOME)\n"
    "  --jobs N               read the messages with N threads (default: the number\n"
    "                         of cores, at most 4)\n"
    "  --quiet                no progress line on stderr\n"
    "%s"
    "  -v, --verbose          the filter's status code with an error\n"
    "  --help                 this text\n"
    "\n"
    "Each field is bounded (a body's text at 512 KiB), so no item can make the\n"
    "index grow beyond that.  The index is made readable by its owner alone.\n"
    "\n"
    "exit codes: 0 indexed, 1 the index cannot be written, 2 usage, 3 not a store\n"
    "            or unreadable, 4 password refused, 130 interrupted (what was\n"
    "            read stays, and the next run reads that store again); with\n"
    "            several stores the last failure's\n";

const CommandSyntax kIndexSyntax = {"index", kIndexUsage, kIndexHelp, true};

const char kSearchUsage[] =
    "usage: pstfilter search (--index PATH | --store STORE...) [--format F]\n"
    "                        [--limit N] [--offset N] QUERY...\n";

const char kSearchHelp[] =
    "usage: pstfilter search (--index PATH | --store STORE...) [--format F]\n"
    "                        [--limit N] [--offset N] QUERY...\n"
    "\n"
    "Searches the index 'pstfilter index' built; the hits newest first.\n"
    "\n"
    "query (terms joined by AND; case and accents do not count):\n"
    "  word                   the word in the subject, sender, recipients, body or\n"
    "                         attachment names\n"
    "  \"two words\"            the words one after the other\n"
    "  from:W  to:W  subject:W  folder:W\n"
    "                         the word (or \"phrase\") in that field: to: any\n"
    "                         recipient, folder: a word of the folder's path\n"
    "  has:attachment         items with attachments\n"
    "  before:YYYY-MM-DD      dated before that day (UTC)\n"
    "  after:YYYY-MM-DD       dated that day or later\n"
    "Everything typed is a word to look for: OR, NEAR, *, - and quotes are no\n"
    "operators.  A query has at most 4096 bytes and 64 terms.\n"
    "\n"
    "options:\n"
    "  --index PATH           the index file\n"
    "  --store STORE          the index 'pstfilter index STORE...' made by default\n"
    "                         for these stores (repeat for each)\n"
    "  --format F             table or jsonl (default: table on a terminal, jsonl\n"
    "                         otherwise); jsonl: one object a hit with store\n"
    "                         (its SHA-256), item, key, folder, subject, from, to,\n"
    "                         date, size, attachment and snippet, whose matching\n"
    "                         words stand between U+0001 and U+0002\n"
    "  --limit N              at most N hits (default 50, at most 1000)\n"
    "  --offset N             skip the first N hits\n"
    "  --help                 this text\n"
    "\n"
    "The number of hits goes to stderr (\"N hits\").\n"
    "\n"
    "exit codes: 0 searched (with or without hits), 1 the index cannot be read,\n"
    "            2 usage (a query that cannot be read says why)\n";

int SearchUsageError(const std::string& message) {
  std::fprintf(stderr, "pstfilter search: %s\n%s", ShownText(message).c_str(), kSearchUsage);
  return kExitUsage;
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The cache folder's index of the stores; false, said, when one cannot be read.
bool DefaultIndexOf(const std::vector<std::string>& stores, std::string* path) {
  std::vector<std::string> hashes;
  for (const std::string& store : stores) {
    std::string sha, error;
    if (!StoreSha256(store, &sha, &error)) {
      SayLine(ShownText(error));
      return false;
    }
    hashes.push_back(sha);
  }
  *path = DefaultIndexPath(hashes);
  return true;
}

double TicksOfUnix(int64_t seconds) { return (static_cast<double>(seconds) + 11644473600.0) * 1e7; }

void PrintJsonHit(const SearchHit& h) {
  std::string line = "{\"store\":";
  AppendJsonString(h.storeSha256, &line);
  line += ",\"item\":" + std::to_string(h.number) + ",\"key\":" + std::to_string(h.key);
  const std::pair<const char*, const std::string*> texts[] = {
      {"folder", &h.folder}, {"subject", &h.subject}, {"from", &h.from}, {"to", &h.to}};
  for (const auto& [name, text] : texts) {
    line += std::string(",\"") + name + "\":";
    AppendJsonString(*text, &line);
  }
  line += ",\"date\":";
  std::string iso;
  if (h.date != 0 && AppendIsoTime(TicksOfUnix(h.date), &iso))
    AppendJsonString(iso, &line);
  else
    line += "null";
  line += ",\"size\":" + std::to_string(h.size);
  line += std::string(",\"attachment\":") + (h.hasAttachment ? "true" : "false");
  line += ",\"snippet\":";
  AppendJsonString(h.snippet, &line);
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void PrintTableHit(const SearchHit& h, size_t width) {
  std::string date;
  if (h.date == 0 || !AppendIsoTime(TicksOfUnix(h.date), &date)) date = "";
  date = date.substr(0, 16);
  if (date.size() > 10) date[10] = ' ';
  const size_t rest = width > 16 + 24 + 10 ? width - 16 - 24 - 4 : 20;
  std::string line = FitToWidth(date, 16) + "  " + FitToWidth(ShownText(h.from), 24) + "  " +
                     FitToWidth(ShownText(h.subject), rest * 2 / 3) + "  " +
                     FitToWidthKeepingEnd(ShownText(h.folder), rest - rest * 2 / 3);
  std::string snippet;
  for (char c : h.snippet) snippet += c == '\x01' ? '[' : c == '\x02' ? ']' : c == '\n' ? ' ' : c;
  if (!snippet.empty()) line += "\n    " + FitToWidth(ShownText(snippet), width > 8 ? width - 4 : 4);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int RunIndex(int argc, char** argv) {
  StoreAccess access;
  std::string indexPath;
  uint32_t jobs = 0;
  bool quiet = false;
  const int parsed = ParseCommandLine(
      argc, argv, kIndexSyntax, &access, [&](ArgReader* args, std::string* message) {
        const std::string& name = args->name();
        std::string v;
        if (name == "--index") {
          if (!args->Value(&indexPath) || indexPath.empty()) {
            *message = "--index needs a path";
            return OptionTaken::kBad;
          }
        } else if (name == "--jobs" || name == "-j") {
          if (!args->Value(&v) || !ParsePositive(v, &jobs) || jobs > 64) {
            *message = "--jobs needs a number of threads from 1 to 64";
            return OptionTaken::kBad;
          }
        } else if ((name == "--quiet" || name == "-q") && args->flag()) {
          quiet = true;
        } else {
          return OptionTaken::kNo;
        }
        return OptionTaken::kYes;
      });
  if (parsed >= 0) return parsed;
  if (indexPath.empty() && !DefaultIndexOf(access.stores, &indexPath)) return kExitNotStore;
  std::unique_ptr<SearchIndex> index;
  if (Status status = OpenSearchIndex(indexPath, &index, jobs); !status.ok()) {
    SayLine(ShownText(status.message));
    return ExitCodeFor(status);
  }
  CatchStopSignals();
  int code = kExitOk;
  for (const std::string& store : access.stores) {
    StoreAccess one = access;
    one.store = store;
    const uint64_t storeBytes = FileSize(store);
    ProgressBar bar(!quiet && isatty(STDERR_FILENO), 0, stderr);
    IndexedStore added;
    Status status = index->AddStore(
        one,
        [&](uint64_t done, uint64_t listed) {
          bar.SetTotal(listed, true);
          bar.Update(done, listed == 0 ? 0 : storeBytes / listed * done);
          return StopSignal() == 0;
        },
        &added);
    bar.Clear();
    if (StopSignal() != 0) {
      SayLine(ShownText(store) + ": interrupted; run again to index it");
      return StopExitCode();
    }
    if (!status.ok()) {
      if (!status.message.empty()) SayLine(ShownText(status.message));
      code = ExitCodeFor(status);
      continue;
    }
    if (!quiet)
      std::fprintf(stderr, "pstfilter: %s: %llu items %s\n", ShownText(store).c_str(),
                   static_cast<unsigned long long>(added.items),
                   added.fresh ? "indexed" : "already in the index");
  }
  if (!quiet) std::fprintf(stderr, "pstfilter: index %s\n", ShownText(indexPath).c_str());
  return code;
}

int RunSearch(int argc, char** argv) {
  std::string indexPath;
  std::vector<std::string> stores;
  std::string query;
  std::optional<OutputFormat> format;
  SearchQuery q;
  ArgReader args(argc, argv);
  while (args.Next()) {
    if (args.operand()) {
      query += (query.empty() ? "" : " ") + args.arg();
      continue;
    }
    const std::string& name = args.name();
    std::string v;
    uint32_t n = 0;
    if (name == "--help" || name == "-h") {
      std::fputs(kSearchHelp, stdout);
      return kExitOk;
    } else if (name == "--index") {
      if (!args.Value(&indexPath) || indexPath.empty())
        return SearchUsageError("--index needs a path");
    } else if (name == "--store") {
      if (!args.Value(&v) || v.empty()) return SearchUsageError("--store needs a store");
      stores.push_back(v);
    } else if (name == "--format") {
      if (!args.Value(&v) || (v != "table" && v != "jsonl"))
        return SearchUsageError("--format needs table or jsonl");
      format = v == "table" ? OutputFormat::Table : OutputFormat::Jsonl;
    } else if (name == "--limit") {
      if (!args.Value(&v) || !ParsePositive(v, &n) || n > 1000)
        return SearchUsageError("--limit needs a number of hits from 1 to 1000");
      q.limit = n;
    } else if (name == "--offset") {
      uint64_t offset = 0;
      if (!args.Value(&v) || !ParseNumber(v, UINT32_MAX, &offset))
        return SearchUsageError("--offset needs a number of hits");
      q.offset = static_cast<uint32_t>(offset);
    } else {
      return SearchUsageError("unknown option '" + args.arg() + "'");
    }
  }
  if (indexPath.empty() == stores.empty())
    return SearchUsageError("give the index with --index PATH or its stores with --store");
  if (query.empty()) return SearchUsageError("no QUERY given");
  if (indexPath.empty() && !DefaultIndexOf(stores, &indexPath)) return kExitNotStore;
  struct stat st {};
  if (stat(indexPath.c_str(), &st) != 0) {
    SayLine("no index at " + ShownText(indexPath) + "; make it with 'pstfilter index'");
    return kExitFailure;
  }
  std::unique_ptr<SearchIndex> index;
  if (Status status = OpenSearchIndex(indexPath, &index); !status.ok()) {
    SayLine(ShownText(status.message));
    return ExitCodeFor(status);
  }
  q.text = query;
  SearchResult result;
  if (Status status = index->Search(q, &result); !status.ok()) {
    if (status == StatusCode::kUsage) return SearchUsageError(status.message);
    SayLine(ShownText(status.message));
    return ExitCodeFor(status);
  }
  const bool table = format ? *format == OutputFormat::Table : isatty(STDOUT_FILENO) != 0;
  const char* columns = std::getenv("COLUMNS");
  const size_t width = columns != nullptr && std::atoi(columns) > 40 ? std::atoi(columns) : 100;
  for (const SearchHit& h : result.hits) table ? PrintTableHit(h, width) : PrintJsonHit(h);
  std::fprintf(stderr, "%llu hit%s\n", static_cast<unsigned long long>(result.total),
               result.total == 1 ? "" : "s");
  return kExitOk;
}
