#include "view/view_message.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/utf.h"
#include "decode/text_decode.h"
#include "message/message_tree.h"
#include "message/msg_file_reader.h"
#include "text/output_format.h"

namespace {

// A string GMime allocated, freed here; "" for null.
std::string Taken(char* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

std::string Text(const char* s) { return s != nullptr ? s : ""; }

std::string AddressText(InternetAddressList* list) {
  return list == nullptr ? "" : Taken(internet_address_list_to_string(list, nullptr, FALSE));
}

std::string DecodedContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return "";
  GMimeStream* stream = g_mime_stream_mem_new();
  (void)g_mime_data_wrapper_write_to_stream(content, stream);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  std::string out(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(stream);
  return out;
}

void ReadMessage(GMimeMessage* message, ViewMessage* out, int depth);

// The parts below `object` into out->parts, its bodies into *bodies.
void ReadObject(GMimeObject* object, ViewMessage* out, int depth, std::vector<ViewBody>* bodies) {
  if (object == nullptr) return;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const char* subtype = g_mime_content_type_get_media_subtype(g_mime_object_get_content_type(object));
    const bool alternative = subtype != nullptr && g_ascii_strcasecmp(subtype, "alternative") == 0;
    // Of alternatives, one body: the last that has HTML, else the first.
    std::vector<ViewBody> chosen;
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      std::vector<ViewBody> found;
      ReadObject(g_mime_multipart_get_part(multipart, i), out, depth, alternative ? &found : bodies);
      if (!alternative || found.empty()) continue;
      const bool html = std::any_of(found.begin(), found.end(), [](const ViewBody& b) { return b.html; });
      if (chosen.empty() || html) chosen = std::move(found);
    }
    for (ViewBody& b : chosen) bodies->push_back(std::move(b));
    return;
  }
  ViewPart part;
  part.type = Taken(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
  for (char& c : part.type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  part.contentId = Text(g_mime_object_get_content_id(object));
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* attached = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (attached != nullptr) {
      part.bytes = Taken(g_mime_object_to_string(GMIME_OBJECT(attached), nullptr));
      if (depth > 0) {
        part.message = std::make_unique<ViewMessage>();
        ReadMessage(attached, part.message.get(), depth - 1);
      }
      part.name = Text(g_mime_message_get_subject(attached));
    }
    out->parts.push_back(std::move(part));
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimePart* leaf = GMIME_PART(object);
  part.name = Text(g_mime_part_get_filename(leaf));
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  const bool attachment =
      disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
  const bool body = !attachment && part.name.empty() && GMIME_IS_TEXT_PART(object);
  if (body && (part.type == "text/plain" || part.type == "text/html")) {
    bodies->push_back({part.type == "text/html", Taken(g_mime_text_part_get_text(GMIME_TEXT_PART(object)))});
    return;
  }
  part.bytes = DecodedContent(leaf);
  out->parts.push_back(std::move(part));
}

void ReadMessage(GMimeMessage* message, ViewMessage* out, int depth) {
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
  for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    out->headers.emplace_back(Text(g_mime_header_get_name(h)), Text(g_mime_header_get_value(h)));
  }
  out->subject = Text(g_mime_message_get_subject(message));
  out->from = AddressText(g_mime_message_get_from(message));
  out->to = AddressText(g_mime_message_get_to(message));
  out->cc = AddressText(g_mime_message_get_cc(message));
  out->date = Text(g_mime_object_get_header(GMIME_OBJECT(message), "Date"));
  ReadObject(g_mime_message_get_mime_part(message), out, depth, &out->bodies);
}

}  // namespace

bool ParseViewMessage(const std::string& eml, ViewMessage* out, int depth) {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(eml.data(), eml.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (message == nullptr) return false;
  ReadMessage(message, out, depth);
  g_object_unref(message);
  return true;
}

const ViewMessage* MessageAt(const ViewMessage& top, const std::vector<uint32_t>& path) {
  const ViewMessage* at = &top;
  for (uint32_t n : path) {
    if (n >= at->parts.size() || !at->parts[n].message) return nullptr;
    at = at->parts[n].message.get();
  }
  return at;
}

std::string RewriteCidReferences(const std::string& html, const ViewMessage& message,
                                 const std::function<std::string(size_t)>& partUrl) {
  std::map<std::string, size_t> byId;
  for (size_t i = 0; i < message.parts.size(); ++i)
    if (!message.parts[i].contentId.empty()) byId.emplace(message.parts[i].contentId, i);
  std::string out;
  out.reserve(html.size());
  size_t at = 0;
  while (true) {
    size_t found = at;
    // "cid:" in any case.
    while ((found = html.find_first_of("cC", found)) != std::string::npos &&
           !(html.size() - found >= 4 && (html[found + 1] | 0x20) == 'i' &&
             (html[found + 2] | 0x20) == 'd' && html[found + 3] == ':'))
      ++found;
    if (found == std::string::npos) break;
    size_t end = found + 4;
    while (end < html.size() && std::string("\"' \t\r\n>)").find(html[end]) == std::string::npos)
      ++end;
    out.append(html, at, found - at);
    auto part = byId.find(html.substr(found + 4, end - found - 4));
    if (part != byId.end())
      out += partUrl(part->second);
    else
      out.append(html, found, end - found);
    at = end;
  }
  out.append(html, at, std::string::npos);
  return out;
}

// ---- properties ------------------------------------------------------------

namespace {

const std::map<uint16_t, const char*>& PropertyNames() {
  static const std::map<uint16_t, const char*> names = {
      {0x0001, "PidTagTemplateData"},        {0x0002, "PidTagAlternateRecipientAllowed"},
      {0x0017, "PidTagImportance"},          {0x001A, "PidTagMessageClass"},
      {0x0023, "PidTagOriginatorDeliveryReportRequested"},
      {0x0026, "PidTagPriority"},            {0x0029, "PidTagReadReceiptRequested"},
      {0x002B, "PidTagRecipientReassignmentProhibited"},
      {0x0036, "PidTagSensitivity"},         {0x0037, "PidTagSubject"},
      {0x0039, "PidTagClientSubmitTime"},    {0x003B, "PidTagSentRepresentingSearchKey"},
      {0x003D, "PidTagSubjectPrefix"},       {0x0041, "PidTagSentRepresentingEntryId"},
      {0x0042, "PidTagSentRepresentingName"}, {0x0047, "PidTagMessageSubmissionId"},
      {0x0051, "PidTagReceivedBySearchKey"}, {0x0057, "PidTagMessageToMe"},
      {0x0058, "PidTagMessageCcMe"},         {0x0060, "PidTagStartDate"},
      {0x0061, "PidTagEndDate"},             {0x0064, "PidTagSentRepresentingAddressType"},
      {0x0065, "PidTagSentRepresentingEmailAddress"},
      {0x0070, "PidTagConversationTopic"},   {0x0071, "PidTagConversationIndex"},
      {0x007D, "PidTagTransportMessageHeaders"},
      {0x0C15, "PidTagRecipientType"},       {0x0C17, "PidTagReplyRequested"},
      {0x0C19, "PidTagSenderEntryId"},       {0x0C1A, "PidTagSenderName"},
      {0x0C1D, "PidTagSenderSearchKey"},     {0x0C1E, "PidTagSenderAddressType"},
      {0x0C1F, "PidTagSenderEmailAddress"},  {0x0E01, "PidTagDeleteAfterSubmit"},
      {0x0E02, "PidTagDisplayBcc"},          {0x0E03, "PidTagDisplayCc"},
      {0x0E04, "PidTagDisplayTo"},           {0x0E06, "PidTagMessageDeliveryTime"},
      {0x0E07, "PidTagMessageFlags"},        {0x0E08, "PidTagMessageSize"},
      {0x0E0F, "PidTagResponsibility"},      {0x0E1B, "PidTagHasAttachments"},
      {0x0E1D, "PidTagNormalizedSubject"},   {0x0E1F, "PidTagRtfInSync"},
      {0x0E20, "PidTagAttachSize"},          {0x0E21, "PidTagAttachNumber"},
      {0x0FF9, "PidTagRecordKey"},           {0x0FFE, "PidTagObjectType"},
      {0x0FFF, "PidTagEntryId"},             {0x1000, "PidTagBody"},
      {0x1009, "PidTagRtfCompressed"},       {0x1013, "PidTagHtml"},
      {0x1035, "PidTagInternetMessageId"},   {0x1039, "PidTagInternetReferences"},
      {0x1042, "PidTagInReplyToId"},         {0x1080, "PidTagIconIndex"},
      {0x1081, "PidTagLastVerbExecuted"},    {0x1090, "PidTagFlagStatus"},
      {0x3001, "PidTagDisplayName"},         {0x3002, "PidTagAddressType"},
      {0x3003, "PidTagEmailAddress"},        {0x3007, "PidTagCreationTime"},
      {0x3008, "PidTagLastModificationTime"}, {0x300B, "PidTagSearchKey"},
      {0x3701, "PidTagAttachDataBinary"},    {0x3703, "PidTagAttachExtension"},
      {0x3704, "PidTagAttachFilename"},      {0x3705, "PidTagAttachMethod"},
      {0x3707, "PidTagAttachLongFilename"},  {0x370B, "PidTagRenderingPosition"},
      {0x370E, "PidTagAttachMimeTag"},       {0x3712, "PidTagAttachContentId"},
      {0x3714, "PidTagAttachFlags"},         {0x3716, "PidTagAttachmentHidden"},
      {0x39FE, "PidTagSmtpAddress"},         {0x3A00, "PidTagAccount"},
      {0x3A06, "PidTagGivenName"},           {0x3A08, "PidTagBusinessTelephoneNumber"},
      {0x3A09, "PidTagHomeTelephoneNumber"}, {0x3A11, "PidTagSurname"},
      {0x3A16, "PidTagCompanyName"},         {0x3A17, "PidTagTitle"},
      {0x3A1C, "PidTagMobileTelephoneNumber"}, {0x3A40, "PidTagSendRichInfo"},
      {0x3FDE, "PidTagInternetCodepage"},    {0x3FF1, "PidTagMessageLocaleId"},
      {0x3FFD, "PidTagMessageCodepage"},     {0x5FF6, "PidTagRecipientDisplayName"},
      {0x5FF7, "PidTagRecipientEntryId"},    {0x5FFD, "PidTagRecipientFlags"},
      {0x5FFF, "PidTagRecipientTrackStatus"}, {0x6619, "PidTagUserEntryId"},
  };
  return names;
}

const char* TypeName(uint16_t type) {
  switch (type & ~kPtMultiFlag) {
    case kPtI2: return "PtypInteger16";
    case kPtI4: return "PtypInteger32";
    case kPtFloat: return "PtypFloating32";
    case kPtDouble: return "PtypFloating64";
    case kPtCurrency: return "PtypCurrency";
    case kPtAppTime: return "PtypFloatingTime";
    case kPtError: return "PtypErrorCode";
    case kPtBoolean: return "PtypBoolean";
    case kPtObject: return "PtypObject";
    case kPtI8: return "PtypInteger64";
    case kPtString8: return "PtypString8";
    case kPtUnicode: return "PtypString";
    case kPtSysTime: return "PtypTime";
    case kPtClsid: return "PtypGuid";
    case kPtBinary: return "PtypBinary";
    default: return "unknown";
  }
}

std::string GuidText(const uint8_t* g) {
  char s[40];
  std::snprintf(s, sizeof s, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12],
                g[13], g[14], g[15]);
  return s;
}

uint64_t Little(const std::vector<uint8_t>& b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < b.size(); ++i) v |= uint64_t{b[i]} << (8 * i);
  return v;
}

// One value of type `type` (no multi-value flag) as text.
std::string ValueText(uint16_t type, const std::vector<uint8_t>& b) {
  constexpr size_t kShownBytes = 1024;
  char s[64];
  switch (type) {
    case kPtI2: return std::to_string(static_cast<int16_t>(Little(b, 2)));
    case kPtI4: return std::to_string(static_cast<int32_t>(Little(b, 4)));
    case kPtI8: return std::to_string(static_cast<int64_t>(Little(b, 8)));
    case kPtCurrency: {
      std::snprintf(s, sizeof s, "%.4f", static_cast<double>(static_cast<int64_t>(Little(b, 8))) / 1e4);
      return s;
    }
    case kPtBoolean: return Little(b, 2) != 0 ? "true" : "false";
    case kPtError: std::snprintf(s, sizeof s, "error 0x%08X", static_cast<unsigned>(Little(b, 4))); return s;
    case kPtFloat: {
      uint32_t u = static_cast<uint32_t>(Little(b, 4));
      float f;
      std::memcpy(&f, &u, 4);
      std::snprintf(s, sizeof s, "%g", f);
      return s;
    }
    case kPtDouble:
    case kPtAppTime: {
      uint64_t u = Little(b, 8);
      double d;
      std::memcpy(&d, &u, 8);
      std::snprintf(s, sizeof s, "%g", d);
      return s;
    }
    case kPtSysTime: {
      const auto iso = IsoTimeFromTicks(static_cast<double>(Little(b, 8)));
      return iso ? *iso : "(no time)";
    }
    case kPtClsid: return b.size() >= 16 ? GuidText(b.data()) : "(short GUID)";
    case kPtUnicode: {
      std::u16string units;
      for (size_t i = 0; i + 1 < b.size(); i += 2)
        units.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
      while (!units.empty() && units.back() == 0) units.pop_back();
      return Utf8FromUtf16(units);
    }
    case kPtString8: {
      std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
      while (!raw.empty() && raw.back() == 0) raw.remove_suffix(1);
      std::string out;
      if (!DecodeSingleByteCodepage(1252, raw, &out)) out.assign(raw);
      return out;
    }
    case kPtObject: return "(object)";
    default: {
      std::string hex;
      static const char digits[] = "0123456789ABCDEF";
      for (size_t i = 0; i < b.size() && i < kShownBytes; ++i) {
        hex += digits[b[i] >> 4];
        hex += digits[b[i] & 15];
        if (i + 1 < b.size()) hex += ' ';
      }
      if (b.size() > kShownBytes) hex += "... (" + std::to_string(b.size()) + " bytes)";
      return hex;
    }
  }
}

// The property sets of [MS-OXPROPS] 1.3.2 by name, else the GUID.
std::string SetName(const uint8_t* guid) {
  static const std::map<std::string, const char*> names = {
      {"{00062008-0000-0000-C000-000000000046}", "PSETID_Common"},
      {"{00062004-0000-0000-C000-000000000046}", "PSETID_Address"},
      {"{00062002-0000-0000-C000-000000000046}", "PSETID_Appointment"},
      {"{00062003-0000-0000-C000-000000000046}", "PSETID_Task"},
      {"{0006200A-0000-0000-C000-000000000046}", "PSETID_Log"},
      {"{0006200E-0000-0000-C000-000000000046}", "PSETID_Note"},
      {"{6ED8DA90-450B-101B-98DA-00AA003F1305}", "PSETID_Meeting"},
      {"{00020329-0000-0000-C000-000000000046}", "PS_PUBLIC_STRINGS"},
      {"{00020386-0000-0000-C000-000000000046}", "PS_INTERNET_HEADERS"},
  };
  const std::string text = GuidText(guid);
  auto found = names.find(text);
  return found == names.end() ? text : found->second;
}

void AddSet(const std::string& where, const PropertySet& set, const MessageTree& tree,
            std::vector<ViewProperty>* out) {
  for (const auto& [id, prop] : set.props) {
    ViewProperty p;
    p.where = where;
    p.tag = (uint32_t{id} << 16) | prop.type;
    p.type = TypeName(prop.type);
    if (prop.type & kPtMultiFlag) p.type = "PtypMultiple" + p.type.substr(4);
    if (id >= 0x8000) {
      auto named = tree.named.find(id);
      if (named != tree.named.end()) {
        char lid[16];
        std::snprintf(lid, sizeof lid, "0x%04X", named->second.lid);
        p.name = SetName(named->second.guid) + " " +
                 (named->second.byName ? Utf8FromUtf16(named->second.name) : lid);
      }
    } else {
      auto known = PropertyNames().find(id);
      if (known != PropertyNames().end()) p.name = known->second;
    }
    if (prop.type & kPtMultiFlag) {
      for (const auto& v : prop.values)
        p.value += (p.value.empty() ? "" : "; ") + ValueText(prop.type & ~kPtMultiFlag, v);
    } else {
      p.value = ValueText(prop.type, prop.bytes);
    }
    out->push_back(std::move(p));
  }
}

}  // namespace

bool MessageProperties(const std::string& msg, std::vector<ViewProperty>* out, std::string* why) {
  std::shared_ptr<MemoryTree> storage;
  std::string warning;
  if (!ReadMsgFile(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), &storage, &warning,
                   why))
    return false;
  MessageTree tree;
  if (!ReadMessageTreeTaking(storage, &tree, why)) return false;
  AddSet("message", tree.props, tree, out);
  for (size_t i = 0; i < tree.recipients.size(); ++i)
    AddSet("recipient " + std::to_string(i + 1), tree.recipients[i], tree, out);
  for (size_t i = 0; i < tree.attachments.size(); ++i)
    AddSet("attachment " + std::to_string(i + 1), tree.attachments[i].props, tree, out);
  return true;
}
