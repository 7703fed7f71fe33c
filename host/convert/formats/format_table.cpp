#include "formats/format_table.h"

#include <cstdlib>

const std::vector<FormatInfo>& FormatTable() {
  constexpr unsigned kAll = kUseExtractItem | kUseExtractAll;
  constexpr unsigned kOne = kAll | kUseModuleItem;  // one form an item
  static const std::vector<FormatInfo> table = {
      {FormatId::kMsg,
       "msg",
       {".msg"},
       Placement::kPerItem,
       Accepts::kAll,
       kOne,
       0,
       "Outlook message files (.msg), the default"},
      {FormatId::kEml,
       "eml",
       {".eml"},
       Placement::kPerItem,
       Accepts::kAll,
       kOne | kUseConvert,
       0,
       "Internet messages (.eml, RFC 5322 / MIME)"},
      {FormatId::kIcs,
       "ics",
       {".ics"},
       Placement::kPerItem,
       Accepts::kCalendar,
       kOne | kUseConvert,
       0,
       "appointments, meeting messages and tasks as iCalendar (.ics)"},
      {FormatId::kVcf,
       "vcf",
       {".vcf"},
       Placement::kPerItem,
       Accepts::kContact,
       kOne | kUseConvert,
       0,
       "contacts and distribution lists as vCard (.vcf)"},
      {FormatId::kAuto,
       "auto",
       {".eml", ".ics", ".vcf"},
       Placement::kPerItem,
       Accepts::kEachInItsForm,
       kAll | kUseConvert,
       kOptionFolderRoot,
       "each item in its open form: .eml, .ics or .vcf"},
      {FormatId::kMbox,
       "mbox",
       {".mbox"},
       Placement::kPerFolder,
       Accepts::kAll,
       kUseExtractAll,
       kOptionFolderRoot,
       "one mbox file a folder (--all), with read and answered state"},
      {FormatId::kMaildir,
       "maildir",
       {},
       Placement::kPerFolder,
       Accepts::kAll,
       kUseExtractAll,
       kOptionFolderRoot,
       "one Maildir a folder (--all), the state in the file names"},
  };
  return table;
}

const FormatInfo& Format(FormatId id) {
  for (const FormatInfo& f : FormatTable())
    if (f.id == id) return f;
  std::abort();  // every FormatId has its row
}

const FormatInfo* FindFormat(const std::string& name) { return FindFormat(name, ~0u); }

const FormatInfo* FindFormat(const std::string& name, unsigned uses) {
  for (const FormatInfo& f : FormatTable())
    if ((f.uses & uses) != 0 && name == f.name) return &f;
  return nullptr;
}

std::vector<std::string> FormatNames(unsigned uses, unsigned options) {
  std::vector<std::string> names;
  for (const FormatInfo& f : FormatTable())
    if ((f.uses & uses) != 0 && (options == 0 || (f.options & options) != 0))
      names.push_back(f.name);
  return names;
}

std::string JoinFormatNames(const std::vector<std::string>& names, const char* last) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? std::string(" ") + last + " " : ", ";
    text += names[i];
  }
  return text;
}
