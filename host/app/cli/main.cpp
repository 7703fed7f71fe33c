// pstfilter: the command-line host of the filter library.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "base/digests.h"
#include "base/shown_text.h"
#include "cli/commands.h"
#include "export/batch_run.h"
#include "formats/format_table.h"
#include "pstfilter_version.h"

namespace {

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: pstfilter COMMAND [options] STORE\n"
      "\n"
      "Reads Outlook personal-folder stores (PST/OST) through the filter library.\n"
      "\n"
      "commands:\n"
      "  info STORE     recognise the store from its header: PST or OST, variant,\n"
      "                 encoding, header CRCs, whether a password is set\n"
      "  list STORE...  list every message as an archive item (see 'pstfilter list --help')\n"
      "  extract --item N STORE\n"
      "                 write listed messages as .msg files, with --format eml as\n"
      "                 Internet messages, with --format auto each in its open form\n"
      "                 (.eml, .ics, .vcf; see 'pstfilter extract --help')\n"
      "  extract --all -o DIR STORE\n"
      "                 write every listed message into a folder tree, with a manifest\n"
      "  batch -o ROOT (STORE|FOLDER)...\n"
      "                 many stores, a child process each, with one report\n"
      "                 (see 'pstfilter batch --help')\n"
      "  convert [-o DIR] (FILE.msg|FOLDER)...\n"
      "                 .msg files from any writer as .eml (see 'pstfilter convert --help')\n"
      "  view STORE     the store in a web browser, served on 127.0.0.1\n"
      "                 (see 'pstfilter view --help')\n"
      "  index STORE... the full-text index of the stores (see 'pstfilter index --help')\n"
      "  search (--index PATH | --store STORE...) QUERY\n"
      "                 the indexed items that match QUERY, newest first\n"
      "  upload (--to imap://USER@HOST | --dav URL) STORE\n"
      "                 the store's mail straight into an IMAP server, with flags,\n"
      "                 dates and folders, resumable; its calendars and contacts\n"
      "                 into a CalDAV / CardDAV server (see 'pstfilter upload --help')\n"
      "\n"
      "formats (extract --format F; convert writes eml):\n",
      out);
  for (const FormatInfo& format : FormatTable())
    std::fprintf(out, "  %-14s %s\n", format.name, format.help);
  std::fputs(
      "\n"
      "options:\n"
      "  --help         this text\n"
      "  --version      the version, and the library's build date and time\n"
      "\n"
      "environment:\n"
      "  PSTFILTER_LIBRARY\n"
      "                 the filter library to load, instead of libpstfilter.so in\n"
      "                 lib/ beside the program (a build) or in the install's\n"
      "                 library folder beside its bin/ (an installed tool)\n"
      "\n"
      "exit codes: 0 done, 1 the filter library cannot be loaded or gave up, the\n"
      "            listing stopped, or standard output cannot be written, 2 usage,\n"
      "            3 not a store or unreadable (or it changed while it was read),\n"
      "            4 password refused, 5 item not found, 6 extraction failed,\n"
      "            7 listing incomplete (list --strict),\n"
      "            130 interrupted\n",
      out);
}

int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("pstfilter %s\n", PSTFILTER_VERSION);
    return RunVersion();
  }
  if (command == "info") return RunInfo(argc - 2, argv + 2);
  if (command == "list") return RunList(argc - 2, argv + 2);
  // The commands that write files take digests (the MIME boundaries, the
  // manifests): without libcrypto they stop before they start.
  std::string noDigests;
  if ((command == "extract" || command == "batch" || command == "convert" ||
       command == "view" || command == "index" || command == "upload") &&
      !DigestsAvailable(&noDigests)) {
    std::fprintf(stderr, "pstfilter: %s\n", noDigests.c_str());
    return kExitFailure;
  }
  if (command == "extract") return RunExtract(argc - 2, argv + 2);
  if (command == "batch") return RunBatch(argc - 2, argv + 2);
  if (command == "convert") return RunConvert(argc - 2, argv + 2);
  if (command == "view") return RunView(argc - 2, argv + 2);
  if (command == "index") return RunIndex(argc - 2, argv + 2);
  if (command == "search") return RunSearch(argc - 2, argv + 2);
  if (command == "upload") return RunUpload(argc - 2, argv + 2);
  std::fprintf(stderr, "pstfilter: unknown command '%s'\n", ShownText(command).c_str());
  PrintUsage(stderr);
  return kExitUsage;
}

// Whatever went to standard output must have reached its file: a failed
// write or flush (a full disk, a closed pipe's EPIPE when SIGPIPE is
// ignored) or a failed close ends the run with exit 1 and the reason.  A
// standard output that was never open is only an error when something
// was written to it.
int FinishStandardOutput(int code) {
  const bool failedBefore = std::ferror(stdout) != 0;
  errno = 0;
  int error = std::fflush(stdout) != 0 ? errno : 0;
  if (error == 0 && close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR) error = errno;
  if (!failedBefore && error == 0) return code;
  if (error != 0)
    std::fprintf(stderr, "pstfilter: cannot write to standard output: %s\n", std::strerror(error));
  else
    std::fputs("pstfilter: cannot write to standard output\n", stderr);
  return code == kExitOk ? kExitFailure : code;
}

}  // namespace

int main(int argc, char** argv) {
  // Off a terminal, standard output is held in one buffer large enough for
  // any help text, so that a failing write shows at the final flush with
  // its error number.
  // (glibc takes the size only together with a buffer of the caller's: with
  // a null buffer it allocates its own of the file's block size.)
  static char stdoutBuffer[1 << 16];
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
  EndWithBatchParent();
  int code = kExitFailure;
  try {
    code = Dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("pstfilter: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pstfilter: %s\n", e.what());
  }
  return FinishStandardOutput(code);
}
