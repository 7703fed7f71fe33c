// pstfilter list: opens a store through the filter library's entry points
// and prints every archive item it lists.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/store_access.h"
#include "output_format.h"
#include "session.h"

namespace {

const char kListUsage[] =
    "usage: pstfilter list [options] STORE\n";

const char kListHelp[] =
    "usage: pstfilter list [options] STORE\n"
    "\n"
    "Lists every message of a PST/OST store as the filter library presents it:\n"
    "one archive item per message, with its folder path, name and fields.\n"
    "\n"
    "options:\n"
    "  --format FORMAT        table, jsonl or csv (default: table on a terminal,\n"
    "                         jsonl otherwise)\n"
    "%s"
    "  --chunk N              pause after every N items; between reads save the read\n"
    "                         position, read a chunk ahead and drop it, then restore\n"
    "                         the position (the output does not change)\n"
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
    "In the table, control and bidirectional formatting characters show as \\uXXXX.\n"
    "\n"
    "exit codes: 0 listed, 2 usage, 3 not a store or unreadable,\n"
    "            4 password refused or cancelled, 1 the filter library cannot be\n"
    "            loaded or gave up, the store changed while it was read (the items\n"
    "            printed stay), or standard output cannot be written\n";

struct ListOptions {
  std::optional<OutputFormat> format;
  uint32_t chunk = 0;
  StoreAccess access;
};

const CommandSyntax kListSyntax = {"list", kListUsage, kListHelp};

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

}  // namespace

int RunList(int argc, char** argv) {
  ListOptions o;
  if (int code = ParseListOptions(argc, argv, &o); code >= 0) return code;

  OpenedStore opened;
  std::string usage;
  if (int code = OpenStoreForCommand(o.access, &opened, &usage); code >= 0)
    return usage.empty() ? code : UsageError(usage);
  HostSession& session = *opened.session;
  TextDecoder& decoder = opened.decoder;
  std::string error;

  OutputFormat format = o.format ? *o.format
                                 : (isatty(STDOUT_FILENO) ? OutputFormat::Table : OutputFormat::Jsonl);
  std::unique_ptr<ListingWriter> writer = MakeListingWriter(format);
  static char stdoutBuffer[1 << 16];
  std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
  Output out;
  // A terminal sees each item as it comes; files and pipes get full buffers.
  bool onTerminal = isatty(STDOUT_FILENO);
  Progress progress(isatty(STDERR_FILENO) && !onTerminal);
  writer->Begin(out.buffer());

  RecordingSink& sink = session.sink();
  sink.recordCalls = false;
  sink.keepItems = false;
  uint64_t count = 0;
  ListingRow row;  // reused: its strings keep their buffers
  sink.onItem = [&](const ListedItem& item) {
    // Items are numbered in listing order until the store has been exhausted.
    std::optional<uint64_t> number;
    if (sink.endMarks == 0) number = count;
    writer->Item(item, &decoder, number, &row, out.buffer());
    ++count;
    if (onTerminal) {
      out.Flush();
      std::fflush(stdout);
    } else {
      out.MaybeFlush();
    }
    progress.Tick(count);
  };
  auto started = std::chrono::steady_clock::now();
  session.DeclareSection();
  bool ok = session.ReadAll(o.chunk, &error);
  writer->End(count, out.buffer());
  out.Flush();
  std::fflush(stdout);
  progress.Clear();
  if (o.access.verbose) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "pstfilter: %llu items in %llu reads (and %llu read ahead), %.3f s\n",
                 static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(session.reads()),
                 static_cast<unsigned long long>(session.readsAhead()), secs);
  }
  session.Close();
  if (!ok) {
    std::fprintf(stderr, "pstfilter: %s: the listing stopped: %s\n", o.access.store.c_str(), error.c_str());
    return kExitFailure;
  }
  if (out.failed()) {
    std::fprintf(stderr, "pstfilter: cannot write the listing: %s\n", std::strerror(out.error()));
    return kExitFailure;
  }
  return kExitOk;
}
