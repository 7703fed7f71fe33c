// pstfilter list: opens a store through the filter library's entry points
// and prints every archive item it lists.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "output_format.h"
#include "session.h"
#include "store_header.h"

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
    "  --password-file FILE   the store's password is the first line of FILE\n"
    "  --password-stdin       read the password from the first line of standard input\n"
    "  --skip-password-check  open a password-protected store without its password\n"
    "  --codepage N           ANSI stores: have the filter emit text in Windows code\n"
    "                         page N (932, 936, 949, 950, 1252, ...) and decode it\n"
    "  --chunk N              pause after every N items; between reads save the read\n"
    "                         position, read a chunk ahead and drop it, then restore\n"
    "                         the position (the output does not change)\n"
    "  --verbose              report the variant, character set and counts on stderr\n"
    "  --help                 this text\n"
    "\n"
    "Without a password option, a password is asked for on the terminal (3 tries);\n"
    "a password is never taken from the command line.\n"
    "\n"
    "JSON lines and CSV carry the columns: item, key, path, name, sender, to, cc,\n"
    "subject, contact_name, size, delivered, submitted, modified, importance,\n"
    "sensitivity, status, flags, display_kind, kind, entry_id.  Times are ISO 8601\n"
    "UTC; in CSV the path's folders are joined with '/'.\n"
    "\n"
    "exit codes: 0 listed, 2 usage, 3 not a store or unreadable,\n"
    "            4 password refused or cancelled, 1 the filter library cannot be\n"
    "            loaded or gave up\n";

struct ListOptions {
  std::optional<OutputFormat> format;
  std::optional<std::string> passwordFile;
  bool passwordStdin = false;
  bool skipPasswordCheck = false;
  std::optional<uint32_t> codepage;
  uint32_t chunk = 0;
  bool verbose = false;
  std::string store;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "pstfilter list: %s\n%s", message.c_str(), kListUsage);
  return kExitUsage;
}

// A decimal number from 1 to 2^32 - 1.
bool ParsePositive(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Parses argv; returns -1 to go on, else the exit code.
int ParseListOptions(int argc, char** argv, ListOptions* o) {
  bool haveStore = false;
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (haveStore) return UsageError("one STORE only (also got '" + arg + "')");
      o->store = arg;
      haveStore = true;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inlineValue;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    const auto value = [&](std::string* out) -> bool {
      if (inlineValue) {
        *out = *inlineValue;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const auto flag = [&]() -> bool { return !inlineValue; };
    std::string v;
    if (name == "--help" || name == "-h") {
      std::fputs(kListHelp, stdout);
      return kExitOk;
    } else if (name == "--format") {
      OutputFormat f;
      if (!value(&v)) return UsageError("--format needs table, jsonl or csv");
      if (!ParseOutputFormat(v, &f)) return UsageError("unknown format '" + v + "' (table, jsonl or csv)");
      o->format = f;
    } else if (name == "--chunk") {
      if (!value(&v) || !ParsePositive(v, &o->chunk))
        return UsageError("--chunk needs a positive number of items");
    } else if (name == "--codepage") {
      uint32_t cp = 0;
      if (!value(&v) || !ParsePositive(v, &cp) || cp > 0xFFFF)
        return UsageError("--codepage needs a Windows code page number");
      if (!CodepageKnown(cp)) return UsageError("code page " + v + " is not known to iconv");
      o->codepage = cp;
    } else if (name == "--password-file") {
      if (!value(&v) || v.empty()) return UsageError("--password-file needs a file");
      o->passwordFile = v;
    } else if (name == "--password-stdin" && flag()) {
      o->passwordStdin = true;
    } else if (name == "--skip-password-check" && flag()) {
      o->skipPasswordCheck = true;
    } else if ((name == "--verbose" || name == "-v") && flag()) {
      o->verbose = true;
    } else if (name == "--password" || name == "-p") {
      return UsageError("a password is never taken from the command line: "
                        "use --password-file FILE or --password-stdin");
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }
  if (!haveStore) return UsageError("no STORE given");
  if (o->passwordFile && o->passwordStdin)
    return UsageError("--password-file and --password-stdin exclude each other");
  return -1;
}

// The first line of the text, without its line end.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool ReadPasswordFile(const std::string& path, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::strerror(errno);
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *out = FirstLine(text);
  return true;
}

std::string ReadStdinLine() {
  std::string line;
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---- Password prompt on the terminal, without echo ----------------------

int gTtyFd = -1;
struct termios gSavedTermios;
bool gEchoOff = false;

void RestoreEcho() {
  if (gEchoOff) tcsetattr(gTtyFd, TCSAFLUSH, &gSavedTermios);
  gEchoOff = false;
}

void OnInterrupt(int sig) {
  RestoreEcho();
  signal(sig, SIG_DFL);
  raise(sig);
}

bool PromptPassword(const std::string& store, int attempt, std::string* password) {
  if (gTtyFd < 0) gTtyFd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (gTtyFd < 0) return false;
  // Echo goes off before the prompt shows, so nothing typed after it echoes.
  if (tcgetattr(gTtyFd, &gSavedTermios) == 0) {
    struct termios quiet = gSavedTermios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    signal(SIGINT, OnInterrupt);
    signal(SIGTERM, OnInterrupt);
    if (tcsetattr(gTtyFd, TCSAFLUSH, &quiet) == 0) gEchoOff = true;
  }
  std::string prompt = attempt > 1 ? "wrong password, try again\n" : "";
  prompt += "password for " + store + ": ";
  if (write(gTtyFd, prompt.data(), prompt.size()) < 0) {
    RestoreEcho();
    return false;
  }
  std::string line;
  bool gotLine = false;
  char c;
  for (;;) {
    ssize_t n = read(gTtyFd, &c, 1);
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      gotLine = true;
      break;
    }
    line.push_back(c);
  }
  RestoreEcho();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  if (!gotLine) {
    if (write(gTtyFd, "\n", 1) < 0) {
    }
    return false;  // end of input: cancelled
  }
  *password = line;
  return true;
}

// ---- Messages for the open's status --------------------------------------

int OpenFailed(const std::string& store, int32_t status, PasswordOutcome outcome) {
  const char* what = nullptr;
  int code = kExitNotStore;
  switch (status) {
    case StatusStoreUnreadable:
      what = "unreadable store: a B-tree root page cannot be read";
      break;
    case StatusNoStoreNode:
      what = "unreadable store: the message store's properties cannot be read";
      break;
    case StatusNotSeekable:
      what = "unreadable: the file cannot be read as a seekable stream";
      break;
    case StatusPasswordRefused:
      code = kExitPassword;
      if (outcome == PasswordOutcome::Wrong)
        what = "wrong password";
      else if (outcome == PasswordOutcome::NoSource)
        what = "the store is protected by a password: give it with --password-file FILE or "
               "--password-stdin (or open it with --skip-password-check)";
      else
        what = "password refused";
      break;
    case StatusPasswordCancelled:
      code = kExitPassword;
      what = outcome == PasswordOutcome::TriesUsedUp ? "wrong password (no tries left)"
                                                     : "password entry cancelled";
      break;
    case StatusNoStreamPath:
      code = kExitPassword;
      what = "the store's path could not be given with the password request";
      break;
    default:
      break;
  }
  if (what != nullptr)
    std::fprintf(stderr, "pstfilter: %s: %s (status %d)\n", store.c_str(), what, status);
  else
    std::fprintf(stderr, "pstfilter: %s: the filter refused the store (status %d)\n",
                 store.c_str(), status);
  return code;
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

 private:
  std::string buffer_;
  bool failed_ = false;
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

std::string CharsetText(uint32_t charset) {
  char buf[64];
  if (IsUnitModeCharset(charset))
    std::snprintf(buf, sizeof buf, "0x%08X (UTF-16 units)", charset);
  else
    std::snprintf(buf, sizeof buf, "0x%08X (bytes of code page %u)", charset,
                  KESTUT_CODEPAGE_OF_CHARSET(charset));
  return buf;
}

}  // namespace

int RunList(int argc, char** argv) {
  ListOptions o;
  if (int code = ParseListOptions(argc, argv, &o); code >= 0) return code;

  SessionOptions so;
  so.skipPasswordCheck = o.skipPasswordCheck;
  if (o.codepage) so.requestedCharset = KESTUT_CHARSET_FOR_CODEPAGE(*o.codepage);
  if (o.passwordFile) {
    std::string password, error;
    if (!ReadPasswordFile(*o.passwordFile, &password, &error))
      return UsageError("cannot read the password file " + *o.passwordFile + ": " + error);
    so.password.fixed = password;
  } else if (o.passwordStdin) {
    so.password.fixed = ReadStdinLine();
  } else if (isatty(STDIN_FILENO)) {
    std::string store = o.store;
    so.password.prompt = [store](int attempt, std::string* password) {
      return PromptPassword(store, attempt, password);
    };
  }

  // The host recognises the store from its header before the filter sees it.
  StoreRecognition rec;
  std::string error;
  if (!RecognizeStore(o.store, &rec, &error)) {
    std::fprintf(stderr, "pstfilter: %s: cannot read: %s\n", o.store.c_str(), error.c_str());
    return kExitNotStore;
  }
  if (rec.format == 0) {
    if (rec.wVer != 0)
      std::fprintf(stderr, "pstfilter: %s: not a PST/OST store (unknown format version %u)\n",
                   o.store.c_str(), rec.wVer);
    else
      std::fprintf(stderr, "pstfilter: %s: not a PST/OST store (no \"!BDN\" header)\n",
                   o.store.c_str());
    return kExitNotStore;
  }

  if (o.verbose) {
    std::fprintf(stderr, "pstfilter: %s: %s store (format %u, wVer %u), encoding %s\n",
                 o.store.c_str(), VariantName(rec.format), rec.format, rec.wVer,
                 EncodingName(rec.cryptMethod).c_str());
    std::fprintf(stderr, "pstfilter: library %s\n", DefaultFilterLibraryPath().c_str());
  }
  HostSession session(so);
  if (!session.Load(&error)) {
    std::fprintf(stderr, "pstfilter: cannot load the filter library: %s\n", error.c_str());
    return kExitFailure;
  }
  int32_t status = session.Open(o.store, rec.format, &error);
  if (status < 0) {
    std::fprintf(stderr, "pstfilter: %s: cannot read: %s\n", o.store.c_str(), error.c_str());
    return kExitNotStore;
  }
  if (status != StatusOk) return OpenFailed(o.store, status, session.passwordOutcome());

  TextDecoder decoder;
  if (!decoder.Init(session.outputCharset(), &error)) {
    std::fprintf(stderr, "pstfilter: %s: %s\n", o.store.c_str(), error.c_str());
    return kExitFailure;
  }
  if (o.verbose) {
    std::fprintf(stderr, "pstfilter: output character set %s; password requests: %d\n",
                 CharsetText(session.outputCharset()).c_str(), session.passwordRequests());
  }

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
  if (o.verbose) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "pstfilter: %llu items in %llu reads (and %llu read ahead), %.3f s\n",
                 static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(session.reads()),
                 static_cast<unsigned long long>(session.readsAhead()), secs);
  }
  session.Close();
  if (!ok) {
    std::fprintf(stderr, "pstfilter: %s: the listing stopped: %s\n", o.store.c_str(), error.c_str());
    return kExitFailure;
  }
  if (out.failed() || std::ferror(stdout)) {
    std::fprintf(stderr, "pstfilter: cannot write the listing\n");
    return kExitFailure;
  }
  return kExitOk;
}
