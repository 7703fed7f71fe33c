// One message of a mail folder export: the filter writes it into a storage
// tree in memory (memory_storage.h), the tree is read as a message and
// written as an Internet message by the .eml converter, and what an mbox
// From line and a Maildir file name need is read from the same tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mime/mime_message.h"
#include "pimout/convert_item.h"
#include "session/session.h"
#include "storage/memory_storage.h"

struct MailboxItem {
  std::string message;                // the Internet message, as .eml would hold it
  std::vector<std::string> warnings;  // what of it could not be carried over
  std::string sender;                 // EnvelopeSender ("" for none)
  int64_t unixTime = 0;               // MessageUnixTime
  std::string flags;                  // MaildirFlags (an item that is no mail is no draft)
  std::string messageClass;           // PidTagMessageClass
  bool hidden = false;                // IsHiddenItemClass (item_rendering.h)
  // With MailboxForms::folderItem: a calendar or contact item (IsPimItem)
  // also in its open form, for its folder's .ics / .vcf file.
  bool isFolderItem = false;
  bool folderConverted = false;  // folderItem holds its text
  ConvertedItem folderItem;      // ConvertPimItem's
  std::string folderError;       // not converted: why
};

// What ExtractMailboxItem makes of the message.
struct MailboxForms {
  bool message = true;                     // the Internet message and its envelope fields
  bool folderItem = false;                 // a calendar or contact item's .ics / .vcf text
  VcardVersion vcard = VcardVersion::k40;  // of a contact's text
};

struct MailboxExtraction {
  int32_t status = 0;       // the filter's status of the extraction
  std::string hostFailure;  // what the storage refused, if anything
  bool converted = false;   // status ok and the message written
  std::string error;        // not converted with status ok: why
};

// The message `key` written by the filter through `session` (which must have
// no storage service of its own installed for the call) into a storage tree
// in memory, *tree; status and hostFailure say how it went (converted and
// error are left for the caller).
MailboxExtraction ExtractMemoryTree(HostSession* session, uint64_t key, ProgressFn progress,
                                    std::shared_ptr<MemoryTree>* tree);

// Extracts the message `key` through `session` (which must have no storage
// service of its own installed for the call) and converts it to the forms
// asked for.  `converted` says the message was written (or, without
// forms.message, read); a folder item that cannot be converted says so in
// folderError and does not fail the message.
MailboxExtraction ExtractMailboxItem(HostSession* session, uint64_t key, const MimeOptions& options,
                                     ProgressFn progress, MailboxItem* out,
                                     const MailboxForms& forms = {});
