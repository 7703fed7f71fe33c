// pstfilter upload: a store's mail straight into an IMAP server (--to), its
// calendars and contacts into a CalDAV / CardDAV server (--dav).  Each is a
// run of extract --all with the server's sink (upload/imap_upload.h,
// upload/dav_sink.h) and a state folder of its own, so that --resume goes on
// where a run stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/digests.h"
#include "base/shown_text.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "export/extract_all.h"
#include "upload/dav_sink.h"
#include "upload/imap_upload.h"

namespace {

const char kUploadUsage[] =
    "usage: pstfilter upload [--to imap[s]://USER@HOST[:PORT][/PREFIX]] [--dav URL]\n"
    "                 [--server-password-file F] [--state DIR] [--resume] [--dry-run]\n"
    "                 [--jobs N] [--timeout S] [--ca-file F] [--require-tls]\n"
    "                 [--no-special-use] [--quiet] [options] STORE\n";

const char kUploadHelp[] =
    "usage: pstfilter upload [--to imap[s]://USER@HOST[:PORT][/PREFIX]] [--dav URL]\n"
    "                 [--server-password-file F] [--state DIR] [--resume] [--dry-run]\n"
    "                 [--jobs N] [--timeout S] [--ca-file F] [--require-tls]\n"
    "                 [--no-special-use] [--quiet] [options] STORE\n"
    "\n"
    "Puts the store's messages straight into an IMAP server: each item as the\n"
    "Maildir export writes it (extract --all --format maildir: the same message,\n"
    "hidden items left out), appended with its flags (\\Seen, \\Answered, \\Flagged,\n"
    "\\Draft, $Forwarded) and its delivery time as its internal date, into the\n"
    "folders of the store's visible tree.  The store's Inbox goes into INBOX; its\n"
    "Sent Items, Deleted Items, Drafts and Junk E-mail into the server's \\Sent,\n"
    "\\Trash, \\Drafts and \\Junk mailboxes where it names them (RFC 6154).  Folders\n"
    "are created with the server's hierarchy separator, their names in modified\n"
    "UTF-7 or, where the server takes UTF8=ACCEPT, UTF-8; a separator in a store\n"
    "folder's name becomes a character like it, so the folder stays one, and so\n"
    "do '/' and the characters servers refuse in a name.  Where the server keeps\n"
    "a user's folders below a prefix (NAMESPACE: \"INBOX.\"), they go below it.\n"
    "\n"
    "options:\n"
    "  --to URL               imap://USER@HOST[:PORT][/PREFIX] (port 143; STARTTLS\n"
    "                         taken when the server offers it) or imaps://... (TLS\n"
    "                         from the start, port 993).  USER may be %%-escaped\n"
    "                         (%%40 for '@').  With /PREFIX every folder, the Inbox\n"
    "                         too, goes below the mailbox PREFIX under its own name\n"
    "  --dav URL              also the calendars and contacts, to a CalDAV / CardDAV\n"
    "                         server (a run of its own, with its own state):\n"
    "                         http[s]://[USER@]HOST[:PORT][/PATH], the homes found\n"
    "                         from it (/.well-known/caldav when it has no path);\n"
    "                         each folder's calendar or address book made, each\n"
    "                         item PUT as --format ics / vcf writes it unless it is\n"
    "                         there, so a rerun adds only what is missing\n"
    "  --server-password-file F\n"
    "                         the server's password is the first line of F ('-':\n"
    "                         standard input); else the environment's\n"
    "                         PSTFILTER_SERVER_PASSWORD.  Never taken from the command\n"
    "                         line, never written to a log or the state.  A password\n"
    "                         the server refuses ends the run with exit code 4\n"
    "  --state DIR            where the run keeps what went where: DIR/imap/ (the\n"
    "                         messages in hand, manifest.jsonl, summary.json) and\n"
    "                         DIR/imap-uploads.jsonl (each message's mailbox,\n"
    "                         UIDVALIDITY and UID).  Default: $XDG_STATE_HOME (else\n"
    "                         ~/.local/state)/pstfilter/upload/<a hash of the store's\n"
    "                         path and the URL>\n"
    "  --resume               go on with the run the state holds: what the server has\n"
    "                         is not appended again; a message a stopped run was\n"
    "                         appending is looked for by its Message-ID and size\n"
    "                         first.  Without it a state with uploads is refused\n"
    "  --dry-run              log in and list, change nothing: say which mailboxes\n"
    "                         would be created and how many messages and bytes would\n"
    "                         be appended to each (with --resume: only what is left).\n"
    "                         It needs the password, for the server's list\n"
    "  --jobs N               N connections to the server, and N converting workers\n"
    "                         (default 2, at most 8); where the server offers\n"
    "                         MULTIAPPEND, the messages waiting for one mailbox go in\n"
    "                         one APPEND\n"
    "  --timeout S            a server that sends or takes nothing for S seconds\n"
    "                         (default 60) has dropped the connection\n"
    "  --ca-file F            trust the certificates in F besides the system's\n"
    "  --require-tls          refuse a server that offers no STARTTLS\n"
    "  --no-special-use       keep the store's names for Sent Items, Deleted Items,\n"
    "                         Drafts and Junk E-mail\n"
    "  --quiet                no progress bar\n"
    "%s"
    "\n"
    "A message the server refuses (too large, a full quota) fails alone, with the\n"
    "server's words; a lost connection (or a NO for now: [INUSE], [UNAVAILABLE]) is\n"
    "tried again three times, after 1, 2 and 4 seconds; once a message has spent\n"
    "its tries with none getting through, the server is given up and the messages\n"
    "left fail at once (--resume goes on).  Exit codes: 0 done, 1 the server cannot be reached or a run\n"
    "failed, 2 usage, 3 not a store, 4 a password refused (the store's or the\n"
    "server's), 6 some messages not uploaded, 130 interrupted.\n";

struct UploadOptions {
  StoreAccess access;
  std::optional<std::string> to, dav, serverPasswordFile, state, caFile;
  bool resume = false, dryRun = false, requireTls = false, noSpecialUse = false, quiet = false;
  uint32_t jobs = 2;
  uint32_t timeout = 60;
};

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes undone; false when one is broken.
bool Unescaped(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() + 0 || FromHex(s[i + 1]) < 0 || FromHex(s[i + 2]) < 0) return false;
    out->push_back(static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2])));
    i += 2;
  }
  return true;
}

// imap[s]://USER@HOST[:PORT][/PREFIX] into *target; "" or why not.
std::string ParseImapUrl(const std::string& url, ImapTarget* target) {
  ImapServer& s = target->server;
  std::string rest;
  if (url.compare(0, 7, "imap://") == 0) {
    rest = url.substr(7);
  } else if (url.compare(0, 8, "imaps://") == 0) {
    rest = url.substr(8);
    s.implicitTls = true;
  } else {
    return "--to needs imap://USER@HOST[:PORT][/PREFIX] or imaps://...";
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  const size_t at = authority.rfind('@');
  if (at == std::string::npos || at == 0) return "--to needs the user: imap://USER@HOST";
  std::string user = authority.substr(0, at);
  if (user.find(':') != std::string::npos)
    return "a password is never taken from the command line: use --server-password-file F "
           "or PSTFILTER_SERVER_PASSWORD";
  if (const size_t auth = user.find(";"); auth != std::string::npos) user.resize(auth);
  if (!Unescaped(user, &s.user) || s.user.empty()) return "--to: the user is not well escaped";
  std::string host = authority.substr(at + 1);
  std::string port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return "--to: an address in [ ] is not closed";
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.empty()) return "--to needs a host";
  s.host = host;
  s.port = s.implicitTls ? 993 : 143;
  if (!port.empty()) {
    uint32_t p = 0;
    if (!ParsePositive(port, &p) || p > 65535) return "--to: the port is not a number to 65535";
    s.port = static_cast<uint16_t>(p);
  }
  target->prefix.clear();
  for (size_t k = 0; k < path.size();) {
    const size_t end = std::min(path.find('/', k), path.size());
    std::string part;
    if (!Unescaped(path.substr(k, end - k), &part)) return "--to: the prefix is not well escaped";
    if (!part.empty()) target->prefix.push_back(part);
    k = end + 1;
  }
  target->targetText = std::string(s.implicitTls ? "imaps://" : "imap://") + user + "@" +
                       authority.substr(at + 1) + (path.empty() ? "" : "/" + path);
  return "";
}

// The first line of `file` ("-": standard input), its line end dropped.
bool ReadPasswordLine(const std::string& file, std::string* out, std::string* why) {
  FILE* f = file == "-" ? stdin : std::fopen(file.c_str(), "r");
  if (f == nullptr) {
    *why = "cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  out->clear();
  for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) {
    out->push_back(static_cast<char>(c));
    if (out->size() > 4096) break;
  }
  if (f != stdin) std::fclose(f);
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

// The default state folder of a store and a URL.
std::string DefaultState(const std::string& store, const std::string& url) {
  std::string base;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/')
    base = x;
  else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    base = std::string(home) + "/.local/state";
  else
    base = "/tmp";
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::weakly_canonical(store, ec);
  const std::string hash = Sha256Hex((ec ? store : full.string()) + "\n" + url).substr(0, 16);
  return base + "/pstfilter/upload/" + hash;
}

// The state folder, its owner's alone: it holds the messages in hand while
// they go up and the log of what went where.  False, said, when it cannot
// be made.
bool MakeStateFolder(const std::string& state) {
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  if (!ec)
    std::filesystem::permissions(state, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  if (ec) {
    std::fprintf(stderr, "pstfilter: cannot make the state folder %s: %s\n",
                 ShownText(state).c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// extract --all's options for a server run into `dir`.
ExtractAllOptions RunOptions(const UploadOptions& o, const std::string& dir, FormatId format) {
  ExtractAllOptions all;
  all.access = o.access;
  all.output = dir;
  all.jobs = o.jobs;
  // The sinks keep what went where themselves (the upload log): every item is
  // converted again and the sink passes over what the server has.
  all.resume = false;
  all.quiet = o.quiet;
  all.progressOut = !o.quiet && isatty(STDERR_FILENO) ? stderr : nullptr;
  all.storeHash = false;
  all.format = format;
  all.folderFiles = false;
  return all;
}

int RunImap(const UploadOptions& o, const std::string& password, const std::string& state) {
  ImapTarget target;
  if (std::string why = ParseImapUrl(*o.to, &target); !why.empty()) {
    std::fprintf(stderr, "pstfilter upload: %s\n", ShownText(why).c_str());
    return kExitUsage;
  }
  target.server.password = password;
  target.server.caFile = o.caFile.value_or("");
  target.server.requireTls = o.requireTls;
  target.server.timeoutSeconds = static_cast<int>(o.timeout);
  target.specialUse = !o.noSpecialUse;
  target.dryRun = o.dryRun;
  target.resume = o.resume;
  target.connections = o.jobs;
  target.report = [](const std::string& line) { SayLine(ShownText(line)); };
  // A dry run converts into a folder of its own and leaves the state as it is.
  std::string dir = state + "/imap";
  char temporary[] = "/tmp/pstfilter-dry-run-XXXXXX";
  if (o.dryRun) {
    if (mkdtemp(temporary) == nullptr) {
      std::fprintf(stderr, "pstfilter: cannot make a folder for the dry run: %s\n",
                   std::strerror(errno));
      return kExitFailure;
    }
    dir = temporary;
  }
  target.logPath = state + "/imap-uploads.jsonl";
  if (!MakeStateFolder(state)) return kExitFailure;
  ImapUpload upload(target);
  std::string why;
  switch (upload.Open(&why)) {
    case UploadOpen::kOk: break;
    case UploadOpen::kLogin:
      std::fprintf(stderr, "pstfilter: %s: %s\n", ShownText(target.targetText).c_str(),
                   ShownText(why).c_str());
      return kExitPassword;
    case UploadOpen::kUsage:
      std::fprintf(stderr, "pstfilter upload: %s\n", ShownText(why).c_str());
      return kExitUsage;
    case UploadOpen::kFailed:
      std::fprintf(stderr, "pstfilter: %s: %s\n", ShownText(target.targetText).c_str(),
                   ShownText(why).c_str());
      return kExitFailure;
  }
  ExtractAllOptions all = RunOptions(o, dir, FormatId::kMaildir);
  all.makeSink = [&upload](const SinkSetting& setting) { return upload.MakeSink(setting); };
  const Status status = RunExtractAll(all);
  upload.Finish();
  for (const std::string& line : upload.Summary())
    std::fprintf(stderr, "pstfilter: %s\n", ShownText(line).c_str());
  std::error_code ec;
  if (o.dryRun) std::filesystem::remove_all(temporary, ec);
  if (status == StatusCode::kUsage && !status.message.empty())
    std::fprintf(stderr, "pstfilter upload: %s\n", status.message.c_str());
  return ExitCodeFor(status);
}

// --dav: calendar items as .ics and contacts as .vcf (extract's auto forms);
// the sink leaves the mail out.
int RunDav(const UploadOptions& o, const std::string& password, const std::string& state) {
  DavTarget target;
  target.url = *o.dav;
  target.password = password;
  target.caFile = o.caFile.value_or("");
  target.requireTls = o.requireTls;
  target.dryRun = o.dryRun;
  target.timeoutSeconds = static_cast<int>(o.timeout);
  target.report = SayLine;
  if (!MakeStateFolder(state)) return kExitFailure;
  std::string why;
  DavFailure failure = DavFailure::kNone;
  ExtractAllOptions all = RunOptions(o, state + "/dav", FormatId::kAuto);
  all.makeSink = [&](const SinkSetting& setting) {
    std::unique_ptr<ExportSink> sink = MakeDavSink(setting, target, &why, &failure);
    // Not the URL: one holding a password is refused, never shown.
    if (!sink) std::fprintf(stderr, "pstfilter: --dav: %s\n", ShownText(why).c_str());
    return sink;
  };
  const Status status = RunExtractAll(all);
  if (failure == DavFailure::kLoginRefused) return kExitPassword;
  if (failure == DavFailure::kUsage) return kExitUsage;
  return ExitCodeFor(status);
}

}  // namespace

int RunUpload(int argc, char** argv) {
  UploadOptions o;
  static const CommandSyntax kSyntax{"upload", kUploadUsage, kUploadHelp};
  const auto own = [&o](ArgReader* args, std::string* message) {
    const std::string& name = args->name();
    std::string v;
    auto value = [&](std::optional<std::string>* to) {
      if (!args->Value(&v) || v.empty()) {
        *message = name + " needs a value";
        return OptionTaken::kBad;
      }
      *to = v;
      return OptionTaken::kYes;
    };
    if (name == "--to") return value(&o.to);
    if (name == "--dav") return value(&o.dav);
    if (name == "--server-password-file") return value(&o.serverPasswordFile);
    if (name == "--state") return value(&o.state);
    if (name == "--ca-file") return value(&o.caFile);
    if (name == "--server-password") {
      *message = "a password is never taken from the command line: use --server-password-file "
                 "F or PSTFILTER_SERVER_PASSWORD";
      return OptionTaken::kBad;
    }
    if (name == "--timeout") {
      if (!args->Value(&v) || !ParsePositive(v, &o.timeout) || o.timeout > 3600) {
        *message = "--timeout needs a number of seconds from 1 to 3600";
        return OptionTaken::kBad;
      }
      return OptionTaken::kYes;
    }
    if (name == "--jobs" || name == "-j") {
      if (!args->Value(&v) || !ParsePositive(v, &o.jobs) || o.jobs > 8) {
        *message = "--jobs needs a number from 1 to 8";
        return OptionTaken::kBad;
      }
      return OptionTaken::kYes;
    }
    if (!args->flag()) return OptionTaken::kNo;
    if (name == "--resume") o.resume = true;
    else if (name == "--dry-run") o.dryRun = true;
    else if (name == "--require-tls") o.requireTls = true;
    else if (name == "--no-special-use") o.noSpecialUse = true;
    else if (name == "--quiet" || name == "-q") o.quiet = true;
    else return OptionTaken::kNo;
    return OptionTaken::kYes;
  };
  if (int code = ParseCommandLine(argc, argv, kSyntax, &o.access, own); code >= 0) return code;
  if (!o.to && !o.dav) return UsageError(kSyntax, "--to URL or --dav URL says where to");
  if (o.serverPasswordFile == std::string("-") && o.access.passwordStdin)
    return UsageError(kSyntax, "--server-password-file - and --password-stdin both want "
                               "standard input");
  std::string password, why;
  if (ImapTarget checked; o.to && !(why = ParseImapUrl(*o.to, &checked)).empty())
    return UsageError(kSyntax, why);
  if (o.serverPasswordFile) {
    if (!ReadPasswordLine(*o.serverPasswordFile, &password, &why))
      return UsageError(kSyntax, why);
  } else if (const char* env = std::getenv("PSTFILTER_SERVER_PASSWORD")) {
    password = env;
    // The workers this run starts need not hold it.
    unsetenv("PSTFILTER_SERVER_PASSWORD");
  } else {
    return UsageError(kSyntax, "the server's password: --server-password-file F (- for "
                               "standard input) or PSTFILTER_SERVER_PASSWORD");
  }
  // Two runs open the store twice: a password from standard input is read once.
  if (o.to && o.dav && o.access.passwordStdin) {
    std::string line;
    if (!ReadPasswordLine("-", &line, &why)) return UsageError(kSyntax, why);
    o.access.password = line;
    o.access.passwordStdin = false;
  }
  int code = kExitOk;
  if (o.to) {
    const std::string state = o.state.value_or(DefaultState(o.access.store, *o.to));
    code = RunImap(o, password, state);
  }
  if (o.dav && code != kExitPassword && code != kExitUsage) {
    const std::string state = o.state.value_or(DefaultState(o.access.store, *o.dav));
    const int dav = RunDav(o, password, state);
    if (code == kExitOk) code = dav;
  }
  return code;
}
