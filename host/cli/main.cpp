// pstfilter: the command-line host of the filter library.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "pstfilter_version.h"

namespace {

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: pstfilter COMMAND [options] STORE\n"
      "\n"
      "Reads Outlook personal-folder stores (PST/OST) through the filter library.\n"
      "\n"
      "commands:\n"
      "  info STORE     recognise the store from its header; print variant and encoding\n"
      "  list STORE     list every message as an archive item (see 'pstfilter list --help')\n"
      "  extract --item N STORE\n"
      "                 write listed messages as .msg files (see 'pstfilter extract --help')\n"
      "  extract --all -o DIR STORE\n"
      "                 write every listed message into a folder tree, with a manifest\n"
      "\n"
      "options:\n"
      "  --help         this text\n"
      "  --version      the version, and the library's build date and time\n"
      "\n"
      "exit codes: 0 done, 2 usage, 3 not a store or unreadable, 4 password refused,\n"
      "            5 item not found, 6 extraction failed, 130 interrupted\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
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
  if (command == "extract") return RunExtract(argc - 2, argv + 2);
  if (command == "batch") return RunBatch(argc - 2, argv + 2);
  std::fprintf(stderr, "pstfilter: unknown command '%s'\n", command.c_str());
  PrintUsage(stderr);
  return kExitUsage;
}
