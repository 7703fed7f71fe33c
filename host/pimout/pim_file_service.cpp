#include "pimout/pim_file_service.h"

#include <cstdio>

#include "base/fd_write.h"
#include "ical/ical_calendar.h"
#include "message/message_tree.h"
#include "mime/eml_file_service.h"
#include "pim/pim_kind.h"
#include "pimout/tree_item.h"

namespace {

struct PimTarget final : MessageFileTarget {
  MemoryTree* tree = nullptr;
};

// The text/calendar part of a meeting message converted to .eml.
bool MeetingCalendar(const MessageTree& tree, uint32_t codepage, std::string* ics,
                     std::string* method) {
  PimMessage m;
  PimMessageFromTree(tree, codepage, &m);
  const PimKind kind = PimKindOfClass(PimMessageText(m, 0x001A).value_or(""));
  if (kind != PimKind::kMeetingRequest && kind != PimKind::kMeetingCancel &&
      kind != PimKind::kMeetingReply)
    return false;
  CalendarText text;
  std::string error;
  CalendarOptions options;
  options.fallbackUid = ConvertedUid(m);
  if (!BuildCalendar(m, options, &text, &error)) return false;
  *ics = std::move(text.text);
  *method = kind == PimKind::kMeetingRequest ? "REQUEST"
            : kind == PimKind::kMeetingCancel ? "CANCEL"
                                              : "REPLY";
  return true;
}

}  // namespace

std::unique_ptr<MessageFileService> MakeExportService(const std::string& format,
                                                      const std::string& writer,
                                                      uint32_t codepage) {
  if (format == "ics" || format == "vcf")
    return std::make_unique<PimFileService>(format, ConvertOptions{}, codepage);
  if (format != "eml") return MakeMessageFileService(writer);
  MimeOptions options;
  options.codepage = codepage;
  options.calendar = [codepage](const MessageTree& tree, std::string* ics, std::string* method) {
    return MeetingCalendar(tree, codepage, ics, method);
  };
  return std::make_unique<EmlFileService>(options);
}

std::string ExportExtension(const std::string& format) {
  return format == "eml" || format == "ics" || format == "vcf" ? "." + format : ".msg";
}

PimFileService::~PimFileService() { DiscardTargets(); }

MessageFileTarget* PimFileService::NewTarget() { return new PimTarget(); }

void* PimFileService::MakeRoot(MessageFileTarget* target) {
  auto* t = static_cast<PimTarget*>(target);
  t->tree = memory_.NewTree();
  return memory_.MakeRoot(t->tree);
}

int32_t PimFileService::CreateChild(void** out, bool storage, const void* params) {
  return memory_.Create(out, storage ? IO_CREATE_SUBSTORAGE : IO_CREATE_STREAM,
                        const_cast<void*>(params),
                        storage ? kCreateStorageFlags : kCreateStreamFlags);
}

bool PimFileService::FinishMessageFile(MessageFileTarget* target, bool extractionSucceeded,
                                       std::string* error) {
  if (!Owns(target)) {
    *error = "not a message file target of this service";
    return false;
  }
  auto* t = static_cast<PimTarget*>(target);
  std::shared_ptr<MemoryTree> tree;
  if (t->tree != nullptr) tree = std::shared_ptr<MemoryTree>(memory_.Release(t->tree).release());
  if (!t->rooted && t->failure.empty()) t->Fail("the filter made no root storage");
  if (tree != nullptr && !tree->failure.empty()) t->Fail(tree->failure);
  bool keep = extractionSucceeded && t->failure.empty();
  ConvertedItem item;
  if (keep) {
    MessageTree message;
    std::string why;
    PimMessage m;
    if (!ReadMessageTree(tree, &message, &why)) {
      t->Fail("cannot read the message: " + why);
      keep = false;
    } else {
      PimMessageFromTree(message, codepage_, &m);
      const PimKind kind = PimKindOfClass(PimMessageText(m, 0x001A).value_or(""));
      const bool fits = format_ == "ics" ? PimKindIsCalendar(kind) : PimKindIsCard(kind);
      if (!fits) {
        t->Fail(format_ == "ics" ? "not a calendar item" : "not a contact or distribution list");
        keep = false;
      } else if (!ConvertPimItem(m, options_, &item, &why)) {
        t->Fail("cannot convert the item: " + why);
        keep = false;
      } else if (!WriteAll(fileno(t->file.file()), item.text)) {
        t->Fail("cannot write " + t->path);
        keep = false;
      } else if (written_) {
        written_(reinterpret_cast<const uint8_t*>(item.text.data()), item.text.size());
      }
      for (const auto& w : message.warnings) item.warnings.insert(item.warnings.begin(), w);
    }
  }
  std::string fileError;
  const bool kept = t->file.Finish(keep, &fileError);
  if (keep && !kept) t->Fail(fileError);
  const bool ok = keep && kept;
  *error = ok ? JoinWarnings(item.warnings)
              : (t->failure.empty() ? "the extraction failed" : t->failure);
  Forget(t);
  delete t;
  return ok;
}
