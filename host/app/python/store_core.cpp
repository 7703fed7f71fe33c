#include "python/store_core.h"

#include <sys/stat.h>

#include <limits>

#include "base/shown_text.h"
#include "base/status.h"
#include "export/extract_all.h"
#include "export/extract_item.h"
#include "formats/format_table.h"
#include "pimout/export_services.h"
#include "storage/message_file_service.h"
#include "streams/store_header.h"

namespace {

// The filter asks between the parts of a message whether to go on; a
// Python caller cannot be asked from there (the GIL is released), so it
// always goes on: an extraction takes milliseconds.
int32_t GoOn(void*, uint32_t) { return 0; }

// The reports of one open, gathered instead of printed.
StoreAccess Gathering(StoreAccess access, std::vector<std::string>* lines) {
  access.report = [lines](const std::string& line) { lines->push_back(line); };
  access.promptOnTerminal = false;
  return access;
}

}  // namespace

void ThrowOpenFailure(const Status& status, const OpenedStore& opened,
                      const std::vector<std::string>& lines, const std::string& usage) {
  const std::string message = lines.empty() ? "the store cannot be opened" : lines.back();
  switch (status.code) {
    case StatusCode::kUsage: throw StoreFailure{FailureKind::kUsage, usage};
    case StatusCode::kPasswordRefused: throw StoreFailure{FailureKind::kPassword, message};
    case StatusCode::kNotAStore:
      if (opened.recognition.format == 0) throw StoreFailure{FailureKind::kNotAStore, message};
      if (opened.openStatus == StatusStoreUnreadable || opened.openStatus == StatusNoStoreNode)
        throw StoreFailure{FailureKind::kDamaged, message};
      throw StoreFailure{FailureKind::kError, message};
    default: throw StoreFailure{FailureKind::kError, message};
  }
}

std::shared_ptr<StoreCore> StoreCore::Open(StoreAccess access, std::vector<std::string>* notes) {
  std::shared_ptr<StoreCore> core(new StoreCore());
  std::vector<std::string> lines;
  std::string usage;
  // The store's own session only extracts: it knows the recovered items'
  // keys too (the scan runs at the first extraction of one).
  StoreAccess extracting = access;
  extracting.listRecovered = true;
  const Status status = OpenStoreForCommand(Gathering(extracting, &lines), &core->opened_, &usage);
  if (!status.ok()) ThrowOpenFailure(status, core->opened_, lines, usage);
  *notes = lines;
  HostSession& session = *core->opened_.session;
  // The sessions opened after this one give the password it gave.
  access.passwordFile.reset();
  access.passwordStdin = false;
  if (session.answeredPassword()) access.password = *session.answeredPassword();
  core->access_ = access;
  const StoreRecognition& rec = core->opened_.recognition;
  RecordingSink& sink = session.sink();
  sink.recordCalls = false;
  sink.keepItems = false;
  if (rec.format == PST_FORMAT_ANSI) {
    // The message files depend on the store's code page, which the command
    // line has settled by its listing before it extracts: settled here too.
    session.SettleCodepage();
    (void)core->opened_.ItemDecoder();
  }
  StoreFacts& f = core->facts_;
  f.kind = StoreKindName(rec);
  f.variant = VariantName(rec.format);
  f.encoding = EncodingName(rec.cryptMethod);
  f.ansi = rec.format == PST_FORMAT_ANSI;
  f.codepage = f.ansi ? core->opened_.decoder.codepage() : 0;
  f.passwordSet = session.passwordRequests() > 0;
  f.bytes = rec.fileSize;
  return core;
}

StoreCore::~StoreCore() { Close(); }

void StoreCore::OpenAgain(OpenedStore* out, bool recovered) {
  std::vector<std::string> lines;
  std::string usage;
  StoreAccess access = access_;
  access.listRecovered = recovered;
  const Status status = OpenStoreForCommand(Gathering(access, &lines), out, &usage);
  if (!status.ok()) ThrowOpenFailure(status, *out, lines, usage);
}

std::optional<ListingCount> StoreCore::LastCount() {
  std::lock_guard<std::mutex> lock(countMutex_);
  return lastCount_;
}

void StoreCore::RecordCount(const ListingCount& count) {
  std::lock_guard<std::mutex> lock(countMutex_);
  lastCount_ = count;
}

// The format of that name among those with one of the `uses`; anything
// else is refused.
static FormatId CheckFormat(const std::string& name, unsigned uses) {
  const FormatInfo* format = FindFormat(name, uses);
  if (format == nullptr)
    throw StoreFailure{FailureKind::kUnsupported, "unknown format '" + name + "' (" +
                                                      JoinFormatNames(FormatNames(uses)) + ")"};
  return format->id;
}

std::string StoreCore::ExtractInto(uint64_t key, const std::string& format,
                                   const std::string& label, const std::string* path,
                                   std::string* bytes) {
  const FormatId id = CheckFormat(format, kUseModuleItem);
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) throw StoreFailure{FailureKind::kError, path_() + ": the store is closed"};
  // The service of the format, as `extract --format` makes it.
  std::unique_ptr<MessageFileService>& service = services_[id];
  if (!service) service = MakeExportService(id, "cfb", access_.codepage.value_or(1252));
  MessageFileService& files = *service;
  HostSession& session = *opened_.session;
  session.SetStorageService(&files);
  // Bytes asked for: the file goes to the null device as it is written,
  // and the written hook keeps its bytes.
  if (bytes != nullptr) {
    bytes->clear();
    (void)files.SetWrittenHook([bytes](const uint8_t* p, size_t n) {
      bytes->append(reinterpret_cast<const char*>(p), n);
    });
  }
  MessageFileTarget* target = files.BeginMessageFile(path != nullptr ? *path : "/dev/null");
  ExtractRequest request{};
  request.flags = 1;
  request.keyLow = static_cast<uint32_t>(key);
  request.keyHigh = static_cast<uint32_t>(key >> 32);
  const ItemExtraction r = ExtractItemInto(&session, &files, target, request, &GoOn, false);
  if (bytes != nullptr) (void)files.SetWrittenHook(nullptr);
  session.SetStorageService(nullptr);
  const std::string message = ShownText(path_()) + ": " + label + ": " + r.message;
  switch (r.outcome) {
    case ItemOutcome::kWritten: return r.message.empty() ? "" : message;
    case ItemOutcome::kNotFound: throw StoreFailure{FailureKind::kNotFound, message};
    case ItemOutcome::kCancelled: throw StoreFailure{FailureKind::kInterrupted, message};
    case ItemOutcome::kStoreChanged: throw StoreFailure{FailureKind::kError, message};
    case ItemOutcome::kFailed: throw StoreFailure{FailureKind::kExtraction, message};
  }
  return "";
}

std::string StoreCore::ItemBytes(uint64_t key, const std::string& format, const std::string& label,
                                 std::string* note) {
  std::string bytes;
  *note = ExtractInto(key, format, label, nullptr, &bytes);
  return bytes;
}

std::string StoreCore::SaveItem(uint64_t key, const std::string& format, const std::string& label,
                                const std::string& path) {
  return ExtractInto(key, format, label, &path, nullptr);
}

bool StoreCore::Export(const ExportOptions& o) {
  // A whole store also goes into mail folders, or each item in its open form.
  const FormatId format = CheckFormat(o.format, kUseExtractAll);
  if (closed()) throw StoreFailure{FailureKind::kError, path_() + ": the store is closed"};
  ExtractAllOptions all;
  std::vector<std::string> lines;
  all.access = Gathering(access_, &lines);
  all.output = o.output;
  all.jobs = o.jobs;
  all.resume = o.resume;
  all.retryFailed = o.retryFailed;
  all.quiet = true;
  all.storeHash = o.storeHash;
  all.writer = o.writer;
  all.format = format;
  all.progress = o.progress;
  all.workerCommand = o.workerCommand;
  const Status status = RunExtractAll(all);
  if (status == StatusCode::kUsage && !status.message.empty()) lines.push_back(status.message);
  if (o.report)
    for (const std::string& line : lines) o.report(line);
  std::string message;
  for (const std::string& line : lines) message += (message.empty() ? "" : "\n") + line;
  // Items that failed leave a summary; DIR that could not be used, none.
  struct stat st {};
  const bool summarized = stat((o.output + "/summary.json").c_str(), &st) == 0;
  if (status.ok()) return false;
  if (status == StatusCode::kExtractFailed && summarized) return true;
  if (message.empty()) message = o.output + ": the export failed";
  switch (status.code) {
    case StatusCode::kInterrupted: throw StoreFailure{FailureKind::kInterrupted, message};
    case StatusCode::kPasswordRefused: throw StoreFailure{FailureKind::kPassword, message};
    case StatusCode::kUsage: throw StoreFailure{FailureKind::kUsage, message};
    default: throw StoreFailure{FailureKind::kError, message};
  }
}

void StoreCore::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_.session) opened_.session->Close();
  opened_.session.reset();
  services_.clear();
  closed_ = true;
}

bool StoreCore::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// ---- ListingCursor ---------------------------------------------------------

ListingCursor::ListingCursor(std::shared_ptr<StoreCore> store, bool recovered)
    : store_(std::move(store)), recovered_(recovered) {
  if (store_->closed())
    throw StoreFailure{FailureKind::kError, store_->path() + ": the store is closed"};
  store_->OpenAgain(&opened_, recovered);
  RecordingSink& sink = opened_.session->sink();
  sink.recordCalls = false;
  sink.keepItems = false;
  sink.onItem = [this, &sink](const ListedItem& item) {
    // Items are numbered in listing order until the store has been exhausted.
    std::optional<uint64_t> number;
    if (sink.endMarks == 0) number = listed_;
    TextDecoder& decoder = opened_.ItemDecoder();
    ++listed_;
    if (!keepRows_ || into_ == nullptr || (recovered_ && item.recovered.empty())) return;
    into_->emplace_back();
    FillRowFromItem(item, &decoder, number, &into_->back());
  };
  opened_.session->DeclareSection();
}

ListingCursor::~ListingCursor() = default;

void ListingCursor::Next(size_t want, bool keepRows, std::vector<ListingRow>* rows, bool* ended) {
  into_ = rows;
  keepRows_ = keepRows;
  while (!ended_ && (!keepRows || rows->size() < want)) {
    // Counting: one read to the end; else a pause after the rows wanted.
    const size_t left = keepRows ? want - rows->size() : 0;
    const uint32_t chunk = left > std::numeric_limits<uint32_t>::max()
                               ? std::numeric_limits<uint32_t>::max()
                               : static_cast<uint32_t>(left);
    HostSession& session = *opened_.session;
    std::string error;
    bool end = false;
    if (!session.ReadSome(chunk, &end, &error)) {
      const bool changed = session.StoreChanged();
      session.Close();
      into_ = nullptr;
      throw StoreFailure{changed ? FailureKind::kError : FailureKind::kDamaged,
                         store_->path() + ": the listing stopped: " + error};
    }
    if (end) {
      ended_ = true;
      count_.items = listed_;
      (void)session.WalkSkips(&count_.skips);
      count_.skips.instance = nullptr;
      count_.codepage = opened_.decoder.codepage();
      session.Close();
      if (!recovered_) store_->RecordCount(count_);
    }
  }
  into_ = nullptr;
  *ended = ended_;
}
