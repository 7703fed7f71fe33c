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
#include "export/sink.h"
#include "export/extract_summary.h"
#include "export/extract_resume.h"

namespace {

using Task = WorkerTask;
using Outcome = WorkerOutcome;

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
constexpr char kNotTriedAgainNote[] = "not tried again (--retry-failed tries it)";

constexpr char kPathCutNote[] =
    "the folder path is cut at 1,024 levels: the folders above it are not named";

// The page shared with the worker processes.
struct SharedState {
  std::atomic<int> interrupted;   // set by SIGINT in any of the processes
  std::atomic<int> storeChanged;  // set by a worker whose store changed under it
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
  int spoolFd = -1;          // mbox, folder files: the workers' pieces (mailbox_output.h)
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
    r.error =
        ExtractFailureText(status, hostFailure.empty() ? "" : task.relative + ": " + hostFailure,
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

}  // namespace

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

namespace {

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
void SpoolFolderItem(const Task& task, const MailboxItem& item, FolderReport* report) {
  if (!item.isFolderItem) {
    if (task.folderItem) report->piece = ".";  // --resume: not one after all
    return;
  }
  SpoolFolderText(item.folderConverted ? item.folderItem.extension : "", item.folderItem.text,
                  item.folderItem.warnings, item.folderError, report);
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
void SpoolFormFile(const Task& task, const std::string& relative, const std::string& bytes,
                   const std::string& error, FolderReport* report) {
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
  const std::string form =
      task.relative.substr(std::min(task.relative.rfind('.'), task.relative.size()));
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
  if (Interrupted())
    out.result.error = "interrupted before it was extracted";
  else if (gShared->storeChanged.load() != 0)
    out.result.error = NotReachedText();
  else
    out.result.error = "no worker process was left to extract it";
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
  const MimeOptions mime =
      ExportMimeOptions(run.options->access.codepage.value_or(1252), run.options->vcard);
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
  const bool hooked =
      service != nullptr && service->SetWrittenHook([&](const uint8_t* p, size_t n) {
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
    if (n <= 0)
      open = false;
    else
      pending.append(buffer, static_cast<size_t>(n));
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
        reported = reported &&
                   WriteAll(out, line + (folder.notes.empty() ? "" : " " + folder.notes) + "\n");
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
      {"recovered", so.listRecovered ? "1" : "0"},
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

namespace {

// The run's shared page and signal handling, given back at its end.
struct SharedPage {
  int fd = -1;
  void* page = MAP_FAILED;
  void (*oldPipe)(int) = SIG_DFL;
  ~SharedPage() {
    if (page == MAP_FAILED) {
      if (fd >= 0) close(fd);
      return;
    }
    ReleaseStopSignals();
    signal(SIGPIPE, oldPipe);
    gShared = nullptr;
    munmap(page, sizeof(SharedState));
    close(fd);
  }
};

// DIR, held open (every path below it is taken from this descriptor), and
// the lock of the run.
struct RootFolder {
  int fd = -1, lock = -1;
  ~RootFolder() {
    if (lock >= 0) close(lock);
    if (fd >= 0) close(fd);
  }
};

// mbox, folder files: the workers' pieces go to a spool folder of the run,
// emptied and removed at its end.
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
};

// One extract --all: the store opened and DIR made ready, the listing
// planned and streamed into the worker pool, the outcomes collected into
// the sink and the manifest, the summary written.  The members end in the
// reverse of their order: the pool before the manifest, the sink before
// the spool, DIR's lock last but the page.
class ExtractAllRun {
 public:
  explicit ExtractAllRun(const ExtractAllOptions& options)
      : o(options),
        store(options.access.store),
        bar(!options.quiet && options.progressOut != nullptr, 0, options.progressOut) {}
  Status Run();

 private:
  // Each answers nothing when the run goes on, else the run's status.
  std::optional<Status> OpenStoreAndFolder();
  std::optional<Status> MakeSpoolAndSink();
  std::optional<Status> ReadEarlierRun();
  std::optional<Status> OpenManifest();
  std::optional<Status> StartWorkers();
  void List();
  void CollectTheRest();
  Status Finish();

  void ListItem(const ListedItem& listedItem, bool numbered, ListingRow* row);
  void PlaceEmptyFolder(const std::vector<std::string>& listedPath);
  void RecordNow(const Outcome& out);
  void Record(const Outcome& out);
  void Flush();
  size_t Takers() const;
  void Pump(int ms);
  void ReadReports(WorkerProcess& w, const char* bytes, size_t n);
  void WorkerEnded(WorkerProcess& w);
  void Feed();
  void ReportFolderError(const std::string& why);

  const ExtractAllOptions& o;
  const std::string& store;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  OpenedStore opened;
  SharedPage shared;
  RootFolder root;
  int rootFd = -1;
  RunContext run;
  uint32_t jobs = 1;
  bool perFolder = false, folderTree = false, visible = false;
  Spool spool;
  std::unique_ptr<OutputTreePlan> plan;
  ProgressBar bar;
  std::unique_ptr<ExportSink> itemSink;
  std::unique_ptr<FolderFiles> folderFiles;
  bool folderItemsUnknown = false;  // summary.json's "folder_items_known"

  // --resume: the earlier lines that said ok, by key; an item whose file
  // still has that hash is kept (the worker checks).
  std::unordered_map<uint64_t, ManifestRecord> earlier;
  // --resume: the items whose worker died in the earlier run, by key, with
  // that line's error: failed again without a worker trying them.
  std::unordered_map<uint64_t, std::string> diedBefore;
  // The store's own hash: on --resume first of all, else beside the
  // extraction.
  uint64_t storeBytes = 0;
  std::string storeSha, storeHashError;
  Digests storeDigests;
  bool storeHashed = false;
  // --resume: the earlier lines tell calendar and contact items only when
  // that run made folder files; else every kept item is read again for them.
  bool folderKnown = false;

  ManifestWriter manifest;
  std::string manifestError;
  std::unique_ptr<WorkerPool> pool;
  std::thread storeHash;

  uint64_t listed = 0, done = 0, written = 0, kept = 0, failed = 0, cancelled = 0, skipped = 0,
           bytesWritten = 0, pathsCut = 0;
  std::map<size_t, InHand> inHand;  // by index: listed, not yet recorded
  std::deque<size_t> waiting;       // in hand, to be handed to a worker
  bool manifestOk = true;
  std::string lines;

  std::unique_ptr<VisibleFolders> visibleFolders;
  std::vector<std::string> visiblePath;
  // The root folder's mbox and folder files, named after it, beside the
  // top folders: taken before any folder is named (with the visible tree,
  // the root folder's items have a folder of their own).
  std::vector<std::string> rootsTaken;
  uint64_t emptyFoldersPlaced = 0;  // summary.json's "empty_folders"
  bool listedAll = false;
  std::string listingError;
};

Status ExtractAllRun::Run() {
  for (std::optional<Status> (ExtractAllRun::*step)() :
       {&ExtractAllRun::OpenStoreAndFolder, &ExtractAllRun::MakeSpoolAndSink,
        &ExtractAllRun::ReadEarlierRun, &ExtractAllRun::OpenManifest, &ExtractAllRun::StartWorkers})
    if (std::optional<Status> status = (this->*step)()) return *status;
  List();
  CollectTheRest();
  return Finish();
}

std::optional<Status> ExtractAllRun::OpenStoreAndFolder() {
  // DIR is checked before the store is read.
  std::string outputError;
  if (!PrepareOutputFolder(o.output, &outputError)) {
    ReportLine(o.access, Said("%s", ShownText(outputError).c_str()));
    return StatusCode::kExtractFailed;
  }
  std::string usage;
  // The mail folder trees also hold the folders without items: the listing
  // reports them (sink.onFolder).
  StoreAccess listingAccess = o.access;
  listingAccess.listEmptyFolders = Format(o.format).placement == Placement::kPerFolder ||
                                   Format(o.format).accepts == Accepts::kEachInItsForm;
  if (Status status = OpenStoreForCommand(listingAccess, &opened, &usage); !status.ok()) {
    if (usage.empty()) return status;
    return Status{StatusCode::kUsage, ShownText(usage)};
  }
  // A memory file, so that a worker started by exec maps the same page.
  shared.fd = memfd_create("pstfilter-workers", MFD_CLOEXEC);
  shared.page =
      shared.fd >= 0 && ftruncate(shared.fd, sizeof(SharedState)) == 0
          ? mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, shared.fd, 0)
          : MAP_FAILED;
  if (shared.page == MAP_FAILED) {
    ReportLine(o.access, std::string("cannot map a page for the workers: ") + std::strerror(errno));
    return StatusCode::kFailed;
  }
  gShared = new (shared.page) SharedState{};
  CatchStopSignals(&gShared->interrupted);
  // A worker that has died must fail its items, not end us through a write
  // to its command pipe.
  shared.oldPipe = signal(SIGPIPE, SIG_IGN);

  rootFd = open(o.output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    ReportLine(o.access, Said("cannot open the folder %s: %s", ShownText(o.output).c_str(),
                              std::strerror(errno)));
    return StatusCode::kExtractFailed;
  }
  root.fd = rootFd;
  // One run at a time in DIR; then what a killed run left is removed.
  root.lock = LockOutputFolder(rootFd, &outputError);
  if (root.lock < 0) {
    ReportLine(o.access,
               Said("%s: %s", ShownText(o.output).c_str(), ShownText(outputError).c_str()));
    return StatusCode::kFailed;
  }
  RemoveOwnTemporaries(rootFd);
  return std::nullopt;
}

std::optional<Status> ExtractAllRun::MakeSpoolAndSink() {
  run.options = &o;
  run.session = SessionOptionsFor(o.access);
  run.session.password.fixed = opened.session->answeredPassword();
  run.format = opened.recognition.format;
  run.rootFd = rootFd;
  jobs = o.jobs != 0 ? o.jobs : DefaultJobs();
  perFolder = Format(o.format).placement == Placement::kPerFolder;
  // The mail folder trees (mbox, maildir) and auto's: the visible tree, the
  // empty folders, the items left out.
  folderTree = perFolder || Format(o.format).accepts == Accepts::kEachInItsForm;
  run.folderFiles = o.folderFiles.value_or(true) && folderTree;
  spool.rootFd = rootFd;
  if (SinkUsesSpool(o.format, run.folderFiles)) {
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
  // Every item's place in the tree is decided as the listing comes.
  plan = std::make_unique<OutputTreePlan>(
      std::vector<std::string>{kManifestName, kSummaryName, kOutputLockName, kSpoolName},
      o.portableNames);
  // The mail folder trees start at the store's visible tree (folder_root.h).
  visible = folderTree && !o.storeFolderRoot;
  SinkSetting setting;
  setting.rootFd = rootFd;
  setting.spoolFd = spool.fd;
  setting.plan = plan.get();
  setting.visible = visible;
  setting.folderFiles = run.folderFiles;
  setting.format = o.format;
  setting.reportFolderError = [this](const std::string& why) { ReportFolderError(why); };
  itemSink = o.makeSink ? o.makeSink(setting) : MakeExportSink(setting);
  if (!itemSink) return StatusCode::kFailed;
  if (perFolder || run.folderFiles)
    plan->SetFolderRules(FolderSiblings(o.format, run.folderFiles), itemSink->FolderSubfolders());
  folderFiles = std::make_unique<FolderFiles>(rootFd, spool.fd, o.hashes);
  return std::nullopt;
}

std::optional<Status> ExtractAllRun::ReadEarlierRun() {
  if (o.resume) {
    EarlierRun before;
    if (std::optional<Status> status =
            ::ReadEarlierRun(o, rootFd, root.lock, &Interrupted,
                             {&storeBytes, &storeDigests, &storeHashError, &storeHashed}, &before))
      return status;
    storeSha = storeDigests.sha256;
    earlier = std::move(before.earlier);
    diedBefore = std::move(before.diedBefore);
  }
  // --resume: the earlier lines tell calendar and contact items only when
  // that run made folder files; else every kept item is read again for them.
  folderKnown = o.resume && EarlierRunMadeFolderFiles(rootFd);
  return std::nullopt;
}

std::optional<Status> ExtractAllRun::OpenManifest() {
  // A run under way has no summary: one appears when the run ends.
  unlinkat(rootFd, kSummaryName, 0);
  // Another store's files (or files of a store not known): the folder
  // says no store until the new manifest has replaced the old.
  const bool sameStore = !earlier.empty() || !diedBefore.empty();
  if ((!sameStore && !WriteFolderStoreSha(root.lock, "")) ||
      !manifest.Open(rootFd, kManifestName, "", sameStore, &manifestError) ||
      (sameStore && !WriteFolderStoreSha(root.lock, storeSha)) ||
      (!sameStore && storeHashed && !WriteFolderStoreSha(root.lock, storeSha))) {
    if (manifestError.empty()) manifestError = std::string("cannot write ") + kOutputLockName;
    ReportLine(o.access,
               Said("%s: %s", ShownText(o.output).c_str(), ShownText(manifestError).c_str()));
    return StatusCode::kFailed;
  }
  return std::nullopt;
}

std::optional<Status> ExtractAllRun::StartWorkers() {
  // The workers, forked before the listing: the listing streams into them.
  WorkerExec exec;
  if (!o.workerCommand.empty()) {
    exec.command = o.workerCommand;
    exec.inherited = {shared.fd, rootFd};
    if (run.spoolFd >= 0) exec.inherited.push_back(run.spoolFd);
    exec.hello = WorkerHello(run);
  }
  const RunContext& context = run;
  pool = std::make_unique<WorkerPool>(
      [&context](int in, int out) { return WorkerMain(context, in, out); }, std::move(exec));
  for (uint32_t w = 0; w < jobs && pool->Start(); ++w) {}
  if (pool->Live() == 0) {
    ReportLine(o.access, std::string("cannot start a worker process: ") + std::strerror(errno));
    return StatusCode::kFailed;
  }
  storeHash = std::thread([this] {
    if (!o.storeHash || o.resume) return;
    std::lock_guard<std::mutex> working(gHashGate);
    storeHashed = HashFile(store, o.hashes, &storeBytes, &storeDigests, &storeHashError, &HashStep);
    storeSha = storeDigests.sha256;
    if (storeHashed) WriteFolderStoreSha(root.lock, storeSha);
  });
  return std::nullopt;
}

void ExtractAllRun::ReportFolderError(const std::string& why) {
  bar.Clear();
  ReportLine(o.access, Said("%s: %s", ShownText(o.output).c_str(), ShownText(why).c_str()));
}

// The manifest line of an item's outcome, its counts and its message.
void ExtractAllRun::RecordNow(const Outcome& out) {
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
      result.folderFile =
          folderFiles->Add(item.folderBase, item.folderPiece, out.item, item.folderAt);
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
  itemSink->Recorded(item, result.status);
  if (o.format != FormatId::kMsg)
    result.format = ManifestFormat(o.format, result.file);  // .msg manifests stay as they were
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
}

// The sink passes an outcome on when its turn comes.
void ExtractAllRun::Record(const Outcome& out) {
  itemSink->AcceptResult(out, &inHand, [this](const Outcome& ready) { RecordNow(ready); });
}

void ExtractAllRun::Flush() {
  if (!manifest.Append(lines, &manifestError)) manifestOk = false;
  lines.clear();
  bar.Update(done, bytesWritten);
  // A caller's progress that answers false stops the run as Ctrl-C does.
  if (o.progress && !Interrupted() && !o.progress(done, listed)) gShared->interrupted.store(SIGINT);
}

// The workers that take items: alive, their command pipe open.
size_t ExtractAllRun::Takers() const {
  size_t n = 0;
  for (const WorkerProcess& w : pool->workers()) n += w.fd >= 0 && w.in >= 0 ? 1 : 0;
  return n;
}

// Reads the reports that have come (waiting up to `ms`), records them.
void ExtractAllRun::Pump(int ms) {
  std::vector<pollfd> polled;
  std::vector<WorkerProcess*> whose;
  for (WorkerProcess& w : pool->workers()) {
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
      ReadReports(w, buffer, static_cast<size_t>(n));
      continue;
    }
    WorkerEnded(w);
  }
  Flush();
}

// A worker's report lines: "S" (started its next item), "F" (maildir,
// auto: the name it gave the item's file), "P" (folder files: the item's
// piece) and "D" (done).
void ExtractAllRun::ReadReports(WorkerProcess& w, const char* bytes, size_t n) {
  w.pending.append(bytes, n);
  size_t used = 0;
  for (size_t end; (end = w.pending.find('\n', used)) != std::string::npos; used = end + 1) {
    const std::string line = w.pending.substr(used, end - used);
    Outcome out;
    if (line.compare(0, 2, "S ") == 0) {
      w.started = true;
    } else if (line.compare(0, 2, "F ") == 0) {
      size_t at = 2;
      const size_t index = std::strtoull(NextWord(line, &at).c_str(), nullptr, 10);
      if (auto item = inHand.find(index); item != inHand.end())
        item->second.relative = line.substr(at);
    } else if (line.compare(0, 2, "P ") == 0) {
      // The item's piece (".ics", ".vcf") or "-".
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
      Record(out);
    }
  }
  w.pending.erase(0, used);
}

// The worker has ended: an item it started and never reported failed
// (cancelled, when a stop signal ended it); the ones it had not started go
// to the others, and a new worker takes its place.
void ExtractAllRun::WorkerEnded(WorkerProcess& w) {
  const pid_t pid = w.pid;
  const int status = pool->Reap(&w);
  const bool startedOne = w.started && !w.assigned.empty();
  if (startedOne) {
    if (auto item = inHand.find(w.assigned.front()); item != inHand.end())
      for (const std::string& path : ItemFilePaths(o.format, item->second.relative))
        RemoveTemporaries(rootFd, path, pid, itemSink->LeavesItemFile(item->second));
    Outcome out;
    out.item = w.assigned.front();
    if (Interrupted()) {
      out.result.status = ManifestStatus::kCancelled;
      out.result.error = "interrupted while it was written; nothing kept";
    } else {
      out.result.error = std::string(kWorkerDiedNote) + " (" + WaitText(status) + ")";
    }
    Record(out);
    w.assigned.pop_front();
  }
  w.started = false;
  for (size_t i : w.assigned) waiting.push_back(i);
  w.assigned.clear();
  // One that died before it did anything (it could not start) is not
  // replaced, so that a fault of every worker cannot start them forever.
  if ((startedOne || w.reported != 0) && !Interrupted() && gShared->storeChanged.load() == 0 &&
      !ForkBesideTheHash(pool.get())) {
    bar.Clear();
    ReportLine(o.access, std::string("cannot start a worker process in place of one that "
                                     "ended: ") +
                             std::strerror(errno));
  }
}

// Hands the waiting items to workers with room, waiting for room.
void ExtractAllRun::Feed() {
  while (!waiting.empty()) {
    const size_t index = waiting.front();
    InHand& item = inHand.at(index);
    if (Interrupted() || gShared->storeChanged.load() != 0 || Takers() == 0) {
      waiting.pop_front();
      Record(NotStarted(index));
      if (lines.size() > (1 << 16)) Flush();
      continue;
    }
    WorkerProcess* to = nullptr;
    for (WorkerProcess& w : pool->workers())
      if (w.fd >= 0 && w.in >= 0 && w.assigned.size() < kInHandPerWorker &&
          (to == nullptr || w.assigned.size() < to->assigned.size()))
        to = &w;
    if (to == nullptr) {
      Pump(200);
      continue;
    }
    waiting.pop_front();
    to->assigned.push_back(index);
    // A failed write means the worker has gone; its end of file comes
    // next and hands the item on.
    WriteAll(to->in, TaskLine(item.task));
  }
}

// A folder the listing reported without items, made once the listing has
// ended: a folder named before the first item would settle an ANSI store's
// code page before that item can, and the items' folders keep the names
// they have without them.
void ExtractAllRun::PlaceEmptyFolder(const std::vector<std::string>& listedPath) {
  std::vector<std::string> path = listedPath;
  if (visible) {
    path = visibleFolders->Map(listedPath);
    if (visibleFolders->IsTop(listedPath)) return;
  } else if (path.size() < 2) {
    return;  // the root folder: DIR itself
  }
  std::string why;
  if (!itemSink->BeginEmptyFolder(plan->Folder(path), path, &why)) {
    ReportFolderError(why);
    return;
  }
  ++emptyFoldersPlaced;
}

// A listed item: its place in the tree and its task, handed to a worker
// (or failed again: its worker died in the earlier run).
void ExtractAllRun::ListItem(const ListedItem& listedItem, bool numbered, ListingRow* rowOut) {
  ListingRow& row = *rowOut;
  std::optional<uint64_t> number;
  if (numbered) number = listed;
  FillRowFromItem(listedItem, &opened.ItemDecoder(), number, &row);
  const size_t index = listed++;
  InHand& item = inHand[index];
  item.key = row.key;
  item.number = number;
  item.fields = ManifestRowFields(row);
  item.pathCut = row.path.size() >= kFolderPathLevelBound;
  const std::string rootName = row.path.empty() ? "" : row.path[0];
  if ((perFolder || run.folderFiles) && !visible &&
      std::find(rootsTaken.begin(), rootsTaken.end(), rootName) == rootsTaken.end()) {
    rootsTaken.push_back(rootName);
    for (const std::string& suffix : FolderSiblings(o.format, run.folderFiles))
      (void)plan->Reserve(0, SafeFolderName(rootName) + suffix);
  }
  if (visible && !row.recovered.empty() && row.path.size() >= 2) {
    // A recovered item: its former folder as the visible tree shows it, under
    // "Recovered" at the tree's top (the listing puts that level second).
    std::vector<std::string> former{row.path[0]};
    former.insert(former.end(), row.path.begin() + 2, row.path.end());
    visiblePath = visibleFolders->Map(former);
    // Only the tree's own top Inbox is the mailbox's INBOX: this one keeps
    // its listed name (the tail of the former path, as Map keeps it).
    if (visiblePath.size() > 1 && visiblePath[1] == kInboxName &&
        former.size() >= visiblePath.size())
      visiblePath[1] = former[former.size() - (visiblePath.size() - 1)];
    visiblePath.insert(visiblePath.begin() + 1, row.path[1]);
  } else if (visible) {
    visiblePath = visibleFolders->Map(row.path);
  }
  const std::vector<std::string>& path = visible ? visiblePath : row.path;
  const uint32_t folder = plan->Folder(path);
  itemSink->BeginFolder(folder, path);
  itemSink->PlaceItem(folder, rootName, row.name, &item);
  item.task.index = index;
  item.task.key = row.key;
  item.task.mtime = TimeFromTicks(row.delivered   ? row.delivered
                                  : row.submitted ? row.submitted
                                                  : row.modified);
  if (auto found = earlier.find(row.key); found != earlier.end()) {
    if (itemSink->KeepsEarlier(found->second, &item)) item.earlier = std::move(found->second);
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
    Record(out);
    return;
  }
  waiting.push_back(index);
  Feed();
}

// The listing, every item's place in the tree decided as it comes.
void ExtractAllRun::List() {
  visibleFolders = std::make_unique<VisibleFolders>(perFolder);
  // The folders the listing reported without items, kept until it ends
  // (PlaceEmptyFolder).
  std::vector<ListedItem> emptyFolders;
  HostSession& session = *opened.session;
  RecordingSink& sink = session.sink();
  sink.recordCalls = false;
  sink.keepItems = false;
  ListingRow row;
  sink.onItem = [&](const ListedItem& listedItem) {
    ListItem(listedItem, sink.endMarks == 0, &row);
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
  opened.session.reset();
  earlier.clear();
  bar.SetTotal(listed, true);
}

// The rest: every worker's command pipe closed, so each ends once its items
// are done.
void ExtractAllRun::CollectTheRest() {
  Feed();
  pool->CloseCommands();
  while (pool->Live() > 0) {
    Pump(200);
    // A worker that died handed its items back: its replacement takes them
    // and is told they are the last.
    Feed();
    pool->CloseCommands();
  }
  // Items never reported (a report lost with its worker).
  while (!inHand.empty()) Record(NotStarted(inHand.begin()->first));
}

// The sink and the folder files finished, the manifest closed, the counts
// said and summary.json written; the run's exit code.
Status ExtractAllRun::Finish() {
  const bool storeChanged = gShared->storeChanged.load() != 0;
  std::string sinkError;
  const bool sinkOk = itemSink->Finish(&sinkError);
  if (!sinkOk) ReportFolderError(sinkError);
  std::vector<FolderFileRecord> folderRecords;
  std::vector<std::string> folderWarnings;
  std::string folderError;
  if (run.folderFiles && !folderFiles->Finish(&folderRecords, &folderWarnings, &folderError)) {
    bar.Clear();
    ReportLine(o.access,
               Said("%s: %s", ShownText(o.output).c_str(), ShownText(folderError).c_str()));
  }
  for (const std::string& w : folderWarnings) {
    bar.Clear();
    ReportLine(o.access,
               Said("%s: warning: %s", ShownText(o.output).c_str(), ShownText(w).c_str()));
  }
  Flush();
  bar.Clear();
  if (!manifest.Close(&manifestError)) manifestOk = false;
  storeHash.join();
  if (!listedAll && !Interrupted())
    ReportLine(o.access, ShownText(store) + ": the listing stopped: " + ShownText(listingError));

  if (pathsCut != 0)
    ReportLine(o.access,
               Said("%s: warning: %llu item%s lie%s 1,024 folder levels deep or deeper: "
                    "their paths lost the folders above (the manifest's \"error\" names them)",
                    ShownText(store).c_str(), static_cast<unsigned long long>(pathsCut),
                    pathsCut == 1 ? "" : "s", pathsCut == 1 ? "s" : ""));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool interrupted = Interrupted();
  ReportLine(o.access, ShownText(store) + ": " +
                           CountsText({listed, written, kept, failed, cancelled, skipped}, seconds,
                                      interrupted));
  RunSummary summary;
  summary.store = store;
  summary.storeHashed = storeHashed;
  summary.storeBytes = storeBytes;
  summary.storeDigests = storeDigests;
  summary.hashes = o.hashes;
  summary.counts = {listed, written, kept, failed, cancelled, skipped};
  summary.folderTree = folderTree;
  summary.emptyFolders = emptyFoldersPlaced;
  summary.interrupted = interrupted;
  summary.jobs = jobs;
  summary.seconds = seconds;
  if (run.folderFiles) summary.folderFiles = &folderRecords;
  summary.folderItemsUnknown = folderItemsUnknown;
  std::string summaryError;
  const bool summaryOk = WriteFileAt(rootFd, kSummaryName, SummaryJson(summary), &summaryError);
  if (!manifestOk)
    ReportLine(o.access,
               Said("%s: %s", ShownText(o.output).c_str(), ShownText(manifestError).c_str()));
  if (!summaryOk)
    ReportLine(o.access, Said("%s: cannot write %s: %s", ShownText(o.output).c_str(), kSummaryName,
                              summaryError.c_str()));
  if (o.storeHash && !storeHashed && !interrupted)
    ReportLine(o.access, Said("%s: cannot hash the store: %s", ShownText(store).c_str(),
                              ShownText(storeHashError).c_str()));
  if (interrupted) return Status::Interrupted(StoppedSignal());
  if (storeChanged) {
    ReportLine(o.access,
               ShownText(store) + ": " + kStoreChangedText + "; the files written before are kept");
    return StatusCode::kNotAStore;
  }
  if (!listedAll || !manifestOk || !summaryOk || !sinkOk || !folderError.empty())
    return StatusCode::kFailed;
  return failed != 0 ? StatusCode::kExtractFailed : StatusCode::kOk;
}

}  // namespace

Status RunExtractAll(const ExtractAllOptions& o) { return ExtractAllRun(o).Run(); }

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
  if (v.count("codepage") != 0)
    o.access.codepage = static_cast<uint32_t>(std::stoul(v["codepage"]));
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
  run.session.listRecovered = v["recovered"] == "1";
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
