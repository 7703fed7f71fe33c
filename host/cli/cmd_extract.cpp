// pstfilter extract: writes listed messages as Outlook message files
// (--all: see cmd_extract_all.cpp).
//
// The whole store is listed first, as `pstfilter list` lists it, so that
// item numbers mean what the listing showed and each file can be named
// from its item's listed name; then each asked item goes to VwDoSpecial
// with a message file target of the compound-file service.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "export/extract_all.h"
#include "export/extract_item.h"
#include "cli/command_line.h"
#include "export/file_names.h"
#include "mime/eml_file_service.h"
#include "storage/message_file_service.h"
#include "text/output_format.h"
#include "session/session.h"

namespace {

const char kExtractUsage[] =
    "usage: pstfilter extract [--item N]... [--key K]... [-o PATH] [options] STORE\n"
    "       pstfilter extract --all -o DIR [--jobs N] [--resume] [--no-store-hash] [--quiet]\n"
    "                 [options] STORE\n";

const char kExtractHelp[] =
    "usage: pstfilter extract [--item N]... [--key K]... [-o PATH] [options] STORE\n"
    "       pstfilter extract --all -o DIR [--jobs N] [--resume] [--no-store-hash] [--quiet]\n"
    "                 [options] STORE\n"
    "\n"
    "Writes messages of a PST/OST store as Outlook message files (.msg), or as\n"
    "Internet messages (.eml, RFC 5322 / MIME), through the filter library's\n"
    "extraction.\n"
    "\n"
    "options:\n"
    "  --item N               the item numbered N in 'pstfilter list' (may be repeated)\n"
    "  --key K                the item whose key is K, decimal or 0x hexadecimal, as\n"
    "                         'pstfilter list' shows it (may be repeated)\n"
    "  -o, --output PATH      one item: the file to write (or a folder to write it\n"
    "                         in, when PATH is one or ends in '/'); several: the\n"
    "                         folder to write them in, made when missing.  Default:\n"
    "                         the current folder.  Files in a folder are named after\n"
    "                         the items' listed names, \" (2)\" added when one name\n"
    "                         comes again\n"
    "  --all                  every listed item, as DIR/FOLDER/.../NAME.msg (the\n"
    "                         folder path below the store's name; names made safe,\n"
    "                         \" (2)\" added when one comes again in a folder, in\n"
    "                         listing order); each file dated by its message's\n"
    "                         delivery time (else submit, else modification time).\n"
    "                         DIR/manifest.jsonl gets one JSON line per item as it\n"
    "                         finishes: the keys of 'pstfilter list --format jsonl'\n"
    "                         (its status as \"message_status\"), then \"file\" (under\n"
    "                         DIR), \"status\" (ok, failed, cancelled), \"error\",\n"
    "                         \"bytes\" and \"sha256\"; DIR/summary.json the counts and\n"
    "                         the store's path, size and SHA-256.  Nothing is written\n"
    "                         outside DIR: a symbolic link in it is never followed\n"
    "  --jobs N               --all: extract with N workers, each with its own filter\n"
    "                         instance (default: the number of cores, at most 8);\n"
    "                         the files are the same for every N\n"
    "  --resume               --all: keep the items that DIR/manifest.jsonl says were\n"
    "                         written and whose file still has that SHA-256\n"
    "  --no-store-hash        --all: leave the store's size and SHA-256 out of\n"
    "                         summary.json (null); the hash reads the whole store\n"
    "                         beside the extraction\n"
    "  --quiet                --all: no progress bar on a terminal\n"
    "  --known-named-only     message files carry only the well-known named\n"
    "                         properties (and \"Keywords\"), numbered as older hosts\n"
    "                         expect, instead of every named property of the store\n"
    "  --format F             msg (the default): Outlook message files; eml:\n"
    "                         Internet messages (RFC 5322 / MIME, names ending in\n"
    "                         .eml), converted in memory from what the filter\n"
    "                         writes: headers, bodies (text, HTML, the HTML kept\n"
    "                         in RTF), recipients, attachments, attached messages\n"
    "                         to any depth, S/MIME content unchanged.  --all: the\n"
    "                         manifest gets \"format\", and \"error\" names what of\n"
    "                         an ok message could not be carried over\n"
    "  --writer W             what writes the compound files: cfb (the default, the\n"
    "                         tool's own writer) or libgsf; both give the same\n"
    "                         storages, streams and class identifiers\n"
    "  --portable-names       names for a drive Windows reads: : * ? \" < > | and a\n"
    "                         folder's trailing dot or blank made '_', and names\n"
    "                         unique without regard to case (\"A.msg\", \"a (2).msg\")\n"
    "%s"
    "  -v, --verbose          report the store and every file written on stderr,\n"
    "                         and the filter's status code with an error\n"
    "  --help                 this text\n"
    "\n"
    "A file appears only when its message was written completely; a failed or\n"
    "interrupted extraction leaves nothing behind.  Nothing is printed on stdout.\n"
    "\n"
    "Ctrl-C stops after the messages being written (--all: those are not kept and\n"
    "the manifest says \"cancelled\" for them and for every item not reached).\n"
    "\n"
    "exit codes: 0 every asked item written, 2 usage, 3 not a store or unreadable,\n"
    "            or it changed while it was read (the files written before stay),\n"
    "            4 password refused or cancelled, 5 an item number or key not\n"
    "            found, 6 an extraction failed (5 and 6 after every other item was\n"
    "            tried; 6 wins; --all: the manifest says which and why), 1 the\n"
    "            filter library cannot be loaded or gave up, 130 interrupted\n";

struct Asked {
  bool byKey = false;
  uint64_t value = 0;  // item number or key
};

struct ExtractOptions {
  std::vector<Asked> asked;
  std::optional<std::string> output;
  StoreAccess access;
  bool all = false;
  std::optional<uint32_t> jobs;
  bool resume = false;
  bool quiet = false;
  bool noStoreHash = false;
  std::string writer = "cfb";
  bool portableNames = false;
  std::string format = "msg";
};

const CommandSyntax kExtractSyntax = {"extract", kExtractUsage, kExtractHelp};

int UsageError(const std::string& message) { return UsageError(kExtractSyntax, message); }

int ParseExtractOptions(int argc, char** argv, ExtractOptions* o) {
  int code = ParseCommandLine(argc, argv, kExtractSyntax, &o->access,
                              [o](ArgReader* args, std::string* message) {
    const std::string& name = args->name();
    std::string v;
    uint64_t n = 0;
    if (name == "--item") {
      if (!args->Value(&v) || !ParseNumber(v, 0xFFFFFFFFu, &n) ||
          v.find_first_of("xX") != std::string::npos) {
        *message = "--item needs an item number as 'pstfilter list' shows it";
        return OptionTaken::kBad;
      }
      o->asked.push_back({false, n});
    } else if (name == "--key") {
      if (!args->Value(&v) || !ParseNumber(v, 0xFFFFFFFFu, &n)) {
        *message = "--key needs a key (decimal or 0x hexadecimal, at most 32 bits)";
        return OptionTaken::kBad;
      }
      o->asked.push_back({true, n});
    } else if (name == "-o" || name == "--output") {
      if (!args->Value(&v) || v.empty()) {
        *message = "-o needs a path";
        return OptionTaken::kBad;
      }
      o->output = v;
    } else if (name == "--all" && args->flag()) {
      o->all = true;
    } else if (name == "--jobs" || name == "-j") {
      uint32_t jobs = 0;
      if (!args->Value(&v) || !ParsePositive(v, &jobs) || jobs > 64) {
        *message = "--jobs needs a number of workers from 1 to 64";
        return OptionTaken::kBad;
      }
      o->jobs = jobs;
    } else if (name == "--resume" && args->flag()) {
      o->resume = true;
    } else if (name == "--no-store-hash" && args->flag()) {
      o->noStoreHash = true;
    } else if ((name == "--quiet" || name == "-q") && args->flag()) {
      o->quiet = true;
    } else if (name == "--format") {
      if (!args->Value(&v) || (v != "msg" && v != "eml")) {
        *message = "--format needs msg or eml";
        return OptionTaken::kBad;
      }
      o->format = v;
    } else if (name == "--writer") {
      if (!args->Value(&v) || (v != "cfb" && v != "libgsf")) {
        *message = "--writer needs cfb or libgsf";
        return OptionTaken::kBad;
      }
      o->writer = v;
    } else if (name == "--portable-names" && args->flag()) {
      o->portableNames = true;
    } else if (name == "--known-named-only" && args->flag()) {
      o->access.knownNamedOnly = true;
    } else {
      return OptionTaken::kNo;
    }
    return OptionTaken::kYes;
  });
  if (code >= 0) return code;
  if (o->all) {
    if (!o->asked.empty()) return UsageError("--all takes no --item or --key");
    if (!o->output) return UsageError("--all needs -o DIR");
    return -1;
  }
  if (o->jobs || o->resume || o->quiet || o->noStoreHash)
    return UsageError("--jobs, --resume, --no-store-hash and --quiet go with --all");
  if (o->asked.empty()) return UsageError("no --item or --key given");
  return code;
}

// What the listing said of one item.
struct ListedEntry {
  std::optional<uint64_t> number;
  uint64_t key = 0;
  std::string name;  // the listed name, ".msg" at the end
};

// One item to extract: from the listing, or a key the listing did not show.
struct Job {
  std::string label;  // "item 3 (key 0x200024)"
  ExtractRequest request{};
  std::string name;   // listed name, or one made from the key
  std::string path;   // where the file goes
};

volatile sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) {
  gInterrupted = 1;
  signal(SIGINT, SIG_DFL);  // a second interrupt ends the process at once
}

// The filter stops the extraction when this answers non-zero.
int32_t Progress(void*, uint32_t) { return gInterrupted ? 1 : 0; }

}  // namespace

int RunExtract(int argc, char** argv) {
  ExtractOptions o;
  if (int code = ParseExtractOptions(argc, argv, &o); code >= 0) return code;
  if (o.all) {
    ExtractAllOptions all;
    all.access = o.access;
    all.output = *o.output;
    all.jobs = o.jobs.value_or(0);
    all.resume = o.resume;
    all.quiet = o.quiet;
    all.storeHash = !o.noStoreHash;
    all.writer = o.writer;
    all.portableNames = o.portableNames;
    all.format = o.format;
    return RunExtractAll(all);
  }

  OpenedStore opened;
  std::string usage;
  if (int code = OpenStoreForCommand(o.access, &opened, &usage); code >= 0)
    return usage.empty() ? code : UsageError(usage);
  HostSession& session = *opened.session;
  const std::string& store = o.access.store;

  // The listing, read whole: numbers, keys and names.
  std::vector<ListedEntry> listed;
  RecordingSink& sink = session.sink();
  sink.recordCalls = false;
  sink.keepItems = false;
  ListingRow row;
  sink.onItem = [&](const ListedItem& item) {
    std::optional<uint64_t> number;
    if (sink.endMarks == 0) number = listed.size();
    FillRowFromItem(item, &opened.ItemDecoder(), number, &row);
    listed.push_back({number, row.key, row.name});
  };
  session.DeclareSection();
  std::string error;
  if (!session.ReadAll(0, &error)) {
    std::fprintf(stderr, "pstfilter: %s: the listing stopped: %s\n", store.c_str(), error.c_str());
    return session.StoreChanged() ? kExitNotStore : kExitFailure;
  }
  sink.onItem = nullptr;
  std::map<uint64_t, size_t> byNumber, byKey;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].number) byNumber.emplace(*listed[i].number, i);
    byKey.emplace(listed[i].key, i);
  }

  // The asked items, each once.
  int exitCode = kExitOk;
  std::vector<Job> jobs;
  std::set<size_t> listedTaken;
  std::set<uint64_t> keysTaken;
  for (const Asked& a : o.asked) {
    Job job;
    size_t index = 0;
    if (!a.byKey) {
      auto it = byNumber.find(a.value);
      if (it == byNumber.end()) {
        std::fprintf(stderr, "pstfilter: %s: item %llu: not in the listing (%zu items)\n",
                     store.c_str(), static_cast<unsigned long long>(a.value), listed.size());
        exitCode = kExitNotFound;
        continue;
      }
      index = it->second;
      job.request.itemNumber = static_cast<uint32_t>(a.value);
    } else {
      job.request.flags = 1;
      job.request.keyLow = static_cast<uint32_t>(a.value);
      auto it = byKey.find(a.value);
      if (it == byKey.end()) {
        // Not listed: the filter may still know the key.
        if (!keysTaken.insert(a.value).second) continue;
        job.label = "key " + KeyText(a.value);
        job.name = "message " + KeyText(a.value) + ".msg";
        jobs.push_back(job);
        continue;
      }
      index = it->second;
    }
    if (!listedTaken.insert(index).second) continue;
    keysTaken.insert(listed[index].key);
    const ListedEntry& e = listed[index];
    job.label = (e.number ? "item " + std::to_string(*e.number) + " " : std::string()) + "(key " +
                KeyText(e.key) + ")";
    job.name = e.name;
    jobs.push_back(job);
  }

  // Where the files go.
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool single = jobs.size() == 1 && o.output && o.output->back() != '/' &&
                      !fs::is_directory(*o.output, ec);
  std::string folder = o.output ? *o.output : ".";
  if (!single && !jobs.empty() && o.output && !fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      std::fprintf(stderr, "pstfilter: cannot make the folder %s: %s\n", folder.c_str(),
                   ec.message().c_str());
      return kExitExtractFailed;
    }
  }
  std::set<std::string> used;
  for (Job& job : jobs) {
    if (single) {
      job.path = *o.output;
      continue;
    }
    std::string file;
    for (int n = 1;; ++n) {
      file = SafeMessageFileName(job.name, n, o.portableNames);
      if (o.format == "eml") file = WithExtension(file, ".eml");
      if (used.insert(o.portableNames ? NameCaseKey(file) : file).second) break;
    }
    job.path = (folder.back() == '/' ? folder : folder + "/") + file;
  }

  std::unique_ptr<MessageFileService> service =
      MakeOutputService(o.format, o.writer, o.access.codepage.value_or(1252));
  MessageFileService& files = *service;
  session.SetStorageService(&files);
  signal(SIGINT, OnInterrupt);
  bool failed = false, storeChanged = false;
  for (Job& job : jobs) {
    if (gInterrupted) break;
    MessageFileTarget* target = files.BeginMessageFile(job.path);
    const ItemExtraction r =
        ExtractItemInto(&session, &files, target, job.request, &Progress, o.access.verbose);
    if (r.outcome != ItemOutcome::kWritten)
      std::fprintf(stderr, "pstfilter: %s: %s: %s%s\n", store.c_str(), job.label.c_str(),
                   r.message.c_str(),
                   r.outcome == ItemOutcome::kStoreChanged ? "; nothing further extracted" : "");
    if (r.outcome == ItemOutcome::kStoreChanged) {
      storeChanged = true;
      break;
    } else if (r.outcome == ItemOutcome::kNotFound) {
      if (exitCode == kExitOk) exitCode = kExitNotFound;
    } else if (r.outcome == ItemOutcome::kFailed) {
      failed = true;
    } else if (r.outcome == ItemOutcome::kWritten) {
      // Written, with what of the message could not be carried over.
      if (!r.message.empty())
        std::fprintf(stderr, "pstfilter: %s: %s: %s\n", store.c_str(), job.label.c_str(),
                     r.message.c_str());
      if (o.access.verbose)
        std::fprintf(stderr, "pstfilter: %s: wrote %s\n", job.label.c_str(), job.path.c_str());
    }
  }
  signal(SIGINT, SIG_DFL);
  session.SetStorageService(nullptr);
  session.Close();
  if (gInterrupted) return kExitInterrupted;
  if (storeChanged) return kExitNotStore;
  return failed ? kExitExtractFailed : exitCode;
}
