// Where the mail folder trees (--format mbox, maildir, auto) start: at the
// store's visible folder tree, as a mail client shows it.
//
// The listing names each item's folder from the store's name down: a PST's
// "Personal Folders/Top of Personal Folders/Inbox", an OST's "No Name/Root -
// Mailbox/IPM_SUBTREE/Inbox".  The folders a person sees in Outlook are those
// below the IPM subtree ("Top of Personal Folders", "Top of Outlook data
// file", "IPM_SUBTREE", or a localised name); the root folder also holds
// folders of the store's own (free/busy data, search roots, views,
// reminders, ...) that no client shows.  The filter reports no folder entry
// ids, so the subtree is told from the listed paths: below the store's name
// (and below an OST's root folder, "Root - Mailbox"), the first folder that
// is not one of the store's own by its fixed name is the IPM subtree.  Its
// folders go to the top of DIR, its own messages into a folder of its name;
// the store's own folders, with their items, go below one folder
// "Hidden folders" (so every listed item stays in the export), and items of
// the root folder itself into a folder named after the store.
//
// With `inbox` (mbox, maildir), the IPM subtree's folder named "Inbox" (in
// any case) is given the name "INBOX", the name IMAP gives the mailbox that
// mail arrives in: a Maildir keeps it in DIR itself (extract_all.cpp), an
// mbox export as DIR/INBOX.mbox, and its subfolders are below DIR/INBOX/,
// where Dovecot finds them (a folder "Inbox" there would meet the server's
// own INBOX, whose name has no case, and its subfolders would not be seen).
#pragma once

#include <optional>
#include <string>
#include <vector>

extern const char kHiddenFoldersName[];  // "Hidden folders"
extern const char kInboxName[];          // "INBOX"

class VisibleFolders {
 public:
  explicit VisibleFolders(bool inbox) : inbox_(inbox) {}
  // The listed path (the store's name first) as the path of the same
  // shape, the store's name first, below the visible tree's top.
  std::vector<std::string> Map(const std::vector<std::string>& listed);
  // Whether the listed folder path is the top of the tree Map gives: the
  // root folder (an OST's root folder) or the IPM subtree, once Map has seen
  // it; not a folder of the tree but the place of its top-level items.
  bool IsTop(const std::vector<std::string>& listed) const;

 private:
  bool inbox_;
  std::optional<std::string> subtree_;  // the IPM subtree's listed name, once seen
};

// Whether `name` is one of the folders a store keeps outside its IPM subtree.
bool IsStoreOwnFolderName(const std::string& name);
