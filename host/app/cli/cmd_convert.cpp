// pstfilter convert: .msg files from any writer as Internet messages (.eml)
// or in their open form (.ics, .vcf);
// the work is export/convert_run.h's.
#include <cstdio>
#include <string>
#include <thread>

#include "cli/exit_codes.h"
#include "base/shown_text.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "export/convert_run.h"
#include "formats/format_table.h"

namespace {

const char kConvertUsage[] =
    "usage: pstfilter convert [-o PATH] [--format F] [--vcard V] [--jobs N]\n"
    "                         [--codepage N] [-v] (FILE.msg|FOLDER)...\n";

const char kConvertHelp[] =
    "usage: pstfilter convert [-o PATH] [--format F] [--vcard V] [--jobs N]\n"
    "                         [--codepage N] [-v] (FILE.msg|FOLDER)...\n"
    "\n"
    "Writes Outlook message files (.msg, from any writer) as Internet messages\n"
    "(.eml, RFC 5322 / MIME), as 'pstfilter extract --format eml' writes the\n"
    "messages of a store: the same .msg gives the same .eml, byte for byte.\n"
    "With --format ics, vcf or auto they take the open form extract gives them.\n"
    "\n"
    "options:\n"
    "  -o, --output PATH      the folder to write in (made when missing; default: the\n"
    "                         current folder).  A file becomes PATH/NAME.eml; a\n"
    "                         folder is walked for *.msg files (symbolic links not\n"
    "                         followed) and its tree kept below PATH.  With one\n"
    "                         file, a PATH that is no folder and does not end in '/'\n"
    "                         is the file written.  Nothing is written outside PATH\n"
    "  --format F             eml (the default): every file as an Internet message;\n"
    "                         a contact, list, appointment, task, note or journal\n"
    "                         entry as a readable message, its fields as text and\n"
    "                         HTML with the item as .vcf or .ics attached.  ics:\n"
    "                         appointments, meeting messages and tasks as\n"
    "                         iCalendar; vcf: contacts and lists as vCard; other\n"
    "                         files fail with their reason (\"not a calendar\n"
    "                         item\").  auto: each in its form (.ics, .vcf, else\n"
    "                         .eml), as 'extract --format auto' writes items\n"
    "  --vcard V              the vCard of contacts and lists: 4.0 (the default)\n"
    "                         or 3.0\n"
    "  --jobs N               convert with N threads (default: the number of cores,\n"
    "                         at most 8); the files are the same for every N\n"
    "  --codepage N           read every message's 8-bit strings in Windows code\n"
    "                         page N.  Without it each message (and attached\n"
    "                         message) is read in its PidTagMessageCodepage, else\n"
    "                         its locale's ANSI code page, else the code page of\n"
    "                         its internet code page's script, else 1252; an HTML\n"
    "                         body by its own charset declaration first\n"
    "  -v, --verbose          name every file converted on stderr\n"
    "  --help                 this text\n"
    "\n"
    "A file that is not an Outlook message is reported and the others go on; a\n"
    "damaged file gives what could be read of it, reported on one line with what\n"
    "was lost, or, when nothing of a message could be read, is not written (exit\n"
    "6).  Names that meet in one folder (a.msg and a.MSG, x.msg of two operands)\n"
    "are numbered as extract --all numbers them: a.eml, a (2).eml, in operand\n"
    "order.  Each file is written through a temporary and a rename.\n"
    "\n"
    "exit codes: 0 every file written, 2 usage, 5 a FILE or FOLDER not found,\n"
    "            6 a file not converted or not written (6 wins)\n";

int ConvertUsageError(const std::string& message) {
  std::fprintf(stderr, "pstfilter convert: %s\n%s", ShownText(message).c_str(), kConvertUsage);
  return kExitUsage;
}

}  // namespace

int RunConvert(int argc, char** argv) {
  ConvertOptions o;
  const unsigned cores = std::thread::hardware_concurrency();
  o.jobs = cores == 0 ? 1 : cores > 8 ? 8 : cores;
  ArgReader args(argc, argv);
  while (args.Next()) {
    if (args.operand()) {
      o.inputs.push_back(args.arg());
      continue;
    }
    const std::string& name = args.name();
    std::string v;
    uint64_t n = 0;
    if (name == "--help" || name == "-h") {
      std::fputs(kConvertHelp, stdout);
      return kExitOk;
    } else if (name == "-o" || name == "--output") {
      if (!args.Value(&v) || v.empty()) return ConvertUsageError("-o needs a path");
      o.output = v;
    } else if (name == "--format") {
      const FormatInfo* format = nullptr;
      if (!args.Value(&v) || (format = FindFormat(v, kUseConvert)) == nullptr)
        return ConvertUsageError("--format needs " + JoinFormatNames(FormatNames(kUseConvert)));
      o.format = format->id;
    } else if (name == "--vcard") {
      if (!args.Value(&v) || (v != "4.0" && v != "3.0"))
        return ConvertUsageError("--vcard needs 4.0 or 3.0");
      o.vcard = v == "3.0" ? VcardVersion::k30 : VcardVersion::k40;
    } else if (name == "--jobs" || name == "-j") {
      uint32_t jobs = 0;
      if (!args.Value(&v) || !ParsePositive(v, &jobs) || jobs > 64)
        return ConvertUsageError("--jobs needs a number of workers from 1 to 64");
      o.jobs = jobs;
    } else if (name == "--codepage") {
      if (!args.Value(&v) || !ParseNumber(v, 65535, &n) || n == 0)
        return ConvertUsageError("--codepage needs a Windows code page number");
      o.codepage = static_cast<uint32_t>(n);
      o.codepageGiven = true;
    } else if ((name == "-v" || name == "--verbose") && args.flag()) {
      o.verbose = true;
    } else {
      return ConvertUsageError("unknown option '" + args.arg() + "'");
    }
  }
  if (o.inputs.empty()) return ConvertUsageError("no FILE.msg or FOLDER given");
  o.report = SayLine;
  return ExitCodeFor(RunConvert(o));
}
