// The output formats of the tool and the module, in one table: each
// format's name, the extensions of its files, where it puts items (a file
// an item, or a file or folder a mail folder), what items it takes, the
// options that apply to it and the commands that write it.  A name is
// looked up once, where an option or argument is read, and travels as a
// FormatId from there; the services behind each id are made by
// MakeExportService (pimout/export_services.h) and, for the mail folders,
// by extract --all (export/mailbox_output.h).
//
// A new format is one row here, one FormatId and its service.
#pragma once

#include <string>
#include <vector>

enum class FormatId { kMsg, kEml, kIcs, kVcf, kAuto, kMbox, kMaildir };

// Where a format puts the items it writes.
enum class Placement {
  kPerItem,    // a file an item
  kPerFolder,  // a file (mbox) or a folder (Maildir) a mail folder; extract --all only
};

// The items a format writes; the others fail alone with their reason.
enum class Accepts {
  kAll,            // every item, as a message
  kCalendar,       // appointments, meeting messages and tasks
  kContact,        // contacts and distribution lists
  kEachInItsForm,  // every item, each in its open form (.eml, .ics, .vcf)
};

// The commands that write a format.
enum FormatUse : unsigned {
  kUseExtractItem = 1u << 0,  // extract --item / --key
  kUseExtractAll = 1u << 1,   // extract --all, batch (and the module's export)
  kUseConvert = 1u << 2,      // convert: .msg files from any writer
  kUseModuleItem = 1u << 3,   // the module's Item.to_bytes / Item.save
};

// The options the command line takes only with some formats (--writer,
// --vcard and --items are taken with every one, and used where they apply).
enum FormatOption : unsigned {
  kOptionFolderRoot = 1u << 0,  // --folder-root (with --all)
};

struct FormatInfo {
  FormatId id;
  const char* name;                     // the --format value, the manifest's "format"
  std::vector<std::string> extensions;  // the first names the files (".eml" for auto until
                                        // an item's form is known); per folder: a mail
                                        // folder's beside its folder, none for a Maildir
  Placement placement;
  Accepts accepts;
  unsigned uses;     // FormatUse
  unsigned options;  // FormatOption
  const char* help;  // its line in `pstfilter --help`
};

// Every format, in the order help and messages list them.
const std::vector<FormatInfo>& FormatTable();
const FormatInfo& Format(FormatId id);
inline const char* FormatName(FormatId id) { return Format(id).name; }
// The format of that name; nullptr when none (names are matched exactly).
const FormatInfo* FindFormat(const std::string& name);
// The format of that name among those with one of the `uses`.
const FormatInfo* FindFormat(const std::string& name, unsigned uses);
// The names of the formats with one of the `uses` (and one of the
// `options` when given), in table order.
std::vector<std::string> FormatNames(unsigned uses, unsigned options = 0);
// Those names for a message: "msg, eml or ics" (`last` between the last two).
std::string JoinFormatNames(const std::vector<std::string>& names, const char* last = "or");
