// pstfilter --version and pstfilter info.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/shown_text.h"
#include "cli/commands.h"
#include "cli/command_line.h"
#include "session/session.h"
#include "session/filter_loader.h"
#include "streams/store_header.h"

int RunVersion() {
  FilterApi api;
  std::string error;
  if (!LoadFilter("", &api, &error)) {
    std::fprintf(stderr, "pstfilter: cannot load the filter library: %s\n",
                 ShownText(error).c_str());
    return kExitFailure;
  }
  char date[12] = {};
  char time[9] = {};
  api.getInfo(date, 8);
  api.getInfo(time, 9);
  std::printf("pstfilter library built %s %s\n", date, time);
  UnloadFilter(&api);
  return kExitOk;
}

namespace {

const char kInfoUsage[] = "usage: pstfilter info [options] STORE\n";

const char kInfoHelp[] =
    "usage: pstfilter info [options] STORE\n"
    "\n"
    "Recognises the store from its header and prints what it says: PST or OST,\n"
    "variant (format id), client version, block encoding, whether the header's\n"
    "CRCs are right, whether a password is set, and the size; for an ANSI\n"
    "store, the code page of its text and the property that names it (as\n"
    "'pstfilter list' finds it; read without a password, so not for a store\n"
    "that has one).  The store is\n"
    "opened through the filter library as 'pstfilter list' opens it, so info\n"
    "and list agree on whether it can be read.\n"
    "\n"
    "options:\n"
    "  -v, --verbose          the filter's status code with its message\n"
    "  --help                 this text\n"
    "\n"
    "exit codes: 0 a store the filter opens (or that asks for a password),\n"
    "            2 usage, 3 not a store, a header cut short, or a store the\n"
    "            filter cannot read, 1 the filter library cannot be loaded\n";

int InfoUsageError(const std::string& message) {
  std::fprintf(stderr, "pstfilter info: %s\n%s", ShownText(message).c_str(), kInfoUsage);
  return kExitUsage;
}

}  // namespace

int RunInfo(int argc, char** argv) {
  std::string store;
  bool verbose = false;
  ArgReader args(argc, argv);
  while (args.Next()) {
    if (args.operand()) {
      if (!store.empty()) return InfoUsageError("one STORE only (also got '" + args.arg() + "')");
      store = args.arg();
    } else if (args.name() == "--help" || args.name() == "-h") {
      std::fputs(kInfoHelp, stdout);
      return kExitOk;
    } else if ((args.name() == "--verbose" || args.name() == "-v") && args.flag()) {
      verbose = true;
    } else {
      return InfoUsageError("unknown option '" + args.arg() + "'");
    }
  }
  if (store.empty()) return InfoUsageError("no STORE given");

  StoreRecognition rec;
  std::string error;
  if (!RecognizeStore(store, &rec, &error)) {
    std::fprintf(stderr, "pstfilter: %s: cannot read: %s\n", ShownText(store).c_str(),
                 error.c_str());
    return kExitNotStore;
  }
  if (rec.notAFile != nullptr) {
    std::fprintf(stderr, "pstfilter: %s: not a PST/OST store: %s, not a regular file\n",
                 ShownText(store).c_str(), rec.notAFile);
    return kExitNotStore;
  }
  if (rec.format == 0) {
    std::fprintf(stderr, "pstfilter: %s: not a PST/OST store\n", ShownText(store).c_str());
    return kExitNotStore;
  }
  // The filter would read the missing bytes as whatever its stream gives
  // past the end: nothing shown of such a header could be trusted.
  if (!rec.headerWhole()) {
    std::fprintf(stderr, "pstfilter: %s: not a PST/OST store: %s\n", ShownText(store).c_str(),
                 HeaderProblem(rec).c_str());
    return kExitNotStore;
  }

  // The store is opened as list opens it, without a password: a store that
  // asks for one has one.
  HostSession session(SessionOptions{});
  if (!session.Load(&error)) {
    std::fprintf(stderr, "pstfilter: cannot load the filter library: %s\n",
                 ShownText(error).c_str());
    return kExitFailure;
  }
  const int32_t status = session.Open(store, rec.format, &error);
  // An ANSI store's code page, as a listing finds it.
  std::string codepage;
  if (status == StatusOk && rec.format == PST_FORMAT_ANSI) {
    session.SettleCodepage();
    bool known = false;
    const uint32_t stated = session.StoreCodepage(&known);
    const std::string source = CodepageSourceText(session);
    codepage = known && stated != 0 ? std::to_string(stated) + " (" + source + ")"
                                    : "1252 (the default; the store names none)";
  }
  session.Close();
  const bool asked = session.passwordRequests() > 0 || status == StatusNoStreamPath;
  const bool opened = status == StatusOk || asked;

  const std::string problem = HeaderProblem(rec);
  std::printf("file:      %s\n", ShownText(store).c_str());
  std::printf("kind:      %s\n", StoreKindName(rec));
  std::printf("variant:   %s (wVer %u, format %u)\n", VariantName(rec.format), rec.wVer,
              rec.format);
  std::printf("client:    %s, wVerClient %u\n", rec.clientMagic, rec.wVerClient);
  std::printf("encoding:  %s\n", EncodingName(rec.cryptMethod).c_str());
  std::printf("header:    %s\n", problem.empty() ? "CRCs right" : problem.c_str());
  std::printf("password:  %s\n", asked    ? "set"
                                 : opened ? "none"
                                          : "not known (the store cannot be read)");
  std::printf("size:      %llu bytes\n", static_cast<unsigned long long>(rec.fileSize));
  if (!codepage.empty()) std::printf("code page: %s\n", codepage.c_str());
  if (!problem.empty())
    std::fprintf(stderr,
                 "pstfilter: %s: warning: %s (the filter does not check the header's CRCs)\n",
                 ShownText(store).c_str(), problem.c_str());
  if (status < 0) {
    std::fprintf(stderr, "pstfilter: %s: cannot read: %s\n", ShownText(store).c_str(),
                 error.c_str());
    return kExitNotStore;
  }
  if (!opened) {
    std::fprintf(stderr, "pstfilter: %s: %s\n", ShownText(store).c_str(),
                 OpenStatusMessage(status, verbose).c_str());
    return kExitNotStore;
  }
  return kExitOk;
}
