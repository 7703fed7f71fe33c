// pstfilter convert: .msg files from any writer as Internet messages (.eml),
// or in the open form of `extract --format ics|vcf|auto`, through the same
// converters: the project's own .msg of an item gives the bytes extract
// writes for it.
//
// Every operand is a .msg file or a folder; a folder is walked (symbolic
// links are not followed) for files whose names end in ".msg" (any case),
// in name order.  Each file goes to OUT/<its path below the folder>/<stem>.eml
// (.ics, .vcf: the form's extension)
// (a file operand: OUT/<stem>.eml), where OUT is -o DIR, else the current
// folder; with one file operand and -o naming no folder (and not ending in
// '/'), -o is the file written.  Names are given as extract --all gives them
// (OutputTreePlan), in operand order: names that meet in one folder below
// OUT are numbered ("a.eml", "a (2).eml").  The folders below OUT are opened
// one level at a time without following a symbolic link and files are made through a
// temporary and a rename, so nothing is written outside OUT.  Workers
// (threads) take the files in turn; each file's bytes are the same for
// every number of workers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "formats/format_table.h"
#include "vcard/contact_card.h"

struct ConvertOptions {
  std::vector<std::string> inputs;
  std::optional<std::string> output;
  uint32_t jobs = 1;
  uint32_t codepage = 1252;          // 8-bit strings of messages whose properties give no code page
  bool codepageGiven = false;        // --codepage: `codepage` for every message's 8-bit strings
  FormatId format = FormatId::kEml;  // one with kUseConvert (pimout/export_services.h)
  VcardVersion vcard = VcardVersion::k40;
  bool verbose = false;
  // Where the lines about the files go, one each without "pstfilter: ".
  std::function<void(const std::string& line)> report;
};

// The largest .msg file read.
constexpr uint64_t kMaxMsgFileBytes = uint64_t{1} << 30;

// Converts every file; the status: kOk all written, kNotFound an operand
// not found, kExtractFailed a file that could not be converted or written,
// or so damaged that nothing of a message could be read (kExtractFailed
// wins); each reported on one line (a damaged file written from what could
// be read, with what was lost), the others still converted.
Status RunConvert(const ConvertOptions& options);
