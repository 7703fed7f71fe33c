#include "pimout/export_services.h"

#include <cstdio>

#include "ical/ical_calendar.h"
#include "message/message_tree.h"
#include "mime/eml_file_service.h"
#include "mime/mime_text.h"
#include "pim/pim_kind.h"
#include "pimout/convert_item.h"
#include "pimout/tree_item.h"
#include "storage/tree_file_service.h"

namespace {

bool IsMeetingKind(PimKind kind) {
  return kind == PimKind::kMeetingRequest || kind == PimKind::kMeetingCancel ||
         kind == PimKind::kMeetingReply;
}

// The text/calendar part of a meeting message converted to .eml.  The class
// is read from the tree first: copying the item and widening its strings is
// most of the cost of a message, and most messages are no meeting.
bool MeetingCalendar(const MessageTree& tree, uint32_t codepage, std::string* ics,
                     std::string* method) {
  const uint32_t own = MessageCodepage(tree.props, codepage);
  if (!IsMeetingKind(PimKindOfClass(PropText(tree.props, 0x001A, own)))) return false;
  PimMessage m;
  PimMessageFromTree(tree, codepage, &m);
  const PimKind kind = PimKindOfClass(PimMessageText(m, 0x001A).value_or(""));
  if (!IsMeetingKind(kind)) return false;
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

// An item of the format's kinds as .ics or .vcf.
bool ConvertTree(const std::string& format, uint32_t codepage,
                 std::shared_ptr<const MemoryTree> tree, std::string* bytes,
                 std::vector<std::string>* warnings, std::string* error) {
  MessageTree message;
  std::string why;
  if (!ReadMessageTree(std::move(tree), &message, &why)) {
    *error = "cannot read the message: " + why;
    return false;
  }
  PimMessage m;
  PimMessageFromTree(message, codepage, &m);
  const PimKind kind = PimKindOfClass(PimMessageText(m, 0x001A).value_or(""));
  if (format == "ics" ? !PimKindIsCalendar(kind) : !PimKindIsCard(kind)) {
    *error = format == "ics" ? "not a calendar item" : "not a contact or distribution list";
    return false;
  }
  ConvertedItem item;
  if (!ConvertPimItem(m, ConvertOptions{}, &item, &why)) {
    *error = "cannot convert the item: " + why;
    return false;
  }
  *bytes = std::move(item.text);
  *warnings = message.warnings;
  warnings->insert(warnings->end(), item.warnings.begin(), item.warnings.end());
  return true;
}

}  // namespace

std::unique_ptr<MessageFileService> MakeExportService(const std::string& format,
                                                      const std::string& writer,
                                                      uint32_t codepage) {
  if (format == "ics" || format == "vcf")
    return std::make_unique<TreeFileService>(
        [format, codepage](std::shared_ptr<const MemoryTree> tree, std::string* bytes,
                           std::vector<std::string>* warnings, std::string* error) {
          return ConvertTree(format, codepage, std::move(tree), bytes, warnings, error);
        });
  if (format != "eml") return MakeMessageFileService(writer);
  return MakeEmlFileService(ExportMimeOptions(codepage));
}

MimeOptions ExportMimeOptions(uint32_t codepage) {
  MimeOptions options;
  options.codepage = codepage;
  options.calendar = [codepage](const MessageTree& tree, std::string* ics, std::string* method) {
    return MeetingCalendar(tree, codepage, ics, method);
  };
  return options;
}

std::string ExportExtension(const std::string& format) {
  return format == "eml" || format == "ics" || format == "vcf" ? "." + format : ".msg";
}
