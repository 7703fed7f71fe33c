#include "access/store_open.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/shown_text.h"
#include "base/status.h"
#include "base/utf.h"

std::string StatusSuffix(bool verbose, int32_t status) {
  return verbose ? " (status " + std::to_string(status) + ")" : "";
}

std::string OpenStatusMessage(int32_t status, bool verbose) {
  const char* what = nullptr;
  switch (status) {
    case StatusStoreUnreadable: what = "unreadable store: a B-tree root page cannot be read"; break;
    case StatusNoStoreNode:
      what = "unreadable store: the message store's properties cannot be read";
      break;
    case StatusNotSeekable:
      what = "unreadable: the file cannot be read as a seekable stream";
      break;
    case StatusPasswordRefused: what = "the store's password was refused"; break;
    case StatusPasswordCancelled: what = "password entry cancelled"; break;
    case StatusNoStreamPath:
      what = "the store's path could not be given with the password request";
      break;
    default:
      // A code with no meaning known here is all there is to tell.
      return "the filter refused the store (status " + std::to_string(status) + ")";
  }
  return what + StatusSuffix(verbose, status);
}

namespace {

// The filter takes the password in an answer buffer of 512 bytes: 255
// UTF-16 units and the terminating zero.  A longer password could only be
// cut, and a cut password is a wrong one.
constexpr size_t kMaxPasswordUnits = 255;
// The bytes read at most in search of the first line's end: a byte-order
// mark (Notepad writes one), 255 units of at most 3 bytes each as UTF-8,
// then "\r\n".  A source that holds no line end within them (a huge file,
// /dev/zero) is not read further.
constexpr size_t kMaxPasswordLineBytes = 3 + 3 * kMaxPasswordUnits + 2;

// Checks a password line: no zero byte, and it fits the filter's answer.
bool CheckPassword(const std::string& line, std::string* error) {
  if (line.find('\0') != std::string::npos) {
    *error = "the password holds a zero byte";
    return false;
  }
  if (Utf16FromUtf8(line).size() > kMaxPasswordUnits) {
    *error =
        "the password is too long (at most " + std::to_string(kMaxPasswordUnits) + " characters)";
    return false;
  }
  return true;
}

// Reads the first line of `fd`, without its line end, from any kind of file
// (regular, pipe, terminal, device): at most kMaxPasswordLineBytes + 1 bytes.
bool ReadPasswordLine(int fd, std::string* out, std::string* error) {
  std::string text;
  char buffer[kMaxPasswordLineBytes + 1];
  bool ended = false;
  while (!ended && text.size() <= kMaxPasswordLineBytes) {
    const ssize_t n = read(fd, buffer, kMaxPasswordLineBytes + 1 - text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    ended = text.find('\n') != std::string::npos;
  }
  const size_t end = text.find('\n');
  if (end == std::string::npos && text.size() > kMaxPasswordLineBytes) {
    *error = "the password is too long (no line end in its first " +
             std::to_string(kMaxPasswordLineBytes) + " bytes)";
    return false;
  }
  std::string line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  DropByteOrderMark(&line);
  if (!CheckPassword(line, error)) return false;
  *out = line;
  return true;
}

bool ReadPasswordFile(const std::string& path, std::string* out, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  const bool ok = ReadPasswordLine(fd, out, error);
  close(fd);
  return ok;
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
  std::string line, problem;
  bool gotLine = false;
  do {
    prompt += "password for " + ShownText(store) + ": ";
    if (write(gTtyFd, prompt.data(), prompt.size()) < 0) {
      RestoreEcho();
      return false;
    }
    // The line is read to its end, but only its first bytes are kept.
    line.clear();
    gotLine = false;
    char c;
    for (;;) {
      ssize_t n = read(gTtyFd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (c == '\n' || c == '\r') {
        gotLine = true;
        break;
      }
      if (line.size() <= kMaxPasswordLineBytes) line.push_back(c);
    }
    prompt = CheckPassword(line, &problem) ? "" : problem + ", try again\n";
  } while (gotLine && !prompt.empty());
  RestoreEcho();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  if (!gotLine) {
    if (write(gTtyFd, "\n", 1) < 0) {}
    return false;  // end of input: cancelled
  }
  *password = line;
  return true;
}

// ---- Messages for the open's status --------------------------------------

StatusCode OpenFailed(const StoreAccess& o, int32_t status, PasswordOutcome outcome) {
  const std::string& store = o.store;
  const bool verbose = o.verbose;
  StatusCode code = StatusCode::kNotAStore;
  std::string what = OpenStatusMessage(status, verbose);
  if (status == StatusPasswordRefused) {
    code = StatusCode::kPasswordRefused;
    if (outcome == PasswordOutcome::Wrong)
      what = "wrong password: " + what;
    else if (outcome == PasswordOutcome::NoSource)
      what = "the store is protected by a password: " + o.passwordAdvice +
             StatusSuffix(verbose, status);
  } else if (status == StatusPasswordCancelled) {
    code = StatusCode::kPasswordRefused;
    if (outcome == PasswordOutcome::TriesUsedUp)
      what = "wrong password (no tries left)" + StatusSuffix(verbose, status);
  } else if (status == StatusNoStreamPath) {
    code = StatusCode::kPasswordRefused;
  }
  ReportLine(o, ShownText(store) + ": " + what);
  return code;
}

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

void ReportLine(const StoreAccess& access, const std::string& line) {
  if (access.report) access.report(line);
}

std::string CodepageSourceText(const HostSession& session) {
  PstCodepageSource s{};
  if (!session.CodepageSource(&s) || s.property == 0) return "";
  const char* name = s.property == 0x3FFD0003   ? "PidTagMessageCodepage"
                     : s.property == 0x3FF10003 ? "PidTagMessageLocaleId"
                     : s.property == 0x66A10003 ? "PidTagLocaleId"
                     : s.property == 0x3FDE0003 ? "PidTagInternetCodepage"
                                                : "property";
  char text[160];
  std::snprintf(
      text, sizeof text, "%s %u of %s", name, s.value,
      s.holder == PST_CODEPAGE_HOLDER_STORE ? "the message store" : "the first listed message");
  return text;
}

std::string CodepageReasonText(const HostSession& session, bool usable) {
  const std::string source = CodepageSourceText(session);
  if (source.empty()) return "the default; the store names none";
  if (usable) return "from " + source;
  return "the default; " + source + " names none iconv knows";
}

SessionOptions SessionOptionsFor(const StoreAccess& o) {
  SessionOptions so;
  so.libraryPath = o.library;
  so.skipPasswordCheck = o.skipPasswordCheck;
  so.knownNamedOnly = o.knownNamedOnly;
  so.listEmptyFolders = o.listEmptyFolders;
  so.listRecovered = o.listRecovered;
  if (o.codepage) so.requestedCharset = KESTUT_CHARSET_FOR_CODEPAGE(*o.codepage);
  return so;
}

Status OpenStoreForCommand(const StoreAccess& o, OpenedStore* out, std::string* usage) {
  SessionOptions so = SessionOptionsFor(o);
  if (o.password) {
    std::string error;
    if (!CheckPassword(*o.password, &error)) {
      *usage = error;
      return {StatusCode::kUsage, *usage};
    }
    so.password.fixed = *o.password;
  } else if (o.passwordFile) {
    std::string password, error;
    if (!ReadPasswordFile(*o.passwordFile, &password, &error)) {
      *usage = "cannot read the password file " + ShownText(*o.passwordFile) + ": " + error;
      return {StatusCode::kUsage, *usage};
    }
    so.password.fixed = password;
  } else if (o.passwordStdin) {
    // Standard input is read once: several stores of one run share the line.
    static std::optional<std::string> stdinPassword;
    if (!stdinPassword) {
      std::string password, error;
      if (!ReadPasswordLine(STDIN_FILENO, &password, &error)) {
        *usage = "cannot read the password from standard input: " + error;
        return {StatusCode::kUsage, *usage};
      }
      stdinPassword = password;
    }
    so.password.fixed = *stdinPassword;
  } else if (o.promptOnTerminal && isatty(STDIN_FILENO)) {
    std::string store = o.store;
    so.password.prompt = [store](int attempt, std::string* password) {
      return PromptPassword(store, attempt, password);
    };
  }

  // The host recognises the store from its header before the filter sees it.
  StoreRecognition& rec = out->recognition;
  std::string error;
  if (!RecognizeStore(o.store, &rec, &error)) {
    ReportLine(o, ShownText(o.store) + ": cannot read: " + error);
    return StatusCode::kNotAStore;
  }
  if (rec.format == 0) {
    if (rec.notAFile != nullptr)
      ReportLine(o, ShownText(o.store) + ": not a PST/OST store: " + rec.notAFile +
                        ", not a regular file");
    else if (rec.wVer != 0)
      ReportLine(o, ShownText(o.store) + ": not a PST/OST store (unknown format version " +
                        std::to_string(rec.wVer) + ")");
    else
      ReportLine(o, ShownText(o.store) + ": not a PST/OST store (no \"!BDN\" header)");
    return StatusCode::kNotAStore;
  }

  if (o.verbose) {
    ReportLine(o, ShownText(o.store) + ": " + VariantName(rec.format) + " store (format " +
                      std::to_string(rec.format) + ", wVer " + std::to_string(rec.wVer) +
                      "), encoding " + EncodingName(rec.cryptMethod));
    ReportLine(o,
               "library " + ShownText(o.library.empty() ? DefaultFilterLibraryPath() : o.library));
  }
  out->session = std::make_unique<HostSession>(so);
  HostSession& session = *out->session;
  if (!session.Load(&error)) {
    ReportLine(o, "cannot load the filter library: " + ShownText(error));
    return StatusCode::kFailed;
  }
  int32_t status = session.Open(o.store, rec.format, &error);
  out->openStatus = status;
  if (status < 0) {
    ReportLine(o, ShownText(o.store) + ": cannot read: " + error);
    return StatusCode::kNotAStore;
  }
  if (status != StatusOk) return OpenFailed(o, status, session.passwordOutcome());

  if (o.verbose) {
    ReportLine(o, "output character set " + CharsetText(session.outputCharset()) +
                      "; password requests: " + std::to_string(session.passwordRequests()));
  }
  out->verbose = o.verbose;
  out->store = o.store;
  out->report = o.report;
  const bool ansi = rec.format == PST_FORMAT_ANSI;
  if (o.codepage && !ansi)
    ReportLine(o, ShownText(o.store) +
                      ": --codepage has no effect on a Unicode store (its text is UTF-16)");
  bool decoding;
  if (!ansi || o.codepage) {
    // The filter emits UTF-16, or the bytes of the code page asked for.
    decoding = out->decoder.Init(session.outputCharset(), &error);
  } else {
    // The filter emits an ANSI store's bytes one unit each: they are read
    // by the code page the store gives, else by Windows-1252 (settled at the
    // first item when the open did not say).
    bool known = false;
    const uint32_t stated = session.StoreCodepage(&known);
    const bool usable = known && stated != 0 && CodepageKnown(stated);
    out->codepagePending = !known;
    decoding = out->decoder.InitBytes(usable ? stated : kDefaultAnsiCodepage, &error);
    if (o.verbose && known)
      ReportLine(o, ShownText(o.store) + ": text read as code page " +
                        std::to_string(out->decoder.codepage()) + " (" +
                        CodepageReasonText(session, usable) + ")");
  }
  if (!decoding) {
    ReportLine(o, ShownText(o.store) + ": " + error);
    return StatusCode::kFailed;
  }
  return StatusCode::kOk;
}

// "3 folders and 12 rows could not be read": what the walk passed over, or
// "" when nothing.
std::string WalkSkipsText(const PstWalkSkips& s) {
  std::vector<std::string> parts;
  const auto count = [&parts](uint32_t n, const char* one, const char* many) {
    if (n != 0) parts.push_back(std::to_string(n) + " " + (n == 1 ? one : many));
  };
  count(s.folders, "folder", "folders");
  count(s.rows, "row", "rows");
  if (s.subtrees != 0) parts.push_back("the folders after a damaged page of the node tree");
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

TextDecoder& OpenedStore::ItemDecoder() {
  if (!codepagePending) return decoder;
  codepagePending = false;
  bool known = false;
  const uint32_t stated = session->StoreCodepage(&known);
  const bool usable = known && stated != 0 && CodepageKnown(stated);
  if (usable && stated != decoder.codepage()) {
    std::string error;
    if (!decoder.InitBytes(stated, &error)) (void)decoder.InitBytes(kDefaultAnsiCodepage, &error);
  }
  if (verbose && report)
    report(ShownText(store) + ": text read as code page " + std::to_string(decoder.codepage()) +
           " (" + CodepageReasonText(*session, usable) + ")");
  return decoder;
}
