#include "mailbox/mailbox_item.h"

#include <memory>

#include "mailbox/mail_envelope.h"
#include "message/message_tree.h"
#include "mime/mime_text.h"
#include "pimout/item_rendering.h"
#include "pimout/tree_item.h"
#include "storage/memory_storage.h"

MailboxExtraction ExtractMemoryTree(HostSession* session, uint64_t key, ProgressFn progress,
                                    std::shared_ptr<MemoryTree>* tree) {
  MailboxExtraction r;
  MemoryStorageService memory;
  MemoryTree* made = memory.NewTree();
  session->SetStorageService(&memory);
  ExtractRequest request{};
  request.hostObject = MemoryStorageService::HandleOf(made);
  request.flags = 1;
  request.keyLow = static_cast<uint32_t>(key);
  request.keyHigh = static_cast<uint32_t>(key >> 32);
  uint16_t statusWord = 0;
  r.status = session->Extract(&request, progress, nullptr, &statusWord);
  session->SetStorageService(nullptr);
  tree->reset(memory.Release(made).release());
  if (*tree != nullptr) r.hostFailure = (*tree)->failure;
  return r;
}

MailboxExtraction ExtractMailboxItem(HostSession* session, uint64_t key, const MimeOptions& options,
                                     ProgressFn progress, MailboxItem* out,
                                     const MailboxForms& forms) {
  *out = MailboxItem{};
  std::shared_ptr<MemoryTree> held;
  MailboxExtraction r = ExtractMemoryTree(session, key, progress, &held);
  if (r.status != StatusOk) return r;
  if (held == nullptr || held->root == nullptr) {
    r.error = "the filter made no root storage";
    return r;
  }
  if (!held->failure.empty()) {
    r.error = held->failure;
    return r;
  }
  MessageTree message;
  MimeOutput mime;
  std::string why;
  if (!ReadMessageTree(held, &message, &why) ||
      (forms.message && !WriteMimeMessage(message, options, &mime, &why))) {
    r.error = "cannot convert the message: " + why;
    return r;
  }
  out->messageClass =
      PropText(message.props, 0x001A, MessageCodepage(message.props, options.codepage));
  out->hidden = IsHiddenItemClass(out->messageClass);
  if (forms.folderItem) {
    PimMessage pim;
    PimMessageFromTree(message, options.codepage, &pim);
    out->isFolderItem = IsPimItem(pim);
    PimConvertOptions convert;
    convert.vcardVersion = forms.vcard;
    if (out->isFolderItem)
      out->folderConverted = ConvertPimItem(pim, convert, &out->folderItem, &out->folderError);
  }
  r.converted = true;
  if (!forms.message) return r;
  out->message = std::move(mime.bytes);
  out->warnings = std::move(mime.warnings);
  out->sender = EnvelopeSender(message, options.codepage);
  out->unixTime = MessageUnixTime(message);
  out->flags = MaildirFlags(message);
  // Contacts and the like are kept unsent (MSGFLAG_UNSENT), which is no draft.
  if (IsNonMailClass(out->messageClass) && !out->flags.empty() && out->flags[0] == 'D')
    out->flags.erase(0, 1);
  return r;
}
