// pstfilter extract --all: every listed item as a message file in a folder
// tree below DIR, with DIR/manifest.jsonl and DIR/summary.json.
//
// The store is listed once, here, and every item's relative path decided in
// listing order (OutputTreePlan), so names do not depend on the workers.
// Workers extract by key (request flags bit 0, keyLow = the NID), each
// with its own session: its own filter instance, store stream and storage
// service.  The workers are processes, forked before the listing starts:
// worker threads gave no speed, since every storage and stream of a message
// file is a GObject and GObject construction takes process-wide locks in
// GLib (measured on 10,000 synthetic messages: 4 and 8 threads no faster
// than 1; 4 processes twice as fast as 1 on a loaded machine).
//
// The listing streams into the workers: each listed item is handed, as one
// "W" line on the worker's own command pipe, to the worker with the fewest
// items in hand, and the listing waits (reading reports) while every worker
// has kInHandPerWorker.  So the main process holds only the items in hand (their
// manifest fields until their report), whatever the size of the store.
// Each worker reports "S index" when it starts an item and "D index ..."
// when it is done, one line each on its own report pipe, and the main
// process writes the manifest line of each item as its report comes in and
// draws the progress bar.  A worker that dies (a crash in the filter) fails
// only the item it had started, and a new worker takes its place
// (worker_pool.h); the items it had not started go to the others, and
// --resume fails that item again without a worker unless --retry-failed.
// A caller with threads of its own (the Python module) has its workers
// started by exec instead (ExtractAllOptions::workerCommand).  Ctrl-C makes the filter's progress function ask for a stop: the
// messages in hand are cancelled (their temporaries removed), nothing
// further is started, and the rest of the listing is recorded as cancelled.
//
// Each file's size and SHA-256 come from its bytes as they are written
// (OutputFile::Write), never from reading the file back.
//
// mbox, maildir and auto: a calendar or contact item also goes into its
// folder's .ics / .vcf (folder_files.h).  The worker that holds the item
// spools its text and reports where ("P index ..." before its "D"); the
// main process gathers the pieces of ok items and writes the files when
// the run ends.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fd_write.h"
#include "base/shown_text.h"
#include "export/extract_all.h"
#include "export/earlier_files.h"
#include "export/extract_item.h"
#include "access/store_open.h"
#include "storage/message_file_service.h"
#include "export/file_names.h"
#include "export/item_forms.h"
#include "export/manifest.h"
#include "export/folder_files.h"
#include "export/folder_root.h"
#include "export/mailbox_output.h"
#include "mailbox/mail_envelope.h"
#include "mailbox/mailbox_item.h"
#include "mailbox/mboxrd.h"
#include "mime/eml_file_service.h"
#include "pimout/export_services.h"
#include "text/output_format.h"
#include "export/output_tree.h"
#include "export/progress_bar.h"
#include "session/session.h"
#include "base/digests.h"
#include "base/said.h"
#include "base/status.h"
#include "export/batch_run.h"
#include "export/extract_failure.h"
#include "export/stop_signals.h"
#include "export/worker_pool.h"

namespace {

const char kManifestName[] = "manifest.jsonl";
const char kSummaryName[] = "summary.json";

using Task = WorkerTask;
using Outcome = WorkerOutcome;

// What the main process keeps of an item until its report.
struct InHand {
  std::string fields;  // the manifest line's listing part
  std::string relative;
  bool pathCut = false;  // the folder path reached the filter's level bound
  uint64_t key = 0;
  std::optional<uint64_t> number;
  std::optional<ManifestRecord> earlier;  // --resume: the earlier ok line
  Task task;
  std::string folderBase;  // folder files: FolderFileBase of its folder
  std::string folderPiece, folderNotes;  // the worker's "P" report (FolderReport)
  FolderPiece folderAt;
  // --resume: whether the earlier line tells a calendar or contact item
  // (the earlier run made folder files and finished its manifest).
  bool folderKnown = true;
};

// FILETIME ticks (100 ns since 1601) as a time for futimens.
std::optional<timespec> TimeFromTicks(const std::optional<double>& ticks) {
  if (!ticks || *ticks <= 0) return std::nullopt;
  constexpr int64_t kTicksPerSecond = 10000000;
  constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
  const auto t = static_cast<int64_t>(*ticks);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t / kTicksPerSecond - kEpochDifference);
  ts.tv_nsec = static_cast<long>(t % kTicksPerSecond * 100);
  return ts;
}

std::string Label(const InHand& item) {
  return (item.number ? "item " + std::to_string(*item.number) + " " : std::string()) + "(key " +
         KeyText(item.key) + ")";
}

// Items handed to a worker and not yet reported, at most: enough that a
// worker never waits for the main process to be scheduled again on a busy
// machine (an item takes a fraction of a millisecond), few enough that the
// main process holds next to nothing (their manifest fields).
constexpr size_t kInHandPerWorker = 64;

// The filter follows a folder's parents for at most this many levels (the
// store's name among them): a path that long may have lost the folders
// above it, which is said in the item's manifest line and on stderr.
constexpr size_t kFolderPathLevelBound = 1024;
// The error of an item whose worker died while it extracted it; --resume
// passes such an item over (kNotTriedAgainNote) unless --retry-failed.
constexpr char kWorkerDiedNote[] = "the worker process ended while it extracted this item";
constexpr char kNotTriedAgainNote[] = "not tried again (--retry-failed tries it)";

constexpr char kPathCutNote[] =
    "the folder path is cut at 1,024 levels: the folders above it are not named";

// The page shared with the worker processes.
struct SharedState {
  std::atomic<int> interrupted;  // set by SIGINT in any of the processes
  std::atomic<int> storeChanged; // set by a worker whose store changed under it
};
static_assert(std::atomic<int>::is_always_lock_free, "the shared page needs lock-free atomics");

SharedState* gShared = nullptr;

// A stop signal (stop_signals.h) came to this process or to a worker.
bool Interrupted() {
  return (gShared != nullptr && gShared->interrupted.load() != 0) || StopSignal() != 0;
}

// The signal that stopped the run.
int StoppedSignal() {
  if (StopSignal() != 0) return StopSignal();
  const int sig = gShared != nullptr ? gShared->interrupted.load() : 0;
  return sig > 0 && sig < 64 ? sig : SIGINT;
}

// The exit status of a process the stop watch ends: 128 + the signal.
int StoppedExitCode() { return 128 + StoppedSignal(); }

// The filter stops an extraction when this answers non-zero.
int32_t Progress(void*, uint32_t) { return Interrupted() ? 1 : 0; }

// A worker started in place of one that died is forked while the store's
// hash runs on a thread of its own, and a forked process keeps the locks
// another thread held (a worker once waited forever for the guard of the
// crypto library's first load).  The hash thread holds gHashGate while it
// works and lets go of it between two reads when a fork waits for it
// (ForkBesideTheHash).
std::mutex gHashGate;
std::atomic<bool> gForkWaits{false};

// HashFile's `stop` on the hash thread.
bool HashStep() {
  if (gForkWaits.load()) {
    gHashGate.unlock();
    while (gForkWaits.load()) usleep(1000);
    gHashGate.lock();
  }
  return Interrupted();
}

bool ForkBesideTheHash(WorkerPool* pool) {
  gForkWaits.store(true);
  std::lock_guard<std::mutex> between(gHashGate);
  const bool started = pool->Start();
  gForkWaits.store(false);
  return started;
}

struct RunContext {
  const ExtractAllOptions* options = nullptr;
  SessionOptions session;  // for the workers: the password the first session gave
  uint16_t format = 0;
  int rootFd = -1;
  int spoolFd = -1;  // mbox, folder files: the workers' pieces (mailbox_output.h)
  bool folderFiles = false;  // folder_files.h
};

// The folder file rules of a format: the names a folder's mail folder and
// folder files take beside its name (OutputTreePlan::SetFolderRules).
std::vector<std::string> FolderSiblings(FormatId format, bool folderFiles) {
  const FormatInfo& info = Format(format);
  std::vector<std::string> out;
  if (info.placement == Placement::kPerFolder)  // the mail folder's file (mbox)
    out.insert(out.end(), info.extensions.begin(), info.extensions.end());
  if (info.accepts == Accepts::kEachInItsForm && folderFiles)
    out.push_back(Format(FormatId::kMsg).extensions.front());  // the stems of item files
  if (folderFiles) {
    out.push_back(".ics");
    out.push_back(".vcf");
  }
  return out;
}

bool IsMailboxFormat(FormatId format) { return Format(format).placement == Placement::kPerFolder; }

// The folder of an item in a worker, the last one kept open: the listing
// gives the items of a folder one after another.
class FolderCache {
 public:
  explicit FolderCache(int rootFd) : rootFd_(rootFd) {}
  ~FolderCache() { Drop(); }
  // The open folder of `relative`'s folder part (made when `make`), -1 with
  // *error; *file gets the name in it.
  int Open(const std::string& relative, bool make, std::string* file, std::string* error) {
    const size_t slash = relative.rfind('/');
    *file = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash);
    if (fd_ >= 0 && folder == folder_) return fd_;
    std::vector<std::string> components;
    for (size_t at = 0; at < folder.size();) {
      const size_t end = std::min(folder.find('/', at), folder.size());
      components.push_back(folder.substr(at, end - at));
      at = end + 1;
    }
    const int fd = OpenFolderBelow(rootFd_, components, make, error);
    if (fd < 0) return -1;
    Drop();
    fd_ = fd;
    folder_ = folder;
    return fd_;
  }
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int rootFd_;
  int fd_ = -1;
  std::string folder_;
};

// Extracts one item into its folder; the outcome for its manifest line.
// *relative: where the file went (auto: the item's form, item_forms.h).
ManifestResult ExtractOne(const RunContext& run, const Task& task, FolderCache* folders,
                          HostSession* session, MessageFileService* files, Digester* hash,
                          uint64_t* bytes, std::string* relative) {
  *relative = task.relative;
  ManifestResult r;
  r.status = ManifestStatus::kFailed;
  std::string file;
  const int dirFd = folders->Open(task.relative, true, &file, &r.error);
  if (dirFd < 0) return r;
  MessageFileTarget* target =
      files->BeginMessageFileAt(dirFd, file, task.mtime ? &*task.mtime : nullptr);
  ExtractRequest request{};
  request.hostObject = MessageFileService::HandleOf(target);
  request.flags = 1;
  request.keyLow = static_cast<uint32_t>(task.key);
  request.keyHigh = static_cast<uint32_t>(task.key >> 32);
  uint16_t statusWord = 0;
  const int32_t status = session->Extract(&request, &Progress, nullptr, &statusWord);
  const std::string hostFailure = MessageFileService::FirstFailure(target);
  std::string why;
  hash->Reset();
  *bytes = 0;
  // A message read after its store changed is not kept, whatever the status.
  const bool changed = session->StoreChanged(true);
  const bool kept = files->FinishMessageFile(target, status == StatusOk && !changed, &why);
  if (changed) {
    r.error = std::string("not written: ") + kStoreChangedText;
    gShared->storeChanged.store(1);
  } else if (status == StatusCancelled) {
    r.status = ManifestStatus::kCancelled;
    r.error = "interrupted while it was written; nothing kept";
  } else if (status != StatusOk) {
    r.error = ExtractFailureText(status, hostFailure.empty() ? "" : task.relative + ": " + hostFailure,
                                 run.options->access.verbose);
  } else if (!kept && why.rfind(kHiddenItemNote, 0) == 0) {
    r.status = ManifestStatus::kSkipped;  // auto: a hidden item left out
    r.error = why;
  } else if (!kept && Interrupted()) {
    r.status = ManifestStatus::kCancelled;  // dropped at its rename (SetOutputCommitVeto)
    r.error = "interrupted while it was written; nothing kept";
  } else if (!kept) {
    r.error = "not written: " + task.relative + ": " + why;
  } else {
    // The written hook has seen the file's bytes as they went out.
    r.status = ManifestStatus::kOk;
    r.error = why;  // the conversion's warnings, if any
    r.bytes = *bytes;
    TakeDigests(hash->Finish(), &r);
    // The earlier file of the item (--resume), of another form: replaced.
    if (const std::string form = files->KeptExtension(); !form.empty()) {
      *relative = ReplaceExtension(task.relative, form);
      if (*relative != task.relative && !task.expected.empty()) unlinkat(dirFd, file.c_str(), 0);
    }
  }
  return r;
}

// A service that cannot hand over its bytes: the file is read back.
void ReadBack(const RunContext& run, const Task& task, FolderCache* folders, ManifestResult* r) {
  std::string file;
  const int dirFd = folders->Open(task.relative, false, &file, &r->error);
  Digests digests;
  if (dirFd >= 0 && HashFileAt(dirFd, file, run.options->hashes, &r->bytes, &digests, &r->error)) {
    TakeDigests(std::move(digests), r);
  } else {
    r->status = ManifestStatus::kFailed;
    r->error = "written, but cannot be read back: " + r->error;
  }
}

// --resume: whether the earlier file is still there with its hash.
bool StillThere(const RunContext& run, const Task& task, FolderCache* folders, ManifestResult* r) {
  std::string file, ignored;
  Digests digests;
  const int dirFd = folders->Open(task.relative, false, &file, &ignored);
  if (dirFd < 0 || !HashFileAt(dirFd, file, run.options->hashes, &r->bytes, &digests, &ignored) ||
      digests.sha256 != task.expected)
    return false;
  TakeDigests(std::move(digests), r);
  r->status = ManifestStatus::kOk;
  return true;
}

void AddWarning(ManifestResult* r, const std::string& warning) {
  r->error = r->error.empty() ? warning : r->error + "; " + warning;
}

constexpr char kLeftOutNote[] = "left out of its folder file: ";
constexpr char kInFolderFileNote[] = "in its folder file: ";

// A worker's word on an item's folder file, its "P index piece [file
// offset length] notes" report: piece ".ics" / ".vcf" (spooled at `at`),
// "-" (left out, the notes say why) or "." (none: asked for by
// Task::folderItem, an item of no folder file); "" sends no report.  The
// notes join the item's manifest error in the main process, after the
// earlier line's on --resume (KeptWarnings).
struct FolderReport {
  explicit FolderReport(FolderPieceWriter* w) : writer(w) {}
  FolderPieceWriter* writer;  // the worker's
  std::string piece, notes;
  FolderPiece at;
  // One note; "; " inside it made ", ", so that KeptWarnings finds it whole.
  void Note(const char* kind, const std::string& text) {
    std::string note = kind + text;
    for (size_t at; (at = note.find("; ")) != std::string::npos;) note.replace(at, 2, ", ");
    for (char& c : note)
      if (c == '\n' || c == '\r') c = ' ';
    notes += (notes.empty() ? "" : "; ") + note;
  }
};

// An earlier line's error, kept with its file, without the notes this run
// makes again: the folder-file notes and the path cut.
std::string KeptWarnings(const std::string& error) {
  std::string out;
  for (size_t at = 0; at < error.size();) {
    const size_t end = std::min(error.find("; ", at), error.size());
    const std::string part = error.substr(at, end - at);
    if (!part.empty() && part != kPathCutNote && part.rfind(kLeftOutNote, 0) != 0 &&
        part.rfind(kInFolderFileNote, 0) != 0)
      out += (out.empty() ? "" : "; ") + part;
    at = end + 2;
  }
  return out;
}

// Folder files: a calendar or contact item's .ics / .vcf `text` (of
// `extension`) as its spool piece (folder_files.h), else (`extension`
// empty, or the piece refused) left out for `why`.
void SpoolFolderText(const std::string& extension, const std::string& text,
                     const std::vector<std::string>& warnings, std::string why,
                     FolderReport* report) {
  if (!extension.empty() && report->writer->Write(extension, text, &report->at, &why)) {
    report->piece = extension;
    for (const std::string& w : warnings) report->Note(kInFolderFileNote, w);
    return;
  }
  report->piece = "-";
  report->Note(kLeftOutNote, why);
}

// The same for an item converted in memory (MailboxForms::folderItem).
void SpoolFolderItem(const Task& task, const MailboxItem& item,
                     FolderReport* report) {
  if (!item.isFolderItem) {
    if (task.folderItem) report->piece = ".";  // --resume: not one after all
    return;
  }
  SpoolFolderText(item.folderConverted ? item.folderItem.extension : "",
                  item.folderItem.text, item.folderItem.warnings, item.folderError, report);
}

// --resume: an item kept from before that may be a calendar or contact
// item (Task::folderItem) is read again for its folder file alone, through
// a session with no storage service of its own.
void SpoolKeptFolderItem(const RunContext& run, const Task& task, HostSession* session,
                         const MimeOptions& mime, FolderReport* report) {
  if (!run.folderFiles || !task.folderItem) return;
  MailboxItem item;
  MailboxForms forms;
  forms.message = false;
  forms.folderItem = true;
  forms.vcard = run.options->vcard;
  const MailboxExtraction x = ExtractMailboxItem(session, task.key, mime, &Progress, &item, forms);
  if (x.status == StatusOk && x.converted) {
    SpoolFolderItem(task, item, report);
    return;
  }
  report->piece = "-";
  report->Note(kLeftOutNote, x.status == StatusCancelled ? "interrupted before it was read"
                                                         : "the filter could not extract it again");
}

// --format auto (item_forms.h): the file written at `relative` in its
// item's form (`bytes`, as written): a .ics or .vcf is the item's piece;
// an .eml of a calendar or contact item that could not take its form
// (`error` opens with the service's kFormRefusedNote) is left out.
void SpoolFormFile(const Task& task, const std::string& relative,
                   const std::string& bytes, const std::string& error, FolderReport* report) {
  const std::string form = relative.substr(std::min(relative.rfind('.'), relative.size()));
  if (form == ".ics" || form == ".vcf") {
    SpoolFolderText(form, bytes, {}, "", report);
  } else if (error.rfind(kFormRefusedNote, 0) == 0) {
    report->piece = "-";
    report->Note(kLeftOutNote, "written as .eml");
  } else if (task.folderItem) {
    report->piece = ".";
  }
}

// --resume of --format auto: a kept .ics or .vcf file is its item's piece
// as it stands; a kept .eml that may be a calendar or contact item
// (Task::folderItem) is read again in memory to tell.
void SpoolKeptFormFile(const RunContext& run, const Task& task, FolderCache* folders,
                       HostSession* session, MessageFileService* service, const MimeOptions& mime,
                       FolderReport* report) {
  const std::string form = task.relative.substr(std::min(task.relative.rfind('.'), task.relative.size()));
  if (form == ".ics" || form == ".vcf") {
    std::string file, why, text;
    const int dirFd = folders->Open(task.relative, false, &file, &why);
    if (dirFd >= 0 && ReadFileAt(dirFd, file, &text, &why)) {
      SpoolFolderText(form, text, {}, "", report);
    } else {
      report->piece = "-";
      report->Note(kLeftOutNote, "cannot read it again: " + why);
    }
    return;
  }
  if (!task.folderItem) return;
  session->SetStorageService(nullptr);
  FolderReport inMemory(report->writer);
  SpoolKeptFolderItem(run, task, session, mime, &inMemory);
  session->SetStorageService(service);
  if (inMemory.piece == ".ics" || inMemory.piece == ".vcf") {
    // A form this run would take: not an item whose form was refused.
    report->piece = "-";
    report->Note(kLeftOutNote, "its file from before is an .eml");
  } else if (inMemory.piece == "-") {
    report->piece = "-";
    report->Note(kLeftOutNote, inMemory.notes.find("interrupted") != std::string::npos
                                   ? "interrupted before it was read"
                                   : "written as .eml");
  } else {
    report->piece = ".";
  }
}

// mbox / maildir: the item converted in memory (mailbox_item.h) and written
// as its entry's piece (mbox) or as its Maildir file, whose name the worker
// decides from the message (*relative: its path; the task's ends in the
// earlier file's name on --resume, else in "*"), a calendar or contact item
// also as its folder file's piece (*folder: FolderReport).
// *kept: the earlier entry or file still had its hash.
ManifestResult ExtractMailboxTask(const RunContext& run, const Task& task, FolderCache* folders,
                                  HostSession* session, const MimeOptions& mime, bool* kept,
                                  std::string* relative, FolderReport* folder) {
  ManifestResult r;
  r.status = ManifestStatus::kFailed;
  *kept = false;
  *relative = task.relative;
  const bool mbox = run.options->format == FormatId::kMbox;
  if (mbox && !task.expected.empty()) {
    std::string entry;
    if (ReadEarlierEntry(run.rootFd, task.relative, task.expected, &entry)) {
      if (!WritePiece(run.spoolFd, task.index, entry, &r.error)) return r;
      r.status = ManifestStatus::kOk;
      r.bytes = entry.size();
      Digester digester(run.options->hashes);
      digester.Update(entry.data(), entry.size());
      TakeDigests(digester.Finish(), &r);
      *kept = true;
      SpoolKeptFolderItem(run, task, session, mime, folder);
      return r;
    }
  } else if (!task.expected.empty() && StillThere(run, task, folders, &r)) {
    *kept = true;
    SpoolKeptFolderItem(run, task, session, mime, folder);
    return r;
  }
  MailboxItem item;
  MailboxForms forms;
  forms.folderItem = run.folderFiles;
  forms.vcard = run.options->vcard;
  const MailboxExtraction x = ExtractMailboxItem(session, task.key, mime, &Progress, &item, forms);
  if (session->StoreChanged(true)) {
    r.error = std::string("not written: ") + kStoreChangedText;
    gShared->storeChanged.store(1);
    return r;
  }
  if (x.status == StatusCancelled) {
    r.status = ManifestStatus::kCancelled;
    r.error = "interrupted while it was written; nothing kept";
    return r;
  }
  if (x.status != StatusOk) {
    r.error = "the filter could not extract it" +
              StatusSuffix(run.options->access.verbose, x.status) +
              (x.hostFailure.empty() ? "" : ": " + x.hostFailure);
    return r;
  }
  if (!x.converted) {
    r.error = "not written: " + x.error;
    return r;
  }
  if (item.hidden && !run.options->hiddenItems) {
    r.status = ManifestStatus::kSkipped;
    r.error = kHiddenItemNote + item.messageClass + ")";
    return r;
  }
  const std::string bytes =
      mbox ? MboxEntry(item.sender, item.unixTime, WithMboxStatus(item.message, item.flags))
           : std::move(item.message);
  std::string why;
  if (mbox) {
    if (!WritePiece(run.spoolFd, task.index, bytes, &why)) {
      r.error = "not written: " + why;
      return r;
    }
  } else {
    const std::string cur = task.relative.substr(0, task.relative.rfind('/') + 1);
    const std::string earlierName = task.relative.substr(cur.size());
    const std::string name = MaildirFileName(item.unixTime, task.key, item.flags);
    std::string file;
    const int curFd = folders->Open(cur + name, true, &file, &why);
    if (curFd < 0 ||
        !WriteMaildirFile(curFd, name, bytes, task.mtime ? &*task.mtime : nullptr, &why)) {
      r.error = "not written: " + why;
      return r;
    }
    // The earlier file of the item, of other flags: the new one replaces it.
    if (earlierName != "*" && earlierName != name) unlinkat(curFd, earlierName.c_str(), 0);
    *relative = cur + name;
  }
  r.status = ManifestStatus::kOk;
  r.bytes = bytes.size();
  Digester digester(run.options->hashes);
  digester.Update(bytes.data(), bytes.size());
  TakeDigests(digester.Finish(), &r);
  r.error = JoinWarnings(item.warnings);
  SpoolFolderItem(task, item, folder);
  return r;
}

// The folder of `files` ("a/b/": auto's files; "a/b/cur/": a Maildir's)
// when it holds nothing: a folder of hidden items only, which were left
// out.  A folder below it, or a file in it, keeps it.
void RemoveFolderLeftEmpty(int rootFd, const std::string& files, bool maildir) {
  std::vector<std::string> components = SplitRelative(files.substr(0, files.size() - 1));
  if (maildir) {
    if (components.size() < 2) return;  // DIR itself stays
    components.pop_back();
  }
  if (components.empty() || files.empty()) return;
  std::string ignored;
  bool empty = true;
  if (maildir) {
    const int fd = OpenFolderBelow(rootFd, components, false, &ignored);
    if (fd < 0) return;
    for (const char* sub : {"cur", "new", "tmp"})
      empty = unlinkat(fd, sub, AT_REMOVEDIR) == 0 && empty;
    close(fd);
  }
  const std::string name = components.back();
  components.pop_back();
  const int parent = components.empty() ? dup(rootFd) : OpenFolderBelow(rootFd, components, false, &ignored);
  if (parent < 0) return;
  if (empty) unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  close(parent);
}

// A worker that died while it wrote the item at `relative` may have left
// its temporary (OutputFile's ".pstfilter-PID-N") beside it: removed.  It
// may also have died after the rename and before its report, so that the
// file stands complete while the manifest calls the item failed; unless the
// file is one an earlier run wrote (`alsoFile` false), it goes too, so the
// tree holds exactly the files the manifest says were written.
void RemoveTemporaries(int rootFd, const std::string& relative, pid_t pid, bool alsoFile) {
  FolderCache folders(rootFd);
  std::string file, ignored;
  const int dirFd = folders.Open(relative, false, &file, &ignored);
  if (dirFd < 0) return;
  const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) close(listFd);
    return;
  }
  const std::string prefix = ".pstfilter-" + std::to_string(pid) + "-";
  while (const dirent* e = readdir(dir))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirFd, e->d_name, 0);
  closedir(dir);
  if (alsoFile) unlinkat(dirFd, file.c_str(), 0);
}

// Why an item a changed store left unreached failed.
std::string NotReachedText() { return std::string("not extracted: ") + kStoreChangedText; }

// The outcome of an item that no worker took: after an interrupt, a change
// of the store, or the end of every worker.
Outcome NotStarted(size_t index) {
  Outcome out;
  out.item = index;
  out.result.status = Interrupted() ? ManifestStatus::kCancelled : ManifestStatus::kFailed;
  if (Interrupted()) out.result.error = "interrupted before it was extracted";
  else if (gShared->storeChanged.load() != 0) out.result.error = NotReachedText();
  else out.result.error = "no worker process was left to extract it";
  return out;
}

// "F index relative": the name the worker gave the item's file (maildir,
// auto), when it is not the one it was handed.
bool ReportName(int out, const Task& task, const std::string& relative) {
  return relative == task.relative ||
         WriteAll(out, "F " + std::to_string(task.index) + " " + relative + "\n");
}

// The body of a worker process: takes the items of its command pipe `in`
// until it ends; reports on `out`.  Returns the process's exit status.
int WorkerMain(const RunContext& run, int in, int out) {
  StartStopWatch(&Interrupted, &StoppedExitCode, nullptr);
  HostSession session(run.session);
  std::string error, cannot;
  int32_t status = StatusOk;
  if (!session.Load(&error)) {
    cannot = "the filter library cannot be loaded: " + error;
  } else if ((status = session.Open(run.options->access.store, run.format, &error)) != StatusOk) {
    cannot = status < 0 ? "the store cannot be read: " + error
                        : "the store cannot be opened again" +
                              StatusSuffix(run.options->access.verbose, status);
  } else if (run.format == PST_FORMAT_ANSI && !run.options->access.codepage) {
    // The code page the files state is the one the listing found.
    session.SettleCodepage();
  }
  const bool mailbox = IsMailboxFormat(run.options->format);
  const MimeOptions mime = ExportMimeOptions(run.options->access.codepage.value_or(1252), run.options->vcard);
  std::unique_ptr<MessageFileService> service =
      mailbox ? nullptr
              : MakeExportService(run.options->format, run.options->writer, mime.codepage,
                                  run.options->vcard, run.options->hiddenItems);
  if (service != nullptr) session.SetStorageService(service.get());
  FolderCache folders(run.rootFd);
  // Each kept file's bytes are hashed as they are written, never read back;
  // with folder files (auto) they are also held, for an .ics or .vcf's piece.
  Digester hash(run.options->hashes);
  uint64_t bytes = 0;
  std::string captured;
  const bool capture = run.folderFiles && !mailbox;
  FolderPieceWriter pieces(run.spoolFd);
  const bool hooked = service != nullptr && service->SetWrittenHook([&](const uint8_t* p, size_t n) {
    hash.Update(p, n);
    bytes += n;
    if (capture) captured.append(reinterpret_cast<const char*>(p), n);
  });
  bool reported = true;
  std::string pending;
  // An item's "D" report waits for the next item's "S" when that one is
  // already here: one write for both.
  std::string report;
  char buffer[1 << 12];
  for (bool open = true; open && reported;) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) open = false;
    else pending.append(buffer, static_cast<size_t>(n));
    size_t used = 0;
    for (size_t end; reported && (end = pending.find('\n', used)) != std::string::npos;
         used = end + 1) {
      Task task;
      if (!ParseTaskLine(pending.substr(used, end - used), &task)) continue;
      report += "S " + std::to_string(task.index) + "\n";
      reported = WriteAll(out, report);
      report.clear();
      ManifestResult r;
      bool kept = false;
      FolderReport folder(&pieces);
      StopWatchArm armed;
      if (Interrupted()) {
        r.status = ManifestStatus::kCancelled;
        r.error = "interrupted before it was extracted";
      } else if (gShared->storeChanged.load() != 0) {
        r.error = NotReachedText();
      } else if (!cannot.empty()) {
        r.error = cannot;
      } else if (mailbox) {
        std::string relative;
        r = ExtractMailboxTask(run, task, &folders, &session, mime, &kept, &relative, &folder);
        reported = ReportName(out, task, relative) && reported;
      } else if (!task.expected.empty() && StillThere(run, task, &folders, &r)) {
        kept = true;
        if (run.folderFiles)
          SpoolKeptFormFile(run, task, &folders, &session, service.get(), mime, &folder);
      } else {
        std::string relative;
        captured.clear();
        r = ExtractOne(run, task, &folders, &session, service.get(), &hash, &bytes, &relative);
        if (r.status == ManifestStatus::kOk && !hooked) ReadBack(run, task, &folders, &r);
        reported = ReportName(out, task, relative) && reported;
        if (run.folderFiles && r.status == ManifestStatus::kOk)
          SpoolFormFile(task, relative, captured, r.error, &folder);
      }
      if (!folder.piece.empty()) {
        std::string line = "P " + std::to_string(task.index) + " " + folder.piece;
        if (folder.piece == ".ics" || folder.piece == ".vcf")
          line += " " + folder.at.file + " " + std::to_string(folder.at.offset) + " " +
                  std::to_string(folder.at.length);
        reported = reported && WriteAll(out, line + (folder.notes.empty() ? "" : " " + folder.notes) +
                                                 "\n");
      }
      report = DoneLine(task.index, r, kept);
    }
    pending.erase(0, used);
    if (!report.empty()) reported = reported && WriteAll(out, report);
    report.clear();
  }
  folders.Drop();
  session.SetStorageService(nullptr);
  session.Close();
  return reported ? 0 : 1;
}

// The cores this process may run on (its CPU affinity), at most 8.
uint32_t DefaultJobs() {
  const unsigned cores = UsableCores();
  return cores == 0 ? 1 : cores > 8 ? 8 : cores;
}

// The store_sha256 of DIR/summary.json ("" when there is none).
std::string EarlierStoreSha256(int rootFd) {
  const int fd = openat(rootFd, kSummaryName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(1 << 16, '\0');
  const ssize_t n = read(fd, text.data(), text.size());
  close(fd);
  if (n <= 0) return "";
  text.resize(static_cast<size_t>(n));
  text.erase(std::min(text.find('\n'), text.size()));
  std::map<std::string, std::string> fields;
  if (!ParseJsonObjectLine(text, &fields)) return "";
  auto sha = fields.find("store_sha256");
  return sha != fields.end() && sha->second.size() == 65 && sha->second[0] == '"'
             ? sha->second.substr(1)
             : "";
}

std::string JsonText(const std::string& utf8) {
  std::string out;
  AppendJsonString(utf8, &out);
  return out;
}

// summary.json's "store_md5" and "store_sha1", when --hash asks for them.
std::string StoreDigestKeys(unsigned hashes, bool hashed, const Digests& d) {
  std::string out;
  if ((hashes & kHashMd5) != 0) out += ",\"store_md5\":" + (hashed ? JsonText(d.md5) : "null");
  if ((hashes & kHashSha1) != 0) out += ",\"store_sha1\":" + (hashed ? JsonText(d.sha1) : "null");
  return out;
}

// A worker started by exec learns the run from its first line: "C" and
// name=hex words (the bytes of each value in hexadecimal, so that none
// holds a blank or a line end).  The password goes this way too, never on
// a command line.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string WorkerHello(const RunContext& run) {
  const ExtractAllOptions& o = *run.options;
  const SessionOptions& so = run.session;
  std::map<std::string, std::string> v = {
      {"store", o.access.store},
      {"library", so.libraryPath},
      {"skip", so.skipPasswordCheck ? "1" : "0"},
      {"known", so.knownNamedOnly ? "1" : "0"},
      {"charset", std::to_string(so.requestedCharset)},
      {"verbose", o.access.verbose ? "1" : "0"},
      {"format", FormatName(o.format)},
      {"writer", o.writer},
      {"vcard", o.vcard == VcardVersion::k30 ? "3" : "4"},
      {"hashes", std::to_string(o.hashes)},
      {"folders", run.folderFiles ? "1" : "0"},
      {"pst", std::to_string(run.format)},
  };
  if (o.access.codepage) v["codepage"] = std::to_string(*o.access.codepage);
  if (so.password.fixed) v["password"] = *so.password.fixed;
  std::string line = "C";
  for (const auto& [name, value] : v) line += " " + name + "=" + Hex(value);
  return line + "\n";
}

}  // namespace

Status RunExtractAll(const ExtractAllOptions& o) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& store = o.access.store;
  // DIR is checked before the store is read.
  std::string outputError;
  if (!PrepareOutputFolder(o.output, &outputError)) {
    ReportLine(o.access, Said("%s", ShownText(outputError).c_str()));
    return StatusCode::kExtractFailed;
  }
  OpenedStore opened;
  std::string usage;
  // The mail folder trees also hold the folders without items: the listing
  // reports them (sink.onFolder).
  StoreAccess listingAccess = o.access;
  listingAccess.listEmptyFolders = Format(o.format).placement == Placement::kPerFolder ||
                                   Format(o.format).accepts == Accepts::kEachInItsForm;
  if (Status status = OpenStoreForCommand(listingAccess, &opened, &usage); !status.ok()) {
    if (usage.empty()) return status;
    return {StatusCode::kUsage, ShownText(usage)};
  }
  // A memory file, so that a worker started by exec maps the same page.
  const int pageFd = memfd_create("pstfilter-workers", MFD_CLOEXEC);
  void* page = pageFd >= 0 && ftruncate(pageFd, sizeof(SharedState)) == 0
                   ? mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, pageFd, 0)
                   : MAP_FAILED;
  if (page == MAP_FAILED) {
    if (pageFd >= 0) close(pageFd);
    ReportLine(o.access, std::string("cannot map a page for the workers: ") + std::strerror(errno));
    return StatusCode::kFailed;
  }
  gShared = new (page) SharedState{};
  CatchStopSignals(&gShared->interrupted);
  // A worker that has died must fail its items, not end us through a write
  // to its command pipe.
  const auto oldPipe = signal(SIGPIPE, SIG_IGN);
  struct Release {
    void* page;
    int pageFd;
    void (*oldPipe)(int);
    ~Release() {
      ReleaseStopSignals();
      signal(SIGPIPE, oldPipe);
      gShared = nullptr;
      munmap(page, sizeof(SharedState));
      close(pageFd);
    }
  } release{page, pageFd, oldPipe};

  // DIR, held open: every path below it is taken from this descriptor.
  std::error_code ec;
  const int rootFd = open(o.output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    ReportLine(o.access, Said("cannot open the folder %s: %s", ShownText(o.output).c_str(),
                 std::strerror(errno)));
    return StatusCode::kExtractFailed;
  }
  struct CloseRoot {
    int fd, lock;
    ~CloseRoot() {
      if (lock >= 0) close(lock);
      close(fd);
    }
  } closeRoot{rootFd, -1};
  // One run at a time in DIR; then what a killed run left is removed.
  closeRoot.lock = LockOutputFolder(rootFd, &outputError);
  if (closeRoot.lock < 0) {
    ReportLine(o.access, Said("%s: %s", ShownText(o.output).c_str(), ShownText(outputError).c_str()));
    return StatusCode::kFailed;
  }
  RemoveOwnTemporaries(rootFd);

  RunContext run;
  run.options = &o;
  run.session = SessionOptionsFor(o.access);
  run.session.password.fixed = opened.session->answeredPassword();
  run.format = opened.recognition.format;
  run.rootFd = rootFd;
  const uint32_t jobs = o.jobs != 0 ? o.jobs : DefaultJobs();
  const bool mbox = o.format == FormatId::kMbox, maildir = o.format == FormatId::kMaildir;
  const bool autoForm = Format(o.format).accepts == Accepts::kEachInItsForm;
  run.folderFiles = o.folderFiles.value_or(true) && (mbox || maildir || autoForm);
  // mbox: the workers' pieces go to a spool folder of the run, emptied and
  // removed at its end.
  struct Spool {
    int rootFd = -1, fd = -1;
    void Empty() {
      DIR* dir = fd >= 0 ? fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0)) : nullptr;
      if (dir == nullptr) return;
      rewinddir(dir);  // the duplicate shares its offset with fd: read from the start
      while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') unlinkat(fd, e->d_name, 0);
      closedir(dir);
    }
    ~Spool() {
      if (fd < 0) return;
      Empty();
      close(fd);
      unlinkat(rootFd, kSpoolName, AT_REMOVEDIR);
    }
  } spool{rootFd};
  if (mbox || run.folderFiles) {
    if (mkdirat(rootFd, kSpoolName, 0700) != 0 && errno != EEXIST) {
      ReportLine(o.access, Said("%s: cannot make %s: %s", ShownText(o.output).c_str(), kSpoolName,
                   std::strerror(errno)));
      return StatusCode::kFailed;
    }
    spool.fd = openat(rootFd, kSpoolName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (spool.fd < 0) {
      ReportLine(o.access, Said("%s: cannot open %s: %s", ShownText(o.output).c_str(), kSpoolName,
                   std::strerror(errno)));
      return StatusCode::kFailed;
    }
    spool.Empty();  // pieces a run that was killed left
  }
  run.spoolFd = spool.fd;
  MboxAssembler assembler(rootFd, spool.fd);
  FolderFiles folderFiles(rootFd, spool.fd, o.hashes);
  bool folderItemsUnknown = false;  // summary.json's "folder_items_known"

  // --resume: the earlier lines that said ok, by key; an item whose file
  // still has that hash is kept (the worker checks).
  std::unordered_map<uint64_t, ManifestRecord> earlier;
  // --resume: the items whose worker died in the earlier run, by key, with
  // that line's error: failed again without a worker trying them.
  std::unordered_map<uint64_t, std::string> diedBefore;
  // The store's own hash: on --resume first of all (below), else beside
  // the extraction.
  uint64_t storeBytes = 0;
  std::string storeSha, storeHashError;
  Digests storeDigests;
  bool storeHashed = false;
  if (o.resume) {
    std::string error;
    ManifestReading reading;
    if (!ReadManifestAt(rootFd, kManifestName, &earlier, &error, &reading)) {
      ReportLine(o.access, Said("%s: %s", ShownText(o.output).c_str(), ShownText(error).c_str()));
      return reading.notRegular ? StatusCode::kUsage : StatusCode::kFailed;
    }
    if (reading.badLines != 0)
      ReportLine(o.access, Said("%s/%s: %llu line%s passed over (%s); %s extracted again",
                   ShownText(o.output).c_str(), kManifestName,
                   static_cast<unsigned long long>(reading.badLines),
                   reading.badLines == 1 ? "" : "s", reading.firstBad.c_str(),
                   reading.badLines == 1 ? "its item is" : "their items are"));
    for (auto it = earlier.begin(); it != earlier.end();) {
      if (!o.retryFailed && it->second.status == "failed" &&
          it->second.error.rfind(kWorkerDiedNote, 0) == 0)
        diedBefore.emplace(it->first, it->second.error);
      it = it->second.status == "ok" && !it->second.sha256.empty() ? std::next(it) : earlier.erase(it);
    }
    // The files from before are kept only when the runs that wrote them
    // were given this very store: the SHA-256 the lock file (else an
    // earlier summary) holds is this store's.
    std::string before = ReadFolderStoreSha(closeRoot.lock);
    if (before.empty()) before = EarlierStoreSha256(rootFd);
    storeHashed = HashFile(store, o.hashes, &storeBytes, &storeDigests, &storeHashError, &Interrupted);
    storeSha = storeDigests.sha256;
    if ((!earlier.empty() || !diedBefore.empty()) && (!storeHashed || before != storeSha)) {
      if (!Interrupted())
        ReportLine(o.access, Said("%s: %s; every item is extracted again", ShownText(o.output).c_str(),
                     before.empty() ? "no summary.json of an earlier run says which store its files "
                                      "came from"
                     : !storeHashed ? "the store cannot be hashed to compare it with the earlier run's"
                                    : "the store is not the one the earlier run extracted "
                                      "(its SHA-256 differs)"));
      // What the earlier run wrote is not this store's: it goes, so that the
      // tree holds this run's files alone.
      if (storeHashed && !Interrupted()) {
        std::vector<EarlierFile> files = EarlierFolderFiles(rootFd);
        for (const auto& [key, record] : earlier)
          files.push_back({record.file, record.offset ? std::string() : record.sha256});
        const uint64_t removed = RemoveEarlierFiles(rootFd, files);
        if (removed != 0)
          ReportLine(o.access, Said("%s: %llu file%s of the earlier run removed",
                                    ShownText(o.output).c_str(),
                                    static_cast<unsigned long long>(removed), removed == 1 ? "" : "s"));
      }
      earlier.clear();
      diedBefore.clear();
    }
  }
  // --resume: the earlier lines tell calendar and contact items only when
  // that run made folder files; else every kept item is read again for them.
  const bool folderKnown = o.resume && EarlierRunMadeFolderFiles(rootFd);
  // A run under way has no summary: one appears when the run ends.
  unlinkat(rootFd, kSummaryName, 0);
  // Another store's files (or files of a store not known): the folder
  // says no store until the new manifest has replaced the old.
  const bool sameStore = !earlier.empty() || !diedBefore.empty();
  ManifestWriter manifest;
  std::string manifestError;
  if ((!sameStore && !WriteFolderStoreSha(closeRoot.lock, "")) ||
      !manifest.Open(rootFd, kManifestName, "", sameStore, &manifestError) ||
      (sameStore && !WriteFolderStoreSha(closeRoot.lock, storeSha)) ||
      (!sameStore && storeHashed && !WriteFolderStoreSha(closeRoot.lock, storeSha))) {
    if (manifestError.empty()) manifestError = std::string("cannot write ") + kOutputLockName;
    ReportLine(o.access, Said("%s: %s", ShownText(o.output).c_str(), ShownText(manifestError).c_str()));
    return StatusCode::kFailed;
  }

  // The workers, forked before the listing: the listing streams into them.
  WorkerExec exec;
  if (!o.workerCommand.empty()) {
    exec.command = o.workerCommand;
    exec.inherited = {pageFd, rootFd};
    if (run.spoolFd >= 0) exec.inherited.push_back(run.spoolFd);
    exec.hello = WorkerHello(run);
  }
  WorkerPool pool([&run](int in, int out) { return WorkerMain(run, in, out); }, std::move(exec));
  for (uint32_t w = 0; w < jobs && pool.Start(); ++w) {
  }
  if (pool.Live() == 0) {
    ReportLine(o.access, std::string("cannot start a worker process: ") + std::strerror(errno));
    return StatusCode::kFailed;
  }
  std::thread storeHash([&] {
    if (!o.storeHash || o.resume) return;
    std::lock_guard<std::mutex> working(gHashGate);
    storeHashed = HashFile(store, o.hashes, &storeBytes, &storeDigests, &storeHashError, &HashStep);
    storeSha = storeDigests.sha256;
    if (storeHashed) WriteFolderStoreSha(closeRoot.lock, storeSha);
  });

  ProgressBar bar(!o.quiet && o.progressOut != nullptr, 0, o.progressOut);
  uint64_t listed = 0, done = 0, written = 0, kept = 0, failed = 0, cancelled = 0, skipped = 0,
           bytesWritten = 0, pathsCut = 0;
  std::map<size_t, InHand> inHand;  // by index: listed, not yet recorded
  // maildir, auto: whether each folder of files ("a/b/cur/", "a/b/") got
  // only hidden items, which were left out.
  std::map<std::string, bool> hiddenOnly;
  std::deque<size_t> waiting;       // in hand, to be handed to a worker
  bool manifestOk = true;
  std::string lines;
  const auto recordNow = [&](const Outcome& out) {
    auto found = inHand.find(out.item);
    if (found == inHand.end()) return;
    InHand& item = found->second;
    ManifestResult result = out.result;
    bool fromBefore = out.kept;
    if (result.status == ManifestStatus::kCancelled && item.earlier) {
      // Not reached again: the earlier line stands, checked on the next run.
      result.status = ManifestStatus::kOk;
      result.bytes = item.earlier->bytes;
      result.sha256 = item.earlier->sha256;
      result.md5 = item.earlier->md5;
      result.sha1 = item.earlier->sha1;
      fromBefore = true;
    }
    // A file kept from before keeps its line's warnings (the path cut among them).
    if (fromBefore && item.earlier) result.error = KeptWarnings(item.earlier->error);
    if (result.status == ManifestStatus::kOk) result.file = item.relative;
    if (run.folderFiles && result.status == ManifestStatus::kOk) {
      if (item.folderPiece == ".ics" || item.folderPiece == ".vcf") {
        result.folderFile = folderFiles.Add(item.folderBase, item.folderPiece, out.item, item.folderAt);
      } else if (item.folderPiece == "-") {
        result.folderFile = "";  // the notes say why
      } else if (item.folderPiece.empty() && item.task.folderItem && item.folderKnown) {
        // Kept from before without a worker reaching it (interrupted).
        result.folderFile = "";
        item.folderNotes = std::string(kLeftOutNote) + "interrupted before it was read";
      } else if (item.folderPiece.empty() && item.task.folderItem) {
        folderItemsUnknown = true;  // the next --resume reads every kept item again
      }
      if (!item.folderNotes.empty()) AddWarning(&result, item.folderNotes);
    }
    if (item.pathCut) {
      ++pathsCut;
      if (result.error.find(kPathCutNote) == std::string::npos)
        result.error = result.error.empty() ? kPathCutNote : result.error + "; " + kPathCutNote;
    }
    if (maildir || autoForm) {
      const std::string cur = item.relative.substr(0, item.relative.rfind('/') + 1);
      const bool hidden = result.status == ManifestStatus::kSkipped;
      hiddenOnly.emplace(cur, hidden).first->second &= hidden;
    }
    if (o.format != FormatId::kMsg) result.format = ManifestFormat(o.format, result.file);  // .msg manifests stay as they were
    AppendManifestLine(item.fields, result, &lines, o.hashes);
    ++done;
    if (fromBefore) {
      ++kept;
    } else if (result.status == ManifestStatus::kOk) {
      ++written;
      bytesWritten += result.bytes;
    } else if (result.status == ManifestStatus::kCancelled) {
      ++cancelled;
    } else if (result.status == ManifestStatus::kSkipped) {
      ++skipped;
    } else {
      ++failed;
      // The items a changed store left unreached: the manifest names them,
      // one message at the end says why.
      if (!(gShared->storeChanged.load() != 0 && result.error == NotReachedText())) {
        bar.Clear();
        ReportLine(o.access, ShownText(store) + ": " + ShownText(Label(item)) + ": " + result.error);
      }
    }
    inHand.erase(found);
  };
  // mbox: an item's entry goes into its folder's file in listing order, so
  // outcomes wait here for the ones before them.
  std::map<size_t, Outcome> arrived;
  size_t nextInOrder = 0;
  const auto placeEntry = [&](InHand& item, Outcome* out) {
    std::string why;
    uint64_t offset = 0;
    if (out->result.status == ManifestStatus::kOk) {
      if (assembler.AppendPiece(item.relative, out->item, &offset, &why)) {
        out->result.offset = offset;
      } else {
        out->result.status = ManifestStatus::kFailed;
        out->result.error = "not written: " + why;
        out->kept = false;
      }
    } else if (out->result.status == ManifestStatus::kCancelled && item.earlier &&
               item.earlier->offset) {
      // Not reached again: the earlier entry goes into the new file as it was.
      std::string entry;
      const std::string word =
          EarlierEntryWord(item.earlier->sha256, *item.earlier->offset, item.earlier->bytes);
      if (ReadEarlierEntry(rootFd, item.relative, word, &entry) &&
          assembler.AppendBytes(item.relative, entry, &offset, &why)) {
        out->result.status = ManifestStatus::kOk;
        out->result.error.clear();
        out->result.bytes = entry.size();
        out->result.sha256 = item.earlier->sha256;
        out->result.offset = offset;
        out->kept = true;
      }
    }
    if (out->kept && item.earlier && out->result.status == ManifestStatus::kOk)
      out->result.error = KeptWarnings(item.earlier->error);  // as recordNow keeps it
    item.earlier.reset();  // what stands is decided here
  };
  const auto record = [&](const Outcome& out) {
    if (!mbox) {
      recordNow(out);
      return;
    }
    arrived.emplace(out.item, out);
    for (auto it = arrived.begin(); it != arrived.end() && it->first == nextInOrder;
         it = arrived.erase(it), ++nextInOrder) {
      Outcome ready = it->second;
      if (auto found = inHand.find(ready.item); found != inHand.end())
        placeEntry(found->second, &ready);
      recordNow(ready);
    }
  };
  const auto flush = [&] {
    if (!manifest.Append(lines, &manifestError)) manifestOk = false;
    lines.clear();
    bar.Update(done, bytesWritten);
    // A caller's progress that answers false stops the run as Ctrl-C does.
    if (o.progress && !Interrupted() && !o.progress(done, listed)) gShared->interrupted.store(SIGINT);
  };
  const auto liveWorkers = [&] { return pool.Live(); };
  // The workers that take items: alive, their command pipe open.
  const auto takers = [&] {
    size_t n = 0;
    for (const WorkerProcess& w : pool.workers()) n += w.fd >= 0 && w.in >= 0 ? 1 : 0;
    return n;
  };
  // Reads the reports that have come (waiting up to `ms`), records them.
  const auto pump = [&](int ms) {
    std::vector<pollfd> polled;
    std::vector<WorkerProcess*> whose;
    for (WorkerProcess& w : pool.workers()) {
      if (w.fd < 0) continue;
      polled.push_back({w.fd, POLLIN, 0});
      whose.push_back(&w);
    }
    if (polled.empty()) return;
    if (poll(polled.data(), polled.size(), ms) < 0) return;
    for (size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      WorkerProcess& w = *whose[k];
      char buffer[1 << 14];
      const ssize_t n = read(w.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        w.pending.append(buffer, static_cast<size_t>(n));
        size_t used = 0;
        for (size_t end; (end = w.pending.find('\n', used)) != std::string::npos; used = end + 1) {
          const std::string line = w.pending.substr(used, end - used);
          Outcome out;
          if (line.compare(0, 2, "S ") == 0) {
            w.started = true;
          } else if (line.compare(0, 2, "F ") == 0) {
            // maildir, auto: the name the worker gave the item's file.
            size_t at = 2;
            const size_t index = std::strtoull(NextWord(line, &at).c_str(), nullptr, 10);
            if (auto item = inHand.find(index); item != inHand.end())
              item->second.relative = line.substr(at);
          } else if (line.compare(0, 2, "P ") == 0) {
            // folder files: the item's piece (".ics", ".vcf") or "-".
            size_t at = 2;
            const size_t index = std::strtoull(NextWord(line, &at).c_str(), nullptr, 10);
            const std::string piece = NextWord(line, &at);
            FolderPiece where;
            if (piece == ".ics" || piece == ".vcf") {
              where.file = NextWord(line, &at);
              where.offset = std::strtoull(NextWord(line, &at).c_str(), nullptr, 10);
              where.length = std::strtoull(NextWord(line, &at).c_str(), nullptr, 10);
            }
            if (auto item = inHand.find(index); item != inHand.end()) {
              item->second.folderPiece = piece;
              item->second.folderAt = std::move(where);
              item->second.folderNotes = line.substr(at);
            }
          } else if (ParseDoneLine(line, &out)) {
            if (!w.assigned.empty() && w.assigned.front() == out.item) w.assigned.pop_front();
            w.started = false;
            ++w.reported;
            record(out);
          }
        }
        w.pending.erase(0, used);
        continue;
      }
      // The worker has ended: an item it started and never reported
      // failed (cancelled, when a stop signal ended it); the ones it had
      // not started go to the others, and a new worker takes its place.
      const pid_t pid = w.pid;
      const int status = pool.Reap(&w);
      const bool startedOne = w.started && !w.assigned.empty();
      if (startedOne) {
        if (auto item = inHand.find(w.assigned.front()); item != inHand.end())
          for (const std::string& path : ItemFilePaths(o.format, item->second.relative))
            RemoveTemporaries(rootFd, path, pid, !mbox && !item->second.earlier);
        Outcome out;
        out.item = w.assigned.front();
        if (Interrupted()) {
          out.result.status = ManifestStatus::kCancelled;
          out.result.error = "interrupted while it was written; nothing kept";
        } else {
          out.result.error = std::string(kWorkerDiedNote) + " (" + WaitText(status) + ")";
        }
        record(out);
        w.assigned.pop_front();
      }
      w.started = false;
      for (size_t i : w.assigned) waiting.push_back(i);
      w.assigned.clear();
      // One that died before it did anything (it could not start) is not
      // replaced, so that a fault of every worker cannot start them forever.
      if ((startedOne || w.reported != 0) && !Interrupted() && gShared->storeChanged.load() == 0 &&
          !ForkBesideTheHash(&pool)) {
        bar.Clear();
        ReportLine(o.access, std::string("cannot start a worker process in place of one that "
                                         "ended: ") + std::strerror(errno));
      }
    }
    flush();
  };
  // Hands the waiting items to workers with room, waiting for room.
  const auto feed = [&] {
    while (!waiting.empty()) {
      const size_t index = waiting.front();
      InHand& item = inHand.at(index);
      if (Interrupted() || gShared->storeChanged.load() != 0 || takers() == 0) {
        waiting.pop_front();
        record(NotStarted(index));
        if (lines.size() > (1 << 16)) flush();
        continue;
      }
      WorkerProcess* to = nullptr;
      for (WorkerProcess& w : pool.workers())
        if (w.fd >= 0 && w.in >= 0 && w.assigned.size() < kInHandPerWorker &&
            (to == nullptr || w.assigned.size() < to->assigned.size()))
          to = &w;
      if (to == nullptr) {
        pump(200);
        continue;
      }
      waiting.pop_front();
      to->assigned.push_back(index);
      // A failed write means the worker has gone; its end of file comes
      // next and hands the item on.
      WriteAll(to->in, TaskLine(item.task));
    }
  };

  // The listing, every item's place in the tree decided as it comes.
  OutputTreePlan plan({kManifestName, kSummaryName, kOutputLockName, kSpoolName}, o.portableNames);
  if (mbox || maildir || run.folderFiles)
    plan.SetFolderRules(FolderSiblings(o.format, run.folderFiles),
                        maildir ? std::vector<std::string>{"cur", "new", "tmp"}
                                : std::vector<std::string>{});
  // The mail folder trees start at the store's visible tree (folder_root.h).
  const bool visible = (mbox || maildir || autoForm) && !o.storeFolderRoot;
  VisibleFolders visibleFolders(mbox || maildir);
  std::vector<std::string> visiblePath;
  // The root folder's mbox and folder files, named after it, beside the
  // top folders: taken before any folder is named (with the visible tree,
  // the root folder's items have a folder of their own).
  std::vector<std::string> rootsTaken;
  std::vector<bool> mailboxMade;  // by folder: its Maildir, or its mbox file as an ancestor
  std::vector<bool> aboveMade;    // by folder: the mail folders above it made
  // A folder's Maildir below DIR; the store's Inbox is the Maildir in DIR
  // itself (its subfolders below DIR/INBOX/).
  const auto MaildirOf = [&](uint32_t folder) {
    std::vector<std::string> components = MaildirComponents(plan.Components(folder));
    if (visible && components.size() == 1 && components[0] == kInboxName) components.clear();
    return components;
  };
  // Makes a folder's Maildir, or (mbox) its file, empty until an item's
  // entry comes; false with *why.
  const auto MakeMailFolder = [&](uint32_t folder, std::string* why) {
    if (folder >= mailboxMade.size()) mailboxMade.resize(folder + 1);
    mailboxMade[folder] = true;
    if (maildir) return MakeMaildir(rootFd, MaildirOf(folder), why);
    uint64_t ignored = 0;
    return assembler.AppendBytes(MboxRelativePath(plan.Components(folder), ""), "", &ignored, why);
  };
  const auto ReportFolderError = [&](const std::string& why) {
    bar.Clear();
    ReportLine(o.access, Said("%s: %s", ShownText(o.output).c_str(), ShownText(why).c_str()));
  };
  // The folders above `folder` (at `path`) are mail folders too, empty
  // unless items of their own come (the grouping folder of the hidden ones
  // is not).
  const auto MakeFoldersAbove = [&](uint32_t folder, const std::vector<std::string>& path) {
    if (!(mbox || maildir) || (folder < aboveMade.size() && aboveMade[folder])) return;
    if (folder >= aboveMade.size()) aboveMade.resize(folder + 1);
    aboveMade[folder] = true;
    for (size_t levels = 2; levels < path.size(); ++levels) {
      if (visible && levels == 2 && path[1] == kHiddenFoldersName) continue;
      const uint32_t above =
          plan.Folder(std::vector<std::string>(path.begin(), path.begin() + static_cast<long>(levels)));
      if (above < mailboxMade.size() && mailboxMade[above]) continue;
      std::string why;
      if (!MakeMailFolder(above, &why)) ReportFolderError(why);
    }
  };
  // The folders the listing reported without items, kept until it ends: a
  // folder named before the first item would settle an ANSI store's code
  // page before that item can, and the items' folders keep the names they
  // have without them.
  std::vector<ListedItem> emptyFolders;
  uint64_t emptyFoldersPlaced = 0;  // summary.json's "empty_folders"
  const auto PlaceEmptyFolder = [&](const std::vector<std::string>& listedPath) {
    std::vector<std::string> path = listedPath;
    if (visible) {
      path = visibleFolders.Map(listedPath);
      if (visibleFolders.IsTop(listedPath)) return;
    } else if (path.size() < 2) {
      return;  // the root folder: DIR itself
    }
    const uint32_t folder = plan.Folder(path);
    MakeFoldersAbove(folder, path);
    std::string why;
    if (mbox || maildir) {
      if (!(folder < mailboxMade.size() && mailboxMade[folder]) && !MakeMailFolder(folder, &why)) {
        ReportFolderError(why);
        return;
      }
    } else {
      const int fd = OpenFolderBelow(rootFd, plan.Components(folder), true, &why);
      if (fd < 0) {
        ReportFolderError(why);
        return;
      }
      close(fd);
    }
    ++emptyFoldersPlaced;
  };
  bool listedAll = false;
  std::string listingError;
  {
    HostSession& session = *opened.session;
    RecordingSink& sink = session.sink();
    sink.recordCalls = false;
    sink.keepItems = false;
    ListingRow row;
    sink.onItem = [&](const ListedItem& listedItem) {
      std::optional<uint64_t> number;
      if (sink.endMarks == 0) number = listed;
      FillRowFromItem(listedItem, &opened.ItemDecoder(), number, &row);
      const size_t index = listed++;
      InHand& item = inHand[index];
      item.key = row.key;
      item.number = number;
      item.fields = ManifestRowFields(row);
      item.pathCut = row.path.size() >= kFolderPathLevelBound;
      const std::string rootName = row.path.empty() ? "" : row.path[0];
      if ((mbox || maildir || run.folderFiles) && !visible &&
          std::find(rootsTaken.begin(), rootsTaken.end(), rootName) == rootsTaken.end()) {
        rootsTaken.push_back(rootName);
        for (const std::string& suffix : FolderSiblings(o.format, run.folderFiles))
          (void)plan.Reserve(0, SafeFolderName(rootName) + suffix);
      }
      if (visible) visiblePath = visibleFolders.Map(row.path);
      const std::vector<std::string>& path = visible ? visiblePath : row.path;
      const uint32_t folder = plan.Folder(path);
      MakeFoldersAbove(folder, path);
      std::string curPrefix;  // maildir
      if (mbox) {
        item.relative = MboxRelativePath(plan.Components(folder), rootName);
        if (run.folderFiles) item.folderBase = FolderFileBase(plan.Components(folder), rootName);
      } else if (maildir) {
        const std::vector<std::string> components = MaildirOf(folder);
        if (run.folderFiles)
          item.folderBase = FolderFileBase(MaildirComponents(plan.Components(folder)), rootName);
        std::string why;
        if (!(folder < mailboxMade.size() && mailboxMade[folder]) && !MakeMailFolder(folder, &why)) {
          bar.Clear();
          ReportLine(o.access, Said("%s: %s", ShownText(o.output).c_str(), ShownText(why).c_str()));
        }
        curPrefix = MaildirCurPrefix(components);
        item.relative = curPrefix + "*";
      } else {
        item.relative = plan.RelativePath(folder, plan.FileName(folder, row.name));
        if (o.format != FormatId::kMsg) item.relative = WithExtension(item.relative, ExportExtension(o.format));
        if (run.folderFiles) item.folderBase = FolderFileBase(plan.Components(folder), rootName);
      }
      item.task.index = index;
      item.task.key = row.key;
      item.task.mtime = TimeFromTicks(row.delivered ? row.delivered
                                                    : row.submitted ? row.submitted : row.modified);
      if (auto found = earlier.find(row.key); found != earlier.end()) {
        const std::string& file = found->second.file;
        if (maildir && file.compare(0, curPrefix.size(), curPrefix) == 0 &&
            file.find('/', curPrefix.size()) == std::string::npos) {
          item.relative = file;
          item.task.expected = found->second.sha256;
          item.earlier = std::move(found->second);
        } else if (mbox && file == item.relative && found->second.offset) {
          item.task.expected =
              EarlierEntryWord(found->second.sha256, *found->second.offset, found->second.bytes);
          item.earlier = std::move(found->second);
        } else if (!mbox && !maildir && IsItemFilePath(o.format, file, item.relative)) {
          item.relative = file;  // auto: in the form it took
          item.task.expected = found->second.sha256;
          item.earlier = std::move(found->second);
        }
        earlier.erase(found);
      }
      if (run.folderFiles && item.earlier) {
        item.folderKnown = folderKnown;
        item.task.folderItem = !folderKnown || item.earlier->folderItem;
      }
      item.task.relative = item.relative;
      bar.SetTotal(listed, false);
      if (auto died = diedBefore.find(row.key); died != diedBefore.end()) {
        Outcome out;
        out.item = index;
        const std::string& error = died->second;
        out.result.error = error.find(kNotTriedAgainNote) != std::string::npos
                               ? error
                               : error + "; " + kNotTriedAgainNote;
        diedBefore.erase(died);
        record(out);
        return;
      }
      waiting.push_back(index);
      feed();
    };
    sink.onFolder = [&](const ListedItem& listedFolder) {
      ListedItem& kept = emptyFolders.emplace_back();
      kept.nameParts = listedFolder.nameParts;
    };
    session.DeclareSection();
    listedAll = session.ReadAll(0, &listingError);
    sink.onItem = nullptr;
    sink.onFolder = nullptr;
    if (listedAll) {
      for (const ListedItem& listedFolder : emptyFolders) {
        FillRowFromItem(listedFolder, &opened.ItemDecoder(), std::nullopt, &row);
        PlaceEmptyFolder(row.path);
      }
    }
    emptyFolders.clear();
    session.Close();
    if (!listedAll && session.StoreChanged()) gShared->storeChanged.store(1);
  }
  opened.session.reset();
  earlier.clear();
  bar.SetTotal(listed, true);
  // The rest: every worker's command pipe closed, so each ends once its
  // items are done.
  feed();
  pool.CloseCommands();
  while (liveWorkers() > 0) {
    pump(200);
    // A worker that died handed its items back: its replacement takes them
    // and is told they are the last.
    feed();
    pool.CloseCommands();
  }
  // Items never reported (a report lost with its worker).
  while (!inHand.empty()) record(NotStarted(inHand.begin()->first));
  const bool storeChanged = gShared->storeChanged.load() != 0;
  for (const auto& [cur, only] : hiddenOnly)
    if (only) RemoveFolderLeftEmpty(rootFd, cur, maildir);
  std::string mboxError;
  if (mbox && !assembler.Finish(&mboxError)) {
    bar.Clear();
    ReportLine(o.access, Said("%s: %s", ShownText(o.output).c_str(), ShownText(mboxError).c_str()));
  }
  std::vector<FolderFileRecord> folderRecords;
  std::vector<std::string> folderWarnings;
  std::string folderError;
  if (run.folderFiles && !folderFiles.Finish(&folderRecords, &folderWarnings, &folderError)) {
    bar.Clear();
    ReportLine(o.access, Said("%s: %s", ShownText(o.output).c_str(), ShownText(folderError).c_str()));
  }
  for (const std::string& w : folderWarnings) {
    bar.Clear();
    ReportLine(o.access, Said("%s: warning: %s", ShownText(o.output).c_str(), ShownText(w).c_str()));
  }
  flush();
  bar.Clear();
  if (!manifest.Close(&manifestError)) manifestOk = false;
  storeHash.join();
  if (!listedAll && !Interrupted())
    ReportLine(o.access, ShownText(store) + ": the listing stopped: " + ShownText(listingError));

  if (pathsCut != 0)
    ReportLine(o.access, Said(
                 "%s: warning: %llu item%s lie%s 1,024 folder levels deep or deeper: "
                 "their paths lost the folders above (the manifest's \"error\" names them)",
                 ShownText(store).c_str(), static_cast<unsigned long long>(pathsCut),
                 pathsCut == 1 ? "" : "s", pathsCut == 1 ? "s" : ""));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool interrupted = Interrupted();
  char counts[256];
  std::snprintf(counts, sizeof counts,
                "%llu listed, %llu written, %llu kept from before, %llu failed, "
                "%llu cancelled, %.2f s%s",
                static_cast<unsigned long long>(listed), static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(kept), static_cast<unsigned long long>(failed),
                static_cast<unsigned long long>(cancelled), seconds,
                interrupted ? " (interrupted)" : "");
  ReportLine(o.access, ShownText(store) + ": " + counts);
  char secondsText[32];
  std::snprintf(secondsText, sizeof secondsText, "%.3f", seconds);
  std::string absolute = std::filesystem::absolute(store, ec).lexically_normal().string();
  if (ec) absolute = store;
  std::string summary = "{\"store\":" + JsonText(absolute) + ",\"store_bytes\":" +
                        (storeHashed ? std::to_string(storeBytes) : "null") +
                        ",\"store_sha256\":" + (storeHashed ? JsonText(storeDigests.sha256) : "null") +
                        StoreDigestKeys(o.hashes, storeHashed, storeDigests) +
                        ",\"listed\":" + std::to_string(listed) +
                        ",\"written\":" + std::to_string(written) +
                        ",\"kept\":" + std::to_string(kept) +
                        ",\"failed\":" + std::to_string(failed) +
                        ",\"cancelled\":" + std::to_string(cancelled) +
                        (mbox || maildir || autoForm
                             ? ",\"skipped\":" + std::to_string(skipped) +
                                   ",\"empty_folders\":" + std::to_string(emptyFoldersPlaced)
                             : "") +
                        ",\"interrupted\":" + (interrupted ? "true" : "false") +
                        ",\"jobs\":" + std::to_string(jobs) + ",\"seconds\":" + secondsText;
  if (run.folderFiles) {
    summary += ",\"folder_files\":" + FolderFilesJson(folderRecords, o.hashes);
    if (folderItemsUnknown) summary += ",\"folder_items_known\":false";
  }
  summary += "}\n";
  std::string summaryError;
  const bool summaryOk = WriteFileAt(rootFd, kSummaryName, summary, &summaryError);
  if (!manifestOk)
    ReportLine(o.access, Said("%s: %s", ShownText(o.output).c_str(), ShownText(manifestError).c_str()));
  if (!summaryOk)
    ReportLine(o.access, Said("%s: cannot write %s: %s", ShownText(o.output).c_str(), kSummaryName,
                 summaryError.c_str()));
  if (o.storeHash && !storeHashed && !interrupted)
    ReportLine(o.access, Said("%s: cannot hash the store: %s", ShownText(store).c_str(),
                 ShownText(storeHashError).c_str()));
  if (interrupted) return Status::Interrupted(StoppedSignal());
  if (storeChanged) {
    ReportLine(o.access, ShownText(store) + ": " + kStoreChangedText +
                             "; the files written before are kept");
    return StatusCode::kNotAStore;
  }
  if (!listedAll || !manifestOk || !summaryOk || !mboxError.empty() || !folderError.empty())
    return StatusCode::kFailed;
  return failed != 0 ? StatusCode::kExtractFailed : StatusCode::kOk;
}

int RunExtractAllWorker(const std::vector<std::string>& fds) {
  std::vector<int> fd;
  for (const std::string& word : fds) fd.push_back(std::atoi(word.c_str()));
  if (fd.size() < 4) return 2;
  const int in = fd[0], out = fd[1], pageFd = fd[2];
  // The first line, read a byte at a time: the items follow it on the pipe.
  std::string hello;
  for (char c; hello.size() < (1 << 20);) {
    const ssize_t n = read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    hello.push_back(c);
  }
  if (hello.compare(0, 2, "C ") != 0) return 2;
  std::map<std::string, std::string> v;
  for (size_t at = 2; at < hello.size();) {
    const std::string word = NextWord(hello, &at);
    const size_t eq = word.find('=');
    if (eq != std::string::npos) v[word.substr(0, eq)] = Unhex(word.substr(eq + 1));
  }
  void* page = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, pageFd, 0);
  if (page == MAP_FAILED) return 2;
  gShared = static_cast<SharedState*>(page);
  ExtractAllOptions o;
  o.access.store = v["store"];
  o.access.verbose = v["verbose"] == "1";
  if (v.count("codepage") != 0) o.access.codepage = static_cast<uint32_t>(std::stoul(v["codepage"]));
  const FormatInfo* format = FindFormat(v["format"]);
  if (format == nullptr) return 2;
  o.format = format->id;
  o.writer = v["writer"];
  o.vcard = v["vcard"] == "3" ? VcardVersion::k30 : VcardVersion::k40;
  o.hashes = static_cast<unsigned>(std::stoul("0" + v["hashes"]));
  RunContext run;
  run.options = &o;
  run.session.libraryPath = v["library"];
  run.session.skipPasswordCheck = v["skip"] == "1";
  run.session.knownNamedOnly = v["known"] == "1";
  run.session.requestedCharset = static_cast<uint32_t>(std::stoul("0" + v["charset"]));
  if (v.count("password") != 0) run.session.password.fixed = v["password"];
  run.format = static_cast<uint16_t>(std::stoul("0" + v["pst"]));
  run.folderFiles = v["folders"] == "1";
  run.rootFd = fd[3];
  run.spoolFd = fd.size() > 4 ? fd[4] : -1;
  for (int k : {in, out, pageFd, run.rootFd, run.spoolFd})
    if (k >= 0) fcntl(k, F_SETFD, FD_CLOEXEC);
  CatchStopSignals(&gShared->interrupted);
  signal(SIGPIPE, SIG_IGN);
  return WorkerMain(run, in, out);
}
