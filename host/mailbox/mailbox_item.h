// One message of a mail folder export: the filter writes it into a storage
// tree in memory (memory_storage.h), the tree is read as a message and
// written as an Internet message by the .eml converter, and what an mbox
// From line and a Maildir file name need is read from the same tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mime/mime_message.h"
#include "session/session.h"

struct MailboxItem {
  std::string message;                // the Internet message, as .eml would hold it
  std::vector<std::string> warnings;  // what of it could not be carried over
  std::string sender;                 // EnvelopeSender ("" for none)
  int64_t unixTime = 0;               // MessageUnixTime
  std::string flags;                  // MaildirFlags
};

struct MailboxExtraction {
  int32_t status = 0;         // the filter's status of the extraction
  std::string hostFailure;    // what the storage refused, if anything
  bool converted = false;     // status ok and the message written
  std::string error;          // not converted with status ok: why
};

// Extracts the message `key` through `session` (which must have no storage
// service of its own installed for the call) and converts it.
MailboxExtraction ExtractMailboxItem(HostSession* session, uint64_t key, const MimeOptions& options,
                                     ProgressFn progress, MailboxItem* out);
