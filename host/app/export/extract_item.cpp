#include "export/extract_item.h"

#include <cstdio>

#include "access/store_open.h"
#include "base/shown_text.h"
#include "export/extract_failure.h"

std::string KeyText(uint64_t key) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(key));
  return text;
}

ItemExtraction ExtractItemInto(HostSession* session, MessageFileService* files,
                               MessageFileTarget* target, ExtractRequest request,
                               ProgressFn progress, bool verbose) {
  request.hostObject = MessageFileService::HandleOf(target);
  uint16_t statusWord = 0;
  const int32_t status = session->Extract(&request, progress, session, &statusWord);
  const std::string hostFailure = MessageFileService::FirstFailure(target);
  std::string why;
  // A message read after its store changed is not kept, whatever the status.
  const bool changed = session->StoreChanged(true);
  const bool written = files->FinishMessageFile(target, status == StatusOk && !changed, &why);
  ItemExtraction r;
  if (changed) {
    r.outcome = ItemOutcome::kStoreChanged;
    r.message = std::string("not written: ") + kStoreChangedText;
  } else if (status == StatusItemNotFound) {
    r.outcome = ItemOutcome::kNotFound;
    r.message = "not found in the store" + StatusSuffix(verbose, status);
  } else if (status == StatusCancelled) {
    r.outcome = ItemOutcome::kCancelled;
    r.message = "interrupted; nothing written";
  } else if (status != StatusOk) {
    r.message = ExtractFailureText(status, hostFailure, verbose);
  } else if (!written) {
    r.message = "not written: " + ShownText(why);
  } else {
    r.outcome = ItemOutcome::kWritten;
    r.message = ShownText(why);  // what could not be carried over (an .eml), or ""
  }
  return r;
}
