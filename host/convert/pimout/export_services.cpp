#include "pimout/export_services.h"

#include <cstdio>

#include "formats/format_table.h"
#include "ical/ical_calendar.h"
#include "message/message_tree.h"
#include "message/msg_file_reader.h"
#include "mime/eml_file_service.h"
#include "mime/mime_text.h"
#include "pim/pim_kind.h"
#include "pimout/convert_item.h"
#include "pimout/item_rendering.h"
#include "pimout/tree_item.h"
#include "storage/tree_file_service.h"

const char kFormRefusedNote[] = "written as .eml, not as ";
const char kHiddenItemNote[] = "not written: a hidden item, which no one reads (";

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
  *method = kind == PimKind::kMeetingRequest  ? "REQUEST"
            : kind == PimKind::kMeetingCancel ? "CANCEL"
                                              : "REPLY";
  return true;
}

// The tree as a message and as a calendar or contact item's record.
bool ReadItem(std::shared_ptr<const MemoryTree> tree, uint32_t codepage, MessageTree* message,
              PimMessage* m, std::string* error) {
  std::string why;
  if (!ReadMessageTree(std::move(tree), message, &why)) {
    *error = "cannot read the message: " + why;
    return false;
  }
  PimMessageFromTree(*message, codepage, m);
  return true;
}

// The item in its open form (vCard `vcard`): its text, and the tree's
// warnings before the converter's; false with *why.
bool ConvertItem(const MessageTree& message, const PimMessage& m, VcardVersion vcard,
                 ConvertedItem* item, std::string* bytes, std::vector<std::string>* warnings,
                 std::string* why) {
  PimConvertOptions options;
  options.vcardVersion = vcard;
  if (!ConvertPimItem(m, options, item, why)) return false;
  *bytes = std::move(item->text);
  *warnings = message.warnings;
  warnings->insert(warnings->end(), item->warnings.begin(), item->warnings.end());
  return true;
}

// An item of the kinds the format accepts (calendar or contact items) as
// .ics or .vcf.
bool ConvertTree(Accepts accepts, uint32_t codepage, VcardVersion vcard,
                 std::shared_ptr<const MemoryTree> tree, std::string* bytes,
                 std::vector<std::string>* warnings, std::string* error) {
  MessageTree message;
  PimMessage m;
  if (!ReadItem(std::move(tree), codepage, &message, &m, error)) return false;
  const PimKind kind = PimKindOfClass(PimMessageText(m, 0x001A).value_or(""));
  const bool calendar = accepts == Accepts::kCalendar;
  if (calendar ? !PimKindIsCalendar(kind) : !PimKindIsCard(kind)) {
    *error = calendar ? "not a calendar item" : "not a contact or distribution list";
    return false;
  }
  ConvertedItem item;
  std::string why;
  if (!ConvertItem(message, m, vcard, &item, bytes, warnings, &why)) {
    *error = "cannot convert the item: " + why;
    return false;
  }
  return true;
}

// --format auto: the item in its form (MakeAutoFileService).
bool ConvertToForm(const MimeOptions& mime, VcardVersion vcard, bool hiddenItems,
                   std::shared_ptr<const MemoryTree> tree, std::string* bytes,
                   std::string* extension, std::vector<std::string>* warnings, std::string* error) {
  MessageTree message;
  PimMessage m;
  if (!ReadItem(std::move(tree), mime.codepage, &message, &m, error)) return false;
  if (!hiddenItems) {
    const std::string messageClass = PimMessageText(m, 0x001A).value_or("");
    if (IsHiddenItemClass(messageClass)) {
      *error = kHiddenItemNote + messageClass + ")";
      return false;
    }
  }
  std::string why, refused;
  if (IsPimItem(m)) {
    ConvertedItem item;
    if (ConvertItem(message, m, vcard, &item, bytes, warnings, &why)) {
      *extension = item.extension;
      return true;
    }
    const bool card = PimKindIsCard(PimKindOfClass(PimMessageText(m, 0x001A).value_or("")));
    refused = kFormRefusedNote + std::string(card ? ".vcf" : ".ics") + ": " + why;
  }
  MimeOutput out;
  if (!WriteMimeMessage(message, mime, &out, &why)) {
    *error = "cannot convert the message: " + why;
    return false;
  }
  *bytes = std::move(out.bytes);
  *extension = ".eml";
  *warnings = std::move(out.warnings);
  if (!refused.empty()) warnings->insert(warnings->begin(), refused);
  return true;
}

}  // namespace

std::unique_ptr<MessageFileService> MakeAutoFileService(uint32_t codepage, bool nameByForm,
                                                        VcardVersion vcard, bool hiddenItems) {
  return std::make_unique<TreeFileService>(
      [mime = ExportMimeOptions(codepage, vcard), vcard, hiddenItems](
          std::shared_ptr<const MemoryTree> tree, std::string* bytes, std::string* extension,
          std::vector<std::string>* warnings, std::string* error) {
        return ConvertToForm(mime, vcard, hiddenItems, std::move(tree), bytes, extension, warnings,
                             error);
      },
      nameByForm);
}

static MimeOptions EmlOptions(uint32_t codepage, VcardVersion vcard, bool codepageOverrides) {
  MimeOptions options = ExportMimeOptions(codepage, vcard);
  options.codepageOverrides = codepageOverrides;
  return options;
}

bool ConvertMsgBytesToForm(FormatId format, const uint8_t* data, size_t size, uint32_t codepage,
                           VcardVersion vcard, std::string* bytes, std::string* extension,
                           std::vector<std::string>* warnings, std::string* error, bool* notMessage,
                           bool codepageOverrides) {
  std::shared_ptr<MemoryTree> tree;
  std::string partly;
  *notMessage = !ReadMsgFile(data, size, &tree, &partly, error);
  if (*notMessage) return false;
  const FormatInfo& info = Format(format);
  const bool eachInItsForm = info.accepts == Accepts::kEachInItsForm;
  const bool converted =
      eachInItsForm ? ConvertToForm(EmlOptions(codepage, vcard, codepageOverrides), vcard, true,
                                    tree, bytes, extension, warnings, error)
                    : ConvertTree(info.accepts, codepage, vcard, tree, bytes, warnings, error);
  if (!converted) return false;
  if (!eachInItsForm) *extension = info.extensions.front();
  if (!partly.empty()) {
    // After the note of a form refused, which comes first.
    const bool refused = !warnings->empty() && warnings->front().rfind(kFormRefusedNote, 0) == 0;
    warnings->insert(warnings->begin() + (refused ? 1 : 0), partly);
  }
  return true;
}

const std::vector<std::string>& ExportExtensions(FormatId format) {
  return Format(format).extensions;
}

std::unique_ptr<MessageFileService> MakeExportService(FormatId format, const std::string& writer,
                                                      uint32_t codepage, VcardVersion vcard,
                                                      bool hiddenItems) {
  switch (format) {
    case FormatId::kIcs:
    case FormatId::kVcf:
      return std::make_unique<TreeFileService>(
          [accepts = Format(format).accepts, codepage, vcard](
              std::shared_ptr<const MemoryTree> tree, std::string* bytes,
              std::vector<std::string>* warnings, std::string* error) {
            return ConvertTree(accepts, codepage, vcard, std::move(tree), bytes, warnings, error);
          });
    case FormatId::kAuto: return MakeAutoFileService(codepage, true, vcard, hiddenItems);
    case FormatId::kEml: return MakeEmlFileService(ExportMimeOptions(codepage, vcard));
    case FormatId::kMsg:
    case FormatId::kMbox:     // a mail folder's entries are made by extract --all
    case FormatId::kMaildir:  // (mailbox_output.h); its workers read .msg trees
      break;
  }
  return MakeMessageFileService(writer);
}

MimeOptions ExportMimeOptions(uint32_t codepage, VcardVersion vcard) {
  MimeOptions options;
  options.codepage = codepage;
  options.calendar = [codepage](const MessageTree& tree, std::string* ics, std::string* method) {
    return MeetingCalendar(tree, codepage, ics, method);
  };
  options.rendering = [codepage, vcard](const MessageTree& tree, ItemRendering* out) {
    return RenderItem(tree, codepage, vcard, out);
  };
  return options;
}

std::string ExportExtension(FormatId format) {
  const std::vector<std::string>& extensions = Format(format).extensions;
  return extensions.empty() ? std::string() : extensions.front();
}
