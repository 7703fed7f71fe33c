// pstfilter list: opens a store through the filter library's entry points
// and prints every archive item it lists.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "cli/commands.h"
#include "cli/command_line.h"
#include "text/output_format.h"
#include "session/session.h"

namespace {

const char kListUsage[] = "usage: pstfilter list [options] STORE...\n";

const char kListHelp[] =
    "usage: pstfilter list [options] STORE...\n"
    "\n"
    "Lists every message of a PST/OST store as the filter library presents it:\n"
    "one archive item per message, with its folder path, name and fields.\n"
    "Several stores are listed one after the other; a store that fails is\n"
    "reported and the others are still listed.\n"
    "\n"
    "options:\n"
    "  --format FORMAT        table, jsonl or csv (default: table on a terminal,\n"
    "                         jsonl otherwise)\n"
    "%s"
    "  --chunk N              pause after every N items; between reads save the read\n"
    "                         position, read a chunk ahead and drop it, then restore\n"
    "                         the position (the output does not change)\n"
    "  --recovered            after the folders, list what can be recovered from the\n"
    "                         store: messages no folder lists (orphan), messages\n"
    "                         deleted for good whose blocks survive (deleted) and\n"
    "                         earlier versions of live messages (superseded), under\n"
    "                         Recovered/ and their former folder; jsonl rows get a\n"
    "                         key \"recovered\" (csv a last column): the kind, then\n"
    "                         \";missing=\" and the parts that could not be read\n"
    "                         (attachments, body, properties, recipients)\n"
    "  --strict               exit 7 when the store is damaged where the listing\n"
    "                         had to pass folders or rows over (the warning is\n"
    "                         given either way)\n"
    "  -v, --verbose          report the variant, character set and counts on stderr,\n"
    "                         and the filter's status code with an error\n"
    "  --help                 this text\n"
    "\n"
    "Without a password option, a password is asked for on the terminal (3 tries);\n"
    "a password is never taken from the command line.\n"
    "\n"
    "JSON lines and CSV carry the columns: item, key, path, name, sender, to, cc,\n"
    "subject, contact_name, size, delivered, submitted, modified, importance,\n"
    "sensitivity, status, flags, display_kind, kind, entry_id.  Times are ISO 8601\n"
    "UTC; in CSV the path's folders are joined with '/', and a cell that starts\n"
    "with '=', '+', '-', '@', a tab or a carriage return gets a leading \"'\".\n"
    "With several stores each row starts with the store's path (\"store\" key or\n"
    "column).  The table fits the terminal ($COLUMNS, else its width; 80 when not\n"
    "a terminal), shows the delivery time and cuts subject and folder to fit;\n"
    "control and bidirectional formatting characters show there as \\uXXXX.\n"
    "\n"
    "exit codes: 0 listed, 2 usage, 3 not a store or unreadable,\n"
    "            4 password refused or cancelled, 1 the filter library cannot be\n"
    "            loaded or gave up, the store changed while it was read (the items\n"
    "            printed stay), or standard output cannot be written,\n"
    "            7 (--strict) the listing is incomplete; with several stores the\n"
    "            worst of theirs (1, 3, 4, 7, 0 from worst)\n";

struct ListOptions {
  std::optional<OutputFormat> format;
  uint32_t chunk = 0;
  bool strict = false;
  StoreAccess access;
};

const CommandSyntax kListSyntax = {"list", kListUsage, kListHelp, true};

int UsageError(const std::string& message) { return UsageError(kListSyntax, message); }

// Parses argv; returns -1 to go on, else the exit code.
int ParseListOptions(int argc, char** argv, ListOptions* o) {
  return ParseCommandLine(argc, argv, kListSyntax, &o->access,
                          [o](ArgReader* args, std::string* message) {
                            const std::string& name = args->name();
                            std::string v;
                            if (name == "--format") {
                              OutputFormat f;
                              if (!args->Value(&v)) {
                                *message = "--format needs table, jsonl or csv";
                                return OptionTaken::kBad;
                              }
                              if (!ParseOutputFormat(v, &f)) {
                                *message = "unknown format '" + v + "' (table, jsonl or csv)";
                                return OptionTaken::kBad;
                              }
                              o->format = f;
                            } else if (name == "--strict" && args->flag()) {
                              o->strict = true;
                            } else if (name == "--recovered" && args->flag()) {
                              o->access.listRecovered = true;
                            } else if (name == "--chunk") {
                              if (!args->Value(&v) || !ParsePositive(v, &o->chunk)) {
                                *message = "--chunk needs a positive number of items";
                                return OptionTaken::kBad;
                              }
                            } else {
                              return OptionTaken::kNo;
                            }
                            return OptionTaken::kYes;
                          });
}

// ---- Output ----------------------------------------------------------------

class Output {
 public:
  // The listing goes to descriptor 1 in large writes of its own (after
  // whatever stdio holds), without a second copy through stdio's buffer.
  void Flush() {
    if (buffer_.empty()) return;
    std::fflush(stdout);
    const char* p = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0 && !failed_) {
      ssize_t n = write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        error_ = n < 0 ? errno : ENOSPC;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    buffer_.clear();
  }
  void MaybeFlush() {
    if (buffer_.size() >= (1u << 16)) Flush();
  }
  std::string* buffer() { return &buffer_; }
  bool failed() const { return failed_; }
  int error() const { return error_; }  // errno of the failed write

 private:
  std::string buffer_;
  bool failed_ = false;
  int error_ = 0;
};

// A progress line on stderr for long listings: shown after half a second,
// updated at most five times a second, cleared at the end.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled), start_(Clock::now()) {}
  void Tick(uint64_t items) {
    if (!enabled_ || (items & 63) != 0) return;
    auto now = Clock::now();
    if (now - start_ < std::chrono::milliseconds(500)) return;
    if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\rpstfilter: %llu items listed", static_cast<unsigned long long>(items));
    std::fflush(stderr);
  }
  void Clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_, last_;
};

// The columns a table line may take: $COLUMNS, else the terminal's width,
// else 80.
size_t TableWidth() {
  if (const char* env = std::getenv("COLUMNS"); env != nullptr) {
    uint32_t n = 0;
    if (ParsePositive(env, &n) && n < 10000) return n;
  }
  struct winsize ws {};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

// The exit code of several stores: the worst of theirs, failures first.
int Worse(int a, int b) {
  const auto rank = [](int code) {
    switch (code) {
      case kExitOk: return 0;
      case kExitIncomplete: return 1;
      case kExitPassword: return 2;
      case kExitNotStore: return 3;
      case kExitFailure: return 4;
      default: return 5;
    }
  };
  return rank(b) > rank(a) ? b : a;
}

// Lists one store into `out`; returns its exit code.
// begin() writes what goes before the store's rows, once the store is open.
int ListStore(const ListOptions& o, const std::string& store, ListingWriter* writer, Output* out,
              const std::function<void()>& begin, bool* outputBroken) {
  StoreAccess access = o.access;
  access.store = store;
  OpenedStore opened;
  std::string usage;
  if (Status status = OpenStoreForCommand(access, &opened, &usage); !status.ok())
    return usage.empty() ? ExitCodeFor(status) : UsageError(usage);
  begin();
  HostSession& session = *opened.session;
  std::string error;

  // A terminal sees each item as it comes; files and pipes get full buffers.
  bool onTerminal = isatty(STDOUT_FILENO);
  Progress progress(isatty(STDERR_FILENO) && !onTerminal);

  RecordingSink& sink = session.sink();
  sink.recordCalls = false;
  sink.keepItems = false;
  uint64_t count = 0;
  ListingRow row;  // reused: its strings keep their buffers
  sink.onItem = [&](const ListedItem& item) {
    // Items are numbered in listing order until the store has been exhausted.
    std::optional<uint64_t> number;
    if (sink.endMarks == 0) number = count;
    writer->Item(item, &opened.ItemDecoder(), number, &row, out->buffer());
    ++count;
    if (onTerminal) {
      out->Flush();
      std::fflush(stdout);
    } else {
      out->MaybeFlush();
    }
    progress.Tick(count);
  };
  auto started = std::chrono::steady_clock::now();
  session.DeclareSection();
  bool ok = session.ReadAll(o.chunk, &error);
  writer->End(count, out->buffer());
  out->Flush();
  std::fflush(stdout);
  progress.Clear();
  PstWalkSkips skips{};
  const bool counted = session.WalkSkips(&skips);
  if (access.verbose) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "pstfilter: %llu items in %llu reads (and %llu read ahead), %.3f s\n",
                 static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(session.reads()),
                 static_cast<unsigned long long>(session.readsAhead()), secs);
    if (!counted)
      std::fprintf(stderr, "pstfilter: the filter does not count what it passes over\n");
  }
  session.Close();
  if (out->failed()) {
    std::fprintf(stderr, "pstfilter: cannot write the listing: %s\n", std::strerror(out->error()));
    *outputBroken = true;
    return kExitFailure;
  }
  const std::string skipped = WalkSkipsText(skips);
  if (!skipped.empty())
    std::fprintf(stderr, "pstfilter: %s: %s could not be read; the listing is incomplete\n",
                 ShownText(store).c_str(), skipped.c_str());
  if (!ok) {
    std::fprintf(stderr, "pstfilter: %s: the listing stopped: %s\n", ShownText(store).c_str(),
                 error.c_str());
    return kExitFailure;
  }
  return !skipped.empty() && o.strict ? kExitIncomplete : kExitOk;
}

}  // namespace

int RunList(int argc, char** argv) {
  ListOptions o;
  if (int code = ParseListOptions(argc, argv, &o); code >= 0) return code;

  OutputFormat format =
      o.format ? *o.format : (isatty(STDOUT_FILENO) ? OutputFormat::Table : OutputFormat::Jsonl);
  std::unique_ptr<ListingWriter> writer = MakeListingWriter(format, TableWidth());
  if (o.access.listRecovered) writer->ShowRecovered();
  static char stdoutBuffer[1 << 16];
  std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
  Output out;
  // One store's listing is the same whether or not several could be given;
  // with several, each row names its store (the table: a line before each).
  const bool several = o.access.stores.size() > 1;
  // Nothing is written for a store that does not open: the CSV header
  // comes with the first store that does, a table's header with each.
  int worst = kExitOk;
  bool outputBroken = false;
  bool begun = false;
  for (size_t i = 0; i < o.access.stores.size() && !outputBroken; ++i) {
    const std::string& store = o.access.stores[i];
    if (several) writer->SetStore(store);
    const auto begin = [&] {
      if (format == OutputFormat::Table) {
        if (several && begun) out.buffer()->push_back('\n');
        writer->Begin(out.buffer());
      } else if (!begun) {
        writer->Begin(out.buffer());
      }
      begun = true;
    };
    worst = Worse(worst, ListStore(o, store, writer.get(), &out, begin, &outputBroken));
  }
  out.Flush();
  return worst;
}
