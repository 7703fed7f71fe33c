// One listed message written as a message file, as `pstfilter extract`
// writes each asked item: VwDoSpecial into a target of a message-file
// service, the file kept only when everything succeeded, and what happened
// in the words the command line prints.
#pragma once

#include <cstdint>
#include <string>

#include "session/session.h"
#include "storage/message_file_service.h"

enum class ItemOutcome {
  kWritten,
  kNotFound,      // the filter knows no such item
  kCancelled,     // the progress function asked for a stop; nothing kept
  kFailed,        // the filter or the file failed; nothing kept
  kStoreChanged,  // the store changed while it was read; nothing kept
};

struct ItemExtraction {
  ItemOutcome outcome = ItemOutcome::kFailed;
  // What follows "STORE: LABEL: " in the command line's message; for a
  // written file, what of the message it could not carry ("" for nothing).
  std::string message;
};

// Extracts the request's item into `target` (made by files.BeginMessageFile*)
// and finishes the target.  verbose adds the filter's status to a failure.
ItemExtraction ExtractItemInto(HostSession* session, MessageFileService* files,
                               MessageFileTarget* target, ExtractRequest request,
                               ProgressFn progress, bool verbose);

// "0x200024"
std::string KeyText(uint64_t key);
