// pstfilter extract: writes listed messages as Outlook message files
// (--all: see cmd_extract_all.cpp).
//
// The whole store is listed first, as `pstfilter list` lists it, so that
// item numbers mean what the listing showed and each file can be named
// from its item's listed name; then each asked item goes to VwDoSpecial
// with a message file target of the compound-file service.
#include <signal.h>
#include <unistd.h>

#include <optional>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "cli/commands.h"
#include "cli/extract_help.h"
#include "export/extract_all.h"
#include "cli/command_line.h"
#include "export/extract_failure.h"
#include "export/file_names.h"
#include "export/output_tree.h"
#include "export/stop_signals.h"
#include "formats/format_table.h"
#include "mime/eml_file_service.h"
#include "pimout/export_services.h"
#include "storage/message_file_service.h"
#include "text/output_format.h"
#include "session/session.h"

namespace {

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
  bool retryFailed = false;
  bool quiet = false;
  bool noStoreHash = false;
  std::optional<unsigned> hashes;
  std::string writer = "cfb";
  bool portableNames = false;
  FormatId format = FormatId::kMsg;
  VcardVersion vcard = VcardVersion::k40;
  bool hiddenItems = false;               // --items all
  std::optional<std::string> folderRoot;  // --folder-root
};

const CommandSyntax kExtractSyntax = {"extract", kExtractUsage, kExtractHelp};

int UsageError(const std::string& message) { return UsageError(kExtractSyntax, message); }

int ParseExtractOptions(int argc, char** argv, ExtractOptions* o) {
  int code = ParseCommandLine(
      argc, argv, kExtractSyntax, &o->access, [o](ArgReader* args, std::string* message) {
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
          if (!args->Value(&v) || !ParseNumber(v, ~uint64_t{0}, &n)) {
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
        } else if (name == "--retry-failed" && args->flag()) {
          o->retryFailed = true;
        } else if (name == "--hash") {
          unsigned hashes = 0;
          if (!args->Value(&v) || !ParseHashList(v, &hashes, message)) {
            if (message->empty()) *message = "--hash needs a list such as sha256,md5,sha1";
            return OptionTaken::kBad;
          }
          o->hashes = hashes;
        } else if (name == "--no-store-hash" && args->flag()) {
          o->noStoreHash = true;
        } else if ((name == "--quiet" || name == "-q") && args->flag()) {
          o->quiet = true;
        } else if (name == "--format") {
          const FormatInfo* format = nullptr;
          if (!args->Value(&v) ||
              (format = FindFormat(v, kUseExtractItem | kUseExtractAll)) == nullptr) {
            *message =
                "--format needs " + JoinFormatNames(FormatNames(kUseExtractItem | kUseExtractAll));
            return OptionTaken::kBad;
          }
          o->format = format->id;
        } else if (name == "--vcard") {
          if (!args->Value(&v) || (v != "4.0" && v != "3.0")) {
            *message = "--vcard needs 4.0 or 3.0";
            return OptionTaken::kBad;
          }
          o->vcard = v == "3.0" ? VcardVersion::k30 : VcardVersion::k40;
        } else if (name == "--items") {
          if (!args->Value(&v) || (v != "readable" && v != "all")) {
            *message = "--items needs readable or all";
            return OptionTaken::kBad;
          }
          o->hiddenItems = v == "all";
        } else if (name == "--folder-root") {
          if (!args->Value(&v) || (v != "visible" && v != "store")) {
            *message = "--folder-root needs visible or store";
            return OptionTaken::kBad;
          }
          o->folderRoot = v;
        } else if (name == "--writer") {
          if (!args->Value(&v) || (v != "cfb" && v != "libgsf")) {
            *message = "--writer needs cfb or libgsf";
            return OptionTaken::kBad;
          }
          o->writer = v;
        } else if (name == "--portable-names" && args->flag()) {
          o->portableNames = true;
        } else if (name == "--recovered" && args->flag()) {
          o->access.listRecovered = true;
        } else if (name == "--known-named-only" && args->flag()) {
          o->access.knownNamedOnly = true;
        } else {
          return OptionTaken::kNo;
        }
        return OptionTaken::kYes;
      });
  if (code >= 0) return code;
  // Keys of more than 32 bits name recovered items only.
  for (const Asked& a : o->asked)
    if (a.byKey && a.value > 0xFFFFFFFFu && !o->access.listRecovered)
      return UsageError(
          "--key needs a key (decimal or 0x hexadecimal, at most 32 bits; more with "
          "--recovered)");
  const FormatInfo& format = Format(o->format);
  if ((format.uses & kUseExtractItem) == 0 && !o->all)
    return UsageError(std::string("--format ") + format.name + " goes with --all");
  if (o->folderRoot && (!o->all || (format.options & kOptionFolderRoot) == 0))
    return UsageError("--folder-root goes with --all and --format " +
                      JoinFormatNames(FormatNames(kUseExtractAll, kOptionFolderRoot)));
  if (o->all) {
    if (!o->asked.empty()) return UsageError("--all takes no --item or --key");
    if (!o->output) return UsageError("--all needs -o DIR");
    if (o->retryFailed && !o->resume) return UsageError("--retry-failed goes with --resume");
    if (o->resume && o->noStoreHash)
      return UsageError(
          "--resume compares the store's SHA-256 with the earlier run's: "
          "it cannot go with --no-store-hash");
    return -1;
  }
  if (o->jobs || o->resume || o->retryFailed || o->quiet || o->noStoreHash || o->hashes)
    return UsageError(
        "--jobs, --resume, --retry-failed, --hash, --no-store-hash and --quiet go with --all");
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
  std::string name;  // listed name, or one made from the key
  std::string path;  // where the file goes
};

std::string KeyText(uint64_t key) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(key));
  return text;
}

// The filter stops the extraction when this answers non-zero.
int32_t Progress(void*, uint32_t) { return StopSignal() != 0 ? 1 : 0; }

bool StopAsked() { return StopSignal() != 0; }

// A key that names a node of another kind than a message (the store 0x21,
// the name map 0x61, a folder 0x122): nidType, the low 5 bits, is neither
// a message (0x04) nor an associated message (0x08) ([MS-PST] 2.2.2.1).
bool IsMessageKey(uint64_t key) { return (key & 0x1F) == 0x04 || (key & 0x1F) == 0x08; }

// extract --all: the run of the export engine, its status as the exit code.
int RunExtractAllCommand(const ExtractOptions& o) {
  ExtractAllOptions all;
  all.access = o.access;
  all.output = *o.output;
  all.jobs = o.jobs.value_or(0);
  all.resume = o.resume;
  all.retryFailed = o.retryFailed;
  all.quiet = o.quiet;
  all.progressOut = isatty(STDERR_FILENO) ? stderr : nullptr;
  all.storeHash = !o.noStoreHash;
  all.writer = o.writer;
  all.hashes = o.hashes.value_or(kHashSha256);
  all.portableNames = o.portableNames;
  all.format = o.format;
  all.vcard = o.vcard;
  all.hiddenItems = o.hiddenItems;
  all.storeFolderRoot = o.folderRoot.value_or("visible") == "store";
  const Status status = RunExtractAll(all);
  if (status == StatusCode::kUsage && !status.message.empty())
    std::fprintf(stderr, "pstfilter extract: %s\n", status.message.c_str());
  return ExitCodeFor(status);
}

// The asked items, each once, as jobs in *jobs; the exit code so far
// (kExitNotFound when an item is not in the listing or a key names no
// message).
int PlanJobs(const ExtractOptions& o, const std::string& store,
             const std::vector<ListedEntry>& listed, std::vector<Job>* jobsOut) {
  int exitCode = kExitOk;
  std::vector<Job>& jobs = *jobsOut;
  std::map<uint64_t, size_t> byNumber, byKey;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].number) byNumber.emplace(*listed[i].number, i);
    byKey.emplace(listed[i].key, i);
  }
  std::set<size_t> listedTaken;
  std::set<uint64_t> keysTaken;
  for (const Asked& a : o.asked) {
    Job job;
    size_t index = 0;
    if (!a.byKey) {
      auto it = byNumber.find(a.value);
      if (it == byNumber.end()) {
        std::fprintf(stderr, "pstfilter: %s: item %llu: not in the listing (%zu items)\n",
                     ShownText(store).c_str(), static_cast<unsigned long long>(a.value),
                     listed.size());
        exitCode = kExitNotFound;
        continue;
      }
      index = it->second;
      job.request.itemNumber = static_cast<uint32_t>(a.value);
    } else {
      job.request.flags = 1;
      job.request.keyLow = static_cast<uint32_t>(a.value);
      job.request.keyHigh = static_cast<uint32_t>(a.value >> 32);
      auto it = byKey.find(a.value);
      if (it == byKey.end()) {
        if (!IsMessageKey(a.value)) {
          std::fprintf(stderr, "pstfilter: %s: key %s: not a message\n", ShownText(store).c_str(),
                       KeyText(a.value).c_str());
          exitCode = kExitNotFound;
          continue;
        }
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

  return exitCode;
}

}  // namespace

int RunExtract(int argc, char** argv) {
  ExtractOptions o;
  if (int code = ParseExtractOptions(argc, argv, &o); code >= 0) return code;
  if (o.all) return RunExtractAllCommand(o);

  // The output is checked before the store is read.
  std::set<std::pair<bool, uint64_t>> distinct;
  for (const Asked& a : o.asked) distinct.emplace(a.byKey, a.value);
  bool single = false;
  std::string folder, outputError;
  if (!PrepareExtractOutput(o.output, distinct.size(), &single, &folder, &outputError)) {
    std::fprintf(stderr, "pstfilter: %s\n", ShownText(outputError).c_str());
    return kExitExtractFailed;
  }

  OpenedStore opened;
  std::string usage;
  if (Status status = OpenStoreForCommand(o.access, &opened, &usage); !status.ok())
    return usage.empty() ? ExitCodeFor(status) : UsageError(usage);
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
    std::fprintf(stderr, "pstfilter: %s: the listing stopped: %s\n", ShownText(store).c_str(),
                 ShownText(error).c_str());
    return session.StoreChanged() ? kExitNotStore : kExitFailure;
  }
  sink.onItem = nullptr;

  // The asked items, each once.
  std::vector<Job> jobs;
  int exitCode = PlanJobs(o, store, listed, &jobs);

  // Where the files go: a folder's files are numbered past the names
  // already in it, so that none is replaced.
  if (!single) {
    std::vector<std::string> names;
    for (const Job& job : jobs) names.push_back(job.name);
    names = NameFilesInFolder(folder, names, ExportExtensions(o.format), o.portableNames);
    for (size_t i = 0; i < jobs.size(); ++i)
      jobs[i].path = (folder.back() == '/' ? folder : folder + "/") + names[i];
  } else if (!jobs.empty()) {
    jobs[0].path = *o.output;
  }

  // --format auto into -o FILE: the item's form under the name given.
  const uint32_t codepage = o.access.codepage.value_or(1252);
  std::unique_ptr<MessageFileService> service =
      single && Format(o.format).accepts == Accepts::kEachInItsForm
          ? MakeAutoFileService(codepage, false, o.vcard)
          : MakeExportService(o.format, o.writer, codepage, o.vcard);
  MessageFileService& files = *service;
  session.SetStorageService(&files);
  CatchStopSignals();
  StartStopWatch(&StopAsked, &StopExitCode, [] {
    static const char kNote[] =
        "pstfilter: interrupted during a conversion; the message in hand is not written\n";
    if (write(STDERR_FILENO, kNote, sizeof kNote - 1) < 0) {}
  });
  // A reader that stops reading a pipe ends the file, not the process.
  const auto oldPipe = signal(SIGPIPE, SIG_IGN);
  bool failed = false, storeChanged = false, cancelled = false;
  for (Job& job : jobs) {
    if (StopSignal() != 0) {
      cancelled = true;
      std::fprintf(stderr,
                   "pstfilter: %s: %s: interrupted before it was extracted; nothing written\n",
                   ShownText(store).c_str(), job.label.c_str());
      continue;
    }
    std::optional<StopWatchArm> armed(std::in_place);
    MessageFileTarget* target = files.BeginMessageFile(job.path);
    job.request.hostObject = MessageFileService::HandleOf(target);
    uint16_t statusWord = 0;
    int32_t status = session.Extract(&job.request, &Progress, &session, &statusWord);
    const std::string hostFailure = MessageFileService::FirstFailure(target);
    std::string why;
    // A message read after its store changed is not kept, whatever the status.
    const bool changed = session.StoreChanged(true);
    bool written = files.FinishMessageFile(target, status == StatusOk && !changed, &why);
    armed.reset();
    // A stop during the conversion after the filter's last look: dropped at its rename.
    if (status == StatusOk && !written && StopSignal() != 0) status = StatusCancelled;
    // `-o /dev/stdout | head -c 10`: the reader had what it wanted.
    if (!written && status == StatusOk && !changed && ReaderHasGone(job.path)) written = true;
    if (changed) {
      std::fprintf(stderr, "pstfilter: %s: %s: not written: %s; nothing further extracted\n",
                   ShownText(store).c_str(), job.label.c_str(), kStoreChangedText);
      storeChanged = true;
      break;
    } else if (status == StatusItemNotFound) {
      std::fprintf(stderr, "pstfilter: %s: %s: not found in the store%s\n",
                   ShownText(store).c_str(), job.label.c_str(),
                   StatusSuffix(o.access.verbose, status).c_str());
      if (exitCode == kExitOk) exitCode = kExitNotFound;
    } else if (status == StatusCancelled) {
      cancelled = true;
      std::fprintf(stderr, "pstfilter: %s: %s: interrupted; nothing written (%s not made)\n",
                   ShownText(store).c_str(), job.label.c_str(), ShownText(job.path).c_str());
    } else if (status != StatusOk) {
      std::fprintf(stderr, "pstfilter: %s: %s: %s\n", ShownText(store).c_str(), job.label.c_str(),
                   ExtractFailureText(status, hostFailure, o.access.verbose).c_str());
      failed = true;
    } else if (!written) {
      std::fprintf(stderr, "pstfilter: %s: %s: not written: %s\n", ShownText(store).c_str(),
                   job.label.c_str(), ShownText(why).c_str());
      failed = true;
    } else {
      if (!why.empty())
        std::fprintf(stderr, "pstfilter: %s: %s: %s\n", ShownText(store).c_str(), job.label.c_str(),
                     ShownText(why).c_str());
      if (const std::string form = files.KeptExtension(); !form.empty())
        job.path = ReplaceExtension(job.path, form);
      if (o.access.verbose)
        std::fprintf(stderr, "pstfilter: %s: wrote %s\n", job.label.c_str(),
                     ShownText(job.path).c_str());
    }
  }
  // The stop handlers stay until the process ends: a signal that comes
  // after the last file was written whole must not end the process by its
  // default action, with the file kept and nothing said.
  signal(SIGPIPE, oldPipe);
  session.SetStorageService(nullptr);
  session.Close();
  // A stop that came after the last file was written whole changes nothing.
  if (cancelled) return StopExitCode();
  if (storeChanged) return kExitNotStore;
  return failed ? kExitExtractFailed : exitCode;
}
