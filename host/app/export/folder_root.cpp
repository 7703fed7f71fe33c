#include "export/folder_root.h"

#include <cctype>

const char kHiddenFoldersName[] = "Hidden folders";
const char kInboxName[] = "INBOX";

namespace {

bool SameAsciiNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return i == a.size() && b[i] == '\0';
}

// The root folders an OST shows where a PST's root takes the store's name.
bool IsRootFolderName(const std::string& name) {
  return SameAsciiNoCase(name, "Root - Mailbox") || SameAsciiNoCase(name, "Root - Public");
}

}  // namespace

bool IsStoreOwnFolderName(const std::string& name) {
  // The names the store and its server give their own folders beside the
  // IPM subtree; they are not translated.
  static const char* const kNames[] = {"Freebusy Data",
                                       "Finder",
                                       "Search Root",
                                       "IPM_COMMON_VIEWS",
                                       "Common Views",
                                       "IPM_VIEWS",
                                       "Views",
                                       "Shortcuts",
                                       "Schedule",
                                       "Deferred Action",
                                       "Spooler Queue",
                                       "Reminders",
                                       "ItemProcSearch",
                                       "To-Do Search",
                                       "Tracked Mail Processing",
                                       "SPAM Search Folder 2",
                                       "Recoverable Items",
                                       "System",
                                       "Sharing",
                                       "Location",
                                       "MailboxAssociations",
                                       "ParkedMessages",
                                       "PeopleConnect",
                                       "ShadowItems",
                                       "TemporarySaves",
                                       "AllContacts",
                                       "AllItems",
                                       "AllPersonMetadata",
                                       "Calendar Logging",
                                       "ExchangeSyncData",
                                       "Audits",
                                       "Connectors",
                                       "ApplicationDataRoot",
                                       "CalendarSharingCacheCollection",
                                       "DefaultFoldersChangeHistory",
                                       "Calendar Version Store",
                                       "XrmActivityStream",
                                       "AirSync"};
  for (const char* n : kNames)
    if (SameAsciiNoCase(name, n)) return true;
  return false;
}

std::vector<std::string> VisibleFolders::Map(const std::vector<std::string>& listed) {
  if (listed.empty()) return listed;
  // Below the store's name, and below an OST's root folder.
  const bool ostRoot = listed.size() > 1 && IsRootFolderName(listed[1]);
  const size_t at = ostRoot ? 2 : 1;
  std::vector<std::string> out{listed[0]};
  if (at >= listed.size()) {
    out.push_back(listed[at - 1]);  // the root folder's own items
    return out;
  }
  const std::string& top = listed[at];
  if (!subtree_ && !IsStoreOwnFolderName(top)) subtree_ = top;
  if (!subtree_ || top != *subtree_) {
    out.push_back(kHiddenFoldersName);
    out.insert(out.end(), listed.begin() + static_cast<long>(at), listed.end());
    return out;
  }
  if (at + 1 == listed.size()) {
    out.push_back(top);  // the IPM subtree's own items
    return out;
  }
  out.insert(out.end(), listed.begin() + static_cast<long>(at + 1), listed.end());
  if (inbox_ && SameAsciiNoCase(out[1], "Inbox")) out[1] = kInboxName;
  return out;
}

bool VisibleFolders::IsTop(const std::vector<std::string>& listed) const {
  const size_t at = listed.size() > 1 && IsRootFolderName(listed[1]) ? 2 : 1;
  if (listed.size() <= at) return true;
  return listed.size() == at + 1 && subtree_ && listed[at] == *subtree_;
}
