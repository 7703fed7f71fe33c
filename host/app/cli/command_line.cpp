#include "cli/command_line.h"

#include <cstdio>

#include "cli/exit_codes.h"
#include "base/shown_text.h"

const char kStoreAccessHelp[] =
    "  --password-file FILE   the store's password is the first line of FILE\n"
    "  --password-stdin       read the password from the first line of standard input\n"
    "                         (a password has at most 255 characters; a byte-order\n"
    "                         mark at its start is dropped; several stores: the\n"
    "                         same line for each)\n"
    "  --skip-password-check  open a password-protected store without its password\n"
    "  --codepage N           ANSI stores: have the filter emit text in Windows code\n"
    "                         page N (1252, 932, 65001, 28591, 20127, any page iconv\n"
    "                         knows) and decode it; without it, the code page the\n"
    "                         store gives (PidTagMessageCodepage, else that of\n"
    "                         the locale, else of PidTagInternetCodepage's\n"
    "                         script; -v says which), else 1252.  No effect on\n"
    "                         Unicode stores (their text is UTF-16)\n";

bool ArgReader::Next() {
  if (++i_ >= argc_) return false;
  arg_ = argv_[i_];
  inlineValue_.reset();
  name_ = arg_;
  operand_ = ended_ || arg_.size() < 2 || arg_[0] != '-';
  if (!operand_ && arg_ == "--") {
    ended_ = true;
    return Next();
  }
  if (!operand_ && arg_.rfind("--", 0) == 0) {
    if (size_t eq = arg_.find('='); eq != std::string::npos) {
      name_ = arg_.substr(0, eq);
      inlineValue_ = arg_.substr(eq + 1);
    }
  }
  return true;
}

bool ArgReader::Value(std::string* out) {
  if (inlineValue_) {
    *out = *inlineValue_;
    return true;
  }
  if (i_ + 1 >= argc_) return false;
  *out = argv_[++i_];
  return true;
}

bool ParsePositive(const std::string& text, uint32_t* out) {
  uint64_t v = 0;
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) return false;
  if (!ParseNumber(text, 0xFFFFFFFFu, &v) || v == 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 20) return false;
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint64_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      d = static_cast<uint64_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      d = static_cast<uint64_t>(c - 'A' + 10);
    else
      return false;
    const uint64_t base = hex ? 16 : 10;
    if (v > (max - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

OptionTaken TakeStoreAccessOption(ArgReader* args, StoreAccess* access, std::string* message) {
  const std::string& name = args->name();
  std::string v;
  if (name == "--codepage") {
    uint32_t cp = 0;
    if (!args->Value(&v) || !ParsePositive(v, &cp) || cp > 0xFFFF) {
      *message = "--codepage needs a Windows code page number";
      return OptionTaken::kBad;
    }
    if (!CodepageKnown(cp)) {
      *message = "code page " + v + " is not known to iconv";
      return OptionTaken::kBad;
    }
    access->codepage = cp;
  } else if (name == "--password-file") {
    if (!args->Value(&v) || v.empty()) {
      *message = "--password-file needs a file";
      return OptionTaken::kBad;
    }
    access->passwordFile = v;
  } else if (name == "--password-stdin" && args->flag()) {
    access->passwordStdin = true;
  } else if (name == "--skip-password-check" && args->flag()) {
    access->skipPasswordCheck = true;
  } else if ((name == "--verbose" || name == "-v") && args->flag()) {
    access->verbose = true;
  } else if (name == "--password" || name == "-p") {
    *message =
        "a password is never taken from the command line: "
        "use --password-file FILE or --password-stdin";
    return OptionTaken::kBad;
  } else {
    return OptionTaken::kNo;
  }
  return OptionTaken::kYes;
}

std::string CheckStoreAccess(const StoreAccess& access) {
  if (access.store.empty()) return "no STORE given";
  if (access.passwordFile && access.passwordStdin)
    return "--password-file and --password-stdin exclude each other";
  return "";
}

int UsageError(const CommandSyntax& syntax, const std::string& message) {
  std::fprintf(stderr, "pstfilter %s: %s\n%s", syntax.name, ShownText(message).c_str(),
               syntax.usage);
  return kExitUsage;
}

void SayLine(const std::string& line) { std::fprintf(stderr, "pstfilter: %s\n", line.c_str()); }

int ParseCommandLine(int argc, char** argv, const CommandSyntax& syntax, StoreAccess* access,
                     const std::function<OptionTaken(ArgReader*, std::string* message)>& own) {
  access->report = SayLine;
  ArgReader args(argc, argv);
  while (args.Next()) {
    if (args.operand()) {
      if (!access->store.empty() && !syntax.severalStores)
        return UsageError(syntax, "one STORE only (also got '" + args.arg() + "')");
      if (access->store.empty()) access->store = args.arg();
      access->stores.push_back(args.arg());
      continue;
    }
    if (args.name() == "--help" || args.name() == "-h") {
      std::printf(syntax.help, kStoreAccessHelp);
      return kExitOk;
    }
    std::string message;
    OptionTaken taken = own(&args, &message);
    if (taken == OptionTaken::kNo) taken = TakeStoreAccessOption(&args, access, &message);
    if (taken == OptionTaken::kBad) return UsageError(syntax, message);
    if (taken == OptionTaken::kNo) return UsageError(syntax, "unknown option '" + args.arg() + "'");
  }
  if (std::string message = CheckStoreAccess(*access); !message.empty())
    return UsageError(syntax, message);
  return -1;
}
