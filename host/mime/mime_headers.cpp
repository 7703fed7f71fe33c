// The header block of a message: kept transport headers, else headers made
// from properties as [MS-OXCMAIL] 2.2.3 maps them.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "mime/mime_internal.h"
#include "mime/mime_text.h"

namespace {

constexpr size_t kMaxLine = 998;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(g_ascii_toupper(c));
  return s;
}

// Control characters (line ends, tabs) out of a header text: folding cannot
// carry them.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return out;
}

// [MS-OXCMAIL] 2.1.3.1.8: an address of another type as an SMTP address,
// "IMCEA" type "-" address "@" domain; '/' becomes '_', every character but
// letters, digits, '-' and '=' becomes "+XX".
std::string ImceaAddress(const std::string& type, const std::string& address,
                         const std::string& domain) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "IMCEA" + type + "-";
  for (unsigned char c : address) {
    if (g_ascii_isalnum(c) || c == '-' || c == '=') {
      out.push_back(static_cast<char>(c));
    } else if (c == '/') {
      out.push_back('_');
    } else {
      out.push_back('+');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out + "@" + domain;
}

struct Address {
  std::string name, smtp;
  std::string type, raw;  // an address without SMTP form
};

struct Addresses {
  const MessageTree& m;
  uint32_t cp;
  std::string domain;  // for IMCEA: the domain of the first SMTP address met

  std::string Text(const PropertySet& p, uint16_t id) const { return OneLine(PropText(p, id, cp)); }

  // An SMTP address from `address` of type `type`, or from `smtp`.
  Address Make(const PropertySet& p, uint16_t nameId, uint16_t typeId, uint16_t addressId,
               uint16_t smtpId) {
    Address a;
    a.name = Text(p, nameId);
    a.smtp = Text(p, smtpId);
    if (a.smtp.find('@') == std::string::npos) a.smtp.clear();  // no SMTP address at all
    a.type = Upper(Text(p, typeId));
    a.raw = Text(p, addressId);
    if (a.smtp.empty() && a.type == "SMTP") a.smtp = a.raw;
    if (a.smtp.empty() && a.type.empty() && a.raw.find('@') != std::string::npos &&
        a.raw.find(' ') == std::string::npos)
      a.smtp = a.raw;
    if (domain.empty() && a.smtp.find('@') != std::string::npos)
      domain = a.smtp.substr(a.smtp.rfind('@') + 1);
    return a;
  }

  // The mailbox for the header: the SMTP form, else IMCEA-encapsulated; a
  // name without any address keeps its name ("Name <>"): readers match
  // recipients by name then, which an empty group would not let them do.
  InternetAddress* Mailbox(const Address& a) const {
    std::string address = a.smtp;
    if (address.empty() && !a.raw.empty() && !a.type.empty())
      address = ImceaAddress(a.type, a.raw, domain.empty() ? "invalid" : domain);
    if (address.empty() && a.name.empty()) return nullptr;
    return internet_address_mailbox_new(a.name.empty() ? nullptr : a.name.c_str(),
                                        address.c_str());
  }
};

std::string DateText(uint64_t ticks) {
  constexpr uint64_t kTicksPerSecond = 10000000;
  constexpr int64_t kEpochDifference = 11644473600;
  const int64_t seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDifference;
  GDateTime* t = g_date_time_new_from_unix_utc(seconds);
  if (t == nullptr) return "";
  gchar* text = g_date_time_format(t, "%a, %d %b %Y %H:%M:%S +0000");
  std::string out = text != nullptr ? text : "";
  g_free(text);
  g_date_time_unref(t);
  return out;
}

// "<id>" as a message identifier: angle brackets added when missing.
std::string MessageIdText(const std::string& id) {
  std::string t = OneLine(id);
  while (!t.empty() && t.front() == ' ') t.erase(0, 1);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (t.empty()) return t;
  if (t.front() != '<') t = "<" + t + ">";
  return t;
}

bool HasHeader(GMimeMessage* message, const char* name) {
  return g_mime_object_get_header(GMIME_OBJECT(message), name) != nullptr;
}

// Whether the header list holds a mailbox of this kind; an empty header of
// it ("From: ") is removed, so that one can be made from the properties.
bool HasAddresses(GMimeMessage* message, GMimeAddressType type, const char* name) {
  InternetAddressList* list = g_mime_message_get_addresses(message, type);
  if (list != nullptr && internet_address_list_length(list) > 0) return true;
  while (g_mime_object_remove_header(GMIME_OBJECT(message), name)) {
  }
  return false;
}

// "=?gb2312?" words hold GBK in practice (mail clients write GBK under that
// label): relabelled, so that readers which hold to GB2312 decode them.
std::string RelabelWords(const std::string& raw) {
  std::string out = raw;
  for (size_t at = Lower(out).find("=?gb2312?"); at != std::string::npos;
       at = Lower(out).find("=?gb2312?", at + 1))
    out.replace(at + 2, 6, "gbk");
  return out;
}

void SetRawHeader(GMimeMessage* message, const char* name, const std::string& value) {
  // Values made here are ASCII already (dates, ids, numbers, base64).
  g_mime_object_append_header(GMIME_OBJECT(message), name, value.c_str(), nullptr);
}

// The transport headers parsed into a message, in their order, less
// MIME-Version (GMime hands the Content- fields to the body, which is
// replaced).  A raw value with 8-bit bytes or a line over 998 octets is
// written again from its decoded text.  Null when they hold no field.
GMimeMessage* ParseTransportHeaders(const std::string& text, uint32_t cp) {
  // The header lines only: from the first "Name:" line to the first blank one.
  std::string block;
  size_t at = 0;
  bool started = false;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (started) break;
      continue;
    }
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    const size_t colon = line.find(':');
    bool field = colon != std::string::npos && colon > 0;
    for (size_t i = 0; field && i < colon; ++i)
      if (static_cast<unsigned char>(line[i]) <= 32 || static_cast<unsigned char>(line[i]) >= 127)
        field = false;
    if (!started && !field) continue;  // "Microsoft Mail Internet Headers Version 2.0"
    if (!continuation && !field) continue;
    started = true;
    block += line + "\r\n";
  }
  if (block.empty()) return nullptr;
  block += "\r\n";
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(block.data(), block.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (parsed == nullptr) return nullptr;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(parsed));
  while (g_mime_header_list_remove(list, "MIME-Version")) {
  }
  const int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const std::string name = g_mime_header_get_name(h);
    const char* rawValue = g_mime_header_get_raw_value(h);
    const std::string raw = rawValue != nullptr ? rawValue : "";
    if (Lower(raw).find("=?gb2312?") != std::string::npos)
      g_mime_header_set_raw_value(h, RelabelWords(raw).c_str());
    bool rewrite = false;
    size_t lineLength = name.size() + 1;
    for (unsigned char c : raw) {
      if (c >= 0x80 || c == 0) rewrite = true;
      if (c == '\n') lineLength = 0;
      else if (++lineLength > kMaxLine) rewrite = true;
    }
    if (!rewrite) continue;
    // Unfolded, decoded by UTF-8 when it is that, else by the code page.
    std::string value;
    for (char c : raw)
      if (c != '\r' && c != '\n' && c != '\0') value.push_back(c == '\t' ? ' ' : c);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    value = IsValidUtf8(value) ? value : Utf8FromCodepage(value, cp);
    g_mime_header_set_value(h, nullptr, value.c_str(), "utf-8");
  }
  if (g_mime_header_list_get_count(list) == 0) {
    g_object_unref(parsed);
    return nullptr;
  }
  return parsed;
}

void AddMailboxes(GMimeMessage* message, GMimeAddressType type,
                  const std::vector<InternetAddress*>& list) {
  if (list.empty()) return;
  InternetAddressList* to = g_mime_message_get_addresses(message, type);
  for (InternetAddress* a : list) {
    internet_address_list_add(to, a);
    g_object_unref(a);
  }
}

}  // namespace

GMimeMessage* MakeMessageWithHeaders(const MessageTree& m, uint32_t cp, MimeContext* ctx) {
  const PropertySet& p = m.props;
  Addresses addresses{m, cp, {}};
  // Every address first, so that IMCEA has a domain.
  const Address representing = addresses.Make(p, kPidSentRepresentingName,
                                               kPidSentRepresentingAddrType,
                                               kPidSentRepresentingEmail, kPidSentRepresentingSmtp);
  const Address sender = addresses.Make(p, kPidSenderName, kPidSenderAddrType, kPidSenderEmail,
                                        kPidSenderSmtp);
  struct Row {
    int64_t type;
    Address a;
  };
  std::vector<Row> rows;
  for (const PropertySet& r : m.recipients) {
    int64_t type = 1;
    r.Int(kPidRecipientType, &type);
    Address a = addresses.Make(r, kPidDisplayName, kPidAddrType, kPidEmailAddress, kPidSmtpAddress);
    if (a.name.empty()) a.name = addresses.Text(r, kPidRecipientDisplayName);
    rows.push_back({type & 0xF, a});
  }

  const std::string transport = PropText(p, kPidTransportHeaders, cp);
  GMimeMessage* message = transport.empty() ? nullptr : ParseTransportHeaders(transport, cp);
  const bool kept = message != nullptr;
  if (message == nullptr) message = g_mime_message_new(FALSE);

  // From: the one the message is sent for; else its sender ([MS-OXCMAIL] 2.2.3.2.1).
  if (!HasAddresses(message, GMIME_ADDRESS_TYPE_FROM, "From")) {
    Address from = representing;
    if (from.smtp.empty() && from.raw.empty()) {
      if (from.name.empty()) from.name = sender.name;
      from.smtp = sender.smtp;
      from.type = sender.type;
      from.raw = sender.raw;
    } else if (from.smtp.empty() && !sender.smtp.empty() &&
               Lower(from.raw) == Lower(sender.raw)) {
      from.smtp = sender.smtp;  // the same mailbox: the sender's SMTP form
    }
    if (InternetAddress* a = addresses.Mailbox(from))
      AddMailboxes(message, GMIME_ADDRESS_TYPE_FROM, {a});
    const bool differs = !sender.smtp.empty() && !from.smtp.empty() &&
                         Lower(sender.smtp) != Lower(from.smtp);
    if (differs && !kept)
      if (InternetAddress* a = addresses.Mailbox(sender))
        AddMailboxes(message, GMIME_ADDRESS_TYPE_SENDER, {a});
  }
  const bool anyTo = HasAddresses(message, GMIME_ADDRESS_TYPE_TO, "To");
  const bool anyCc = HasAddresses(message, GMIME_ADDRESS_TYPE_CC, "Cc");
  if (!kept || (!anyTo && !anyCc)) {
    std::vector<InternetAddress*> to, cc, bcc;
    for (const Row& row : rows) {
      InternetAddress* a = addresses.Mailbox(row.a);
      if (a == nullptr) continue;
      (row.type == 2 ? cc : row.type == 3 ? bcc : to).push_back(a);
    }
    AddMailboxes(message, GMIME_ADDRESS_TYPE_TO, to);
    AddMailboxes(message, GMIME_ADDRESS_TYPE_CC, cc);
    AddMailboxes(message, GMIME_ADDRESS_TYPE_BCC, bcc);
  }
  if (!HasHeader(message, "Subject")) {
    std::string subject = PropText(p, kPidSubject, cp);
    // A leading \x01 and a length mark the prefix in some stores' subjects.
    if (subject.size() >= 2 && subject[0] == '\x01') subject.erase(0, 2);
    subject = OneLine(subject);
    g_mime_message_set_subject(message, subject.c_str(), "utf-8");
  }
  if (!HasHeader(message, "Date")) {
    uint64_t ticks = 0;
    if (p.Time(kPidClientSubmitTime, &ticks) || p.Time(kPidDeliveryTime, &ticks) ||
        p.Time(kPidCreationTime, &ticks) || p.Time(kPidLastModificationTime, &ticks)) {
      const std::string date = DateText(ticks);
      if (!date.empty()) SetRawHeader(message, "Date", date);
    }
  }
  struct IdHeader {
    const char* name;
    uint16_t id;
  };
  for (const IdHeader& h : {IdHeader{"Message-ID", kPidInternetMessageId},
                            IdHeader{"In-Reply-To", kPidInReplyTo}}) {
    if (HasHeader(message, h.name)) continue;
    const std::string id = MessageIdText(PropText(p, h.id, cp));
    if (!id.empty() && id.size() < kMaxLine - 20) SetRawHeader(message, h.name, id);
  }
  if (!HasHeader(message, "References")) {
    const std::string refs = OneLine(PropText(p, kPidInternetReferences, cp));
    if (!refs.empty())
      g_mime_object_append_header(GMIME_OBJECT(message), "References", refs.c_str(), nullptr);
  }
  if (kept) return message;

  int64_t v = 0;
  if (p.Int(kPidImportance, &v) && v != 1) {
    SetRawHeader(message, "Importance", v == 0 ? "Low" : "High");
    SetRawHeader(message, "X-Priority", v == 0 ? "5" : "1");
  }
  if (p.Int(kPidSensitivity, &v) && v >= 1 && v <= 3) {
    static const char* const kSensitivity[] = {"", "Personal", "Private", "Company-Confidential"};
    SetRawHeader(message, "Sensitivity", kSensitivity[v]);
  }
  if (const uint16_t id = ctx->top->NamedId(kPsPublicStrings, u"Keywords")) {
    if (const MapiProp* k = p.Find(id)) {
      std::string keywords;
      for (const std::vector<uint8_t>& value : k->values) {
        const std::string word = OneLine(ValueText(k->type, value, cp));
        if (word.empty()) continue;
        keywords += (keywords.empty() ? "" : ", ") + word;
      }
      if (!keywords.empty())
        g_mime_object_append_header(GMIME_OBJECT(message), "Keywords", keywords.c_str(), "utf-8");
    }
  }
  const std::string topic = OneLine(PropText(p, kPidConversationTopic, cp));
  if (!topic.empty())
    g_mime_object_append_header(GMIME_OBJECT(message), "Thread-Topic", topic.c_str(), "utf-8");
  if (const std::vector<uint8_t>* index = p.Bytes(kPidConversationIndex)) {
    if (!index->empty() && index->size() < 512) {
      gchar* b64 = g_base64_encode(index->data(), index->size());
      SetRawHeader(message, "Thread-Index", b64);
      g_free(b64);
    }
  }
  if (p.Int(kPidReadReceiptRequested, &v) && v != 0) {
    Address to = addresses.Make(p, kPidSentRepresentingName, kPidSentRepresentingAddrType,
                                kPidSentRepresentingEmail, kPidReadReceiptSmtp);
    if (to.smtp.empty()) to.smtp = representing.smtp.empty() ? sender.smtp : representing.smtp;
    if (!to.smtp.empty()) {
      InternetAddressList* list = internet_address_list_new();
      InternetAddress* a = addresses.Mailbox(to);
      internet_address_list_add(list, a);
      g_object_unref(a);
      gchar* text = internet_address_list_to_string(list, nullptr, TRUE);
      g_mime_object_append_header(GMIME_OBJECT(message), "Disposition-Notification-To", text,
                                  nullptr);
      g_free(text);
      g_object_unref(list);
    }
  }
  return message;
}

std::string HeaderBlock(GMimeMessage* message) {
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  gchar* text = g_mime_object_get_headers(GMIME_OBJECT(message), options);
  g_mime_format_options_free(options);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}
