// The header block of a message: kept transport headers, else headers made
// from properties as [MS-OXCMAIL] 2.2.3 maps them.
#include <algorithm>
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

// A property's text for a header: one line, tabs too made spaces.
std::string OneLine(const std::string& s) { return HeaderText(s); }

std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Whether `text` is an address of its own (local@domain, atoms and dots):
// a display name that is one is the recipient's address.
bool IsAddrSpec(const std::string& text) {
  const size_t at = text.find('@');
  if (at == std::string::npos || text.find('@', at + 1) != std::string::npos) return false;
  for (const std::string& piece : {text.substr(0, at), text.substr(at + 1)}) {
    if (piece.empty() || piece.front() == '.' || piece.back() == '.' ||
        piece.find("..") != std::string::npos)
      return false;
    for (unsigned char c : piece)
      if (!g_ascii_isalnum(c) && (c == 0 || std::strchr("!#$%&'*+-/=?^_`{|}~.", c) == nullptr))
        return false;
  }
  return true;
}

// A display name less the quotes or angle brackets it may come in.
std::string Unwrapped(const std::string& name) {
  std::string t = Trimmed(name);
  if (t.size() >= 2 &&
      ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\'') ||
       (t.front() == '<' && t.back() == '>')))
    t = Trimmed(t.substr(1, t.size() - 2));
  return t;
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
    if (a.type == "SMTP" && a.raw.find('@') == std::string::npos) {
      // An SMTP address without a domain is none: the name stands alone.
      if (a.name.empty()) a.name = a.raw;
      a.raw.clear();
    }
    if (a.smtp.empty() && a.type == "SMTP") a.smtp = a.raw;
    if (a.smtp.empty() && a.type.empty() && a.raw.find('@') != std::string::npos &&
        a.raw.find(' ') == std::string::npos)
      a.smtp = a.raw;
    if (domain.empty() && a.smtp.find('@') != std::string::npos)
      domain = a.smtp.substr(a.smtp.rfind('@') + 1);
    return a;
  }

  mutable size_t tooLong = 0;  // addresses no header line can hold, left out

  // The mailbox for the header: the SMTP form, else IMCEA-encapsulated.  An
  // address longer than a header line can hold (it cannot be folded) is left
  // out and counted, its name standing alone.  A
  // name without any address: the name itself when it is an address, else an
  // empty group of that name ("Name: ;"), which readers parse without fault
  // and show by its name, where "Name <>" is no address at all.
  InternetAddress* Mailbox(const Address& a) const {
    std::string address = a.smtp;
    if (address.empty() && !a.raw.empty() && !a.type.empty())
      address = ImceaAddress(a.type, a.raw, domain.empty() ? "invalid" : domain);
    if (address.size() > kMaxLine - 8) {  // "\t<" address ">," and the line end
      ++tooLong;
      address.clear();
    }
    return MailboxOrName(a.name, address);
  }
};

}  // namespace

InternetAddress* MailboxOrName(const std::string& name, const std::string& address) {
  if (!address.empty())
    return internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), address.c_str());
  const std::string bare = Unwrapped(name);
  if (bare.empty()) return nullptr;
  if (IsAddrSpec(bare)) return internet_address_mailbox_new(nullptr, bare.c_str());
  return internet_address_group_new(bare.c_str());
}

namespace {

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
  while (g_mime_object_remove_header(GMIME_OBJECT(message), name)) {}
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
  g_mime_object_append_header(GMIME_OBJECT(message), name, HeaderText(value).c_str(), nullptr);
}

// Whether a text reads as holding an encoded word ("=?charset?q?...?="):
// readers would decode it and show other text than the message's.
bool LooksEncoded(const std::string& text) {
  const size_t start = text.find("=?");
  return start != std::string::npos && text.find("?=", start + 2) != std::string::npos;
}

// The raw value (folded, CRLF ends) of a text as base64 encoded words of
// UTF-8, each whole characters and within a line.
std::string EncodedWords(const std::string& utf8) {
  constexpr size_t kBytesPerWord = 45;  // 60 base64 characters
  std::string out;
  for (size_t at = 0; at < utf8.size();) {
    size_t end = std::min(utf8.size(), at + kBytesPerWord);
    while (end < utf8.size() && end > at + 1 &&
           (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
      --end;
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(utf8.data() + at), end - at);
    out += (out.empty() ? " " : "\r\n ") + std::string("=?utf-8?b?") + b64 + "?=";
    g_free(b64);
    at = end;
  }
  return out + "\r\n";
}

// Whether a raw value is one GMime can write as it is: not blank, every
// line but the first a continuation, none over 998 octets, a line end last.
bool SoundRaw(const std::string& name, const char* raw) {
  if (raw == nullptr) return false;
  const std::string v = raw;
  if (v.find_first_not_of(" \t\r\n") == std::string::npos || v.back() != '\n') return false;
  size_t lineLength = name.size() + 1;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\n') {
      if (i + 1 < v.size() && v[i + 1] != ' ' && v[i + 1] != '\t') return false;
      lineLength = 0;
    } else if (++lineLength > kMaxLine) {
      return false;
    }
  }
  return true;
}

// The fields GMime formats by rules of their own (trace and message ids).
bool IsTraceOrIdField(const std::string& name) {
  static const std::set<std::string> kFields = {"received",    "resent-received",
                                                "message-id",  "resent-message-id",
                                                "in-reply-to", "references"};
  return kFields.count(Lower(name)) != 0;
}

// The fields GMime reads as address lists when it parses them.
bool IsAddressField(const std::string& name) {
  static const std::set<std::string> kFields = {
      "from",        "sender",        "reply-to",        "to",        "cc",        "bcc",
      "resent-from", "resent-sender", "resent-reply-to", "resent-to", "resent-cc", "resent-bcc"};
  return kFields.count(Lower(name)) != 0;
}

// Whether an address field's value stays within what the address parser is
// given: it recurses into groups and comments, so their nesting is bounded
// (a group does not nest in any case), and so is the length.
bool AddressValueBounded(const std::string& value) {
  constexpr size_t kMaxAddressField = 4 << 20;
  constexpr int kMaxNesting = 16;
  if (value.size() > kMaxAddressField) return false;
  int groups = 0, comments = 0;
  bool quoted = false, angle = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') {
      ++i;
    } else if (quoted) {
      quoted = c != '"';
    } else if (c == '(') {
      if (++comments > kMaxNesting) return false;
    } else if (c == ')') {
      if (comments > 0) --comments;
    } else if (comments > 0) {
    } else if (c == '"') {
      quoted = true;
    } else if (angle) {
      angle = c != '>';
    } else if (c == '<') {
      angle = true;
    } else if (c == ':') {
      if (++groups > kMaxNesting) return false;
    } else if (c == ';') {
      if (groups > 0) --groups;
    }
  }
  return true;
}

// The transport headers parsed into a message, in their order, less
// MIME-Version and the Content- fields (they describe the stored body, not
// the one written).  Control characters in a line become spaces (a bare CR
// or a NUL would end a field, or the block, where the store did not); an
// address field whose value is past the bounds above is left out and named
// in *refused.  A raw value with 8-bit bytes or a line over 998 octets is
// written again from its decoded text.  Null when they hold no field.
GMimeMessage* ParseTransportHeaders(const std::string& text, uint32_t cp,
                                    std::vector<std::string>* refused) {
  // The header lines only: from the first "Name:" line to the first blank one.
  std::vector<std::string> fields;  // each with its continuation lines, CRLF ends
  size_t at = 0;
  bool started = false;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = HeaderText(line, true);
    if (line.find_first_not_of(" \t") == std::string::npos) {
      if (started && line.empty()) break;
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
    if (field && !continuation)
      fields.push_back(line + "\r\n");
    else
      fields.back() += line + "\r\n";
  }
  std::string block;
  for (const std::string& f : fields) {
    const std::string name = f.substr(0, f.find(':'));
    if (Lower(name).rfind("content-", 0) == 0) continue;
    if (IsAddressField(name) && !AddressValueBounded(f)) {
      refused->push_back(name);
      continue;
    }
    block += f;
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
  while (g_mime_header_list_remove(list, "MIME-Version")) {}
  for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const std::string name = g_mime_header_get_name(h);
    const char* rawValue = g_mime_header_get_raw_value(h);
    const std::string raw = rawValue != nullptr ? rawValue : "";
    if (Lower(raw).find("=?gb2312?") != std::string::npos)
      g_mime_header_set_raw_value(h, RelabelWords(raw).c_str());
    bool rewrite = false;
    size_t lineLength = name.size() + 1;
    for (unsigned char c : raw) {
      if (c >= 0x80) rewrite = true;
      if (c == '\n')
        lineLength = 0;
      else if (++lineLength > kMaxLine)
        rewrite = true;
    }
    if (!rewrite) continue;
    // Unfolded, decoded by UTF-8 when it is that, else by the code page.
    std::string value;
    for (char c : raw)
      if (c != '\r' && c != '\n') value.push_back(c == '\t' ? ' ' : c);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    value = IsValidUtf8(value) ? value : Utf8FromCodepage(value, cp);
    // GMime's text may be no field: an address field it cannot read comes
    // back empty without its line end (the next field would go onto its
    // line), an encoded word may be folded without a space.  Then a text
    // field is written as encoded words here; an address field is left out.
    // A trace or id field is never handed to GMime's formatter for it: the
    // one of Received loops for ever on some damaged values.
    if (!IsTraceOrIdField(name)) {
      g_mime_header_set_value(h, nullptr, value.c_str(), "utf-8");
      if (SoundRaw(name, g_mime_header_get_raw_value(h))) continue;
    }
    if (IsAddressField(name)) {
      refused->push_back(name);
      g_mime_header_list_remove_at(list, i--);
    } else {
      g_mime_header_set_raw_value(h, EncodedWords(value).c_str());
    }
  }
  if (g_mime_header_list_get_count(list) == 0) {
    g_object_unref(parsed);
    return nullptr;
  }
  return parsed;
}

// The addresses gathered in a list of their own and added to the message's
// at once: every change of the message's list writes its header again.
void AddMailboxes(GMimeMessage* message, GMimeAddressType type,
                  const std::vector<InternetAddress*>& list) {
  if (list.empty()) return;
  InternetAddressList* gathered = internet_address_list_new();
  for (InternetAddress* a : list) {
    internet_address_list_add(gathered, a);
    g_object_unref(a);
  }
  internet_address_list_append(g_mime_message_get_addresses(message, type), gathered);
  g_object_unref(gathered);
  // A group's name as an encoded word is written against its colon; RFC 2047
  // (and Python's parser) want a space between them.
  static const char* const kNames[] = {"Sender", "From", "Reply-To", "To", "Cc", "Bcc"};
  if (static_cast<size_t>(type) >= sizeof kNames / sizeof kNames[0]) return;
  GMimeHeader* h = g_mime_header_list_get_header(
      g_mime_object_get_header_list(GMIME_OBJECT(message)), kNames[type]);
  const char* raw = h != nullptr ? g_mime_header_get_raw_value(h) : nullptr;
  if (raw == nullptr || std::strstr(raw, "?=:") == nullptr) return;
  std::string spaced = raw;
  for (size_t at = spaced.find("?=:"); at != std::string::npos; at = spaced.find("?=:", at + 4))
    spaced.insert(at + 2, " ");
  g_mime_header_set_raw_value(h, spaced.c_str());
}

// A text header of the message: a text that reads like an encoded word is
// itself encoded, so that readers show it as it is.
void SetTextHeader(GMimeMessage* message, const char* name, const std::string& utf8) {
  const std::string text = OneLine(utf8);
  if (!LooksEncoded(text)) {
    if (std::strcmp(name, "Subject") == 0)
      g_mime_message_set_subject(message, text.c_str(), "utf-8");
    else
      g_mime_object_append_header(GMIME_OBJECT(message), name, text.c_str(), "utf-8");
    return;
  }
  g_mime_object_append_header(GMIME_OBJECT(message), name, "", nullptr);
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
  GMimeHeader* h = g_mime_header_list_get_header_at(list, g_mime_header_list_get_count(list) - 1);
  g_mime_header_set_raw_value(h, EncodedWords(text).c_str());
}

// Keywords: phrases separated by commas; a keyword that is no plain run of
// atoms (a comma, a quote, text past ASCII) is quoted or encoded as a phrase
// is, so that readers take it as one keyword.
std::string KeywordsRaw(const std::vector<std::string>& words) {
  GMimeFormatOptions* options = g_mime_format_options_new();
  std::string out;
  size_t lineLength = std::strlen("Keywords:");
  for (const std::string& word : words) {
    const bool plain = std::all_of(word.begin(), word.end(),
                                   [](char c) {
                                     return g_ascii_isalnum(c) || c == ' ' ||
                                            std::strchr("!#$%&'*+-/=?^_`{|}~.", c) != nullptr;
                                   }) &&
                       !LooksEncoded(word);
    std::string phrase = word;
    if (!plain) {
      gchar* encoded = g_mime_utils_header_encode_phrase(options, word.c_str(), "utf-8");
      phrase = encoded != nullptr ? encoded : "";
      g_free(encoded);
    }
    if (phrase.empty()) continue;
    if (!out.empty()) out += ",";
    if (!out.empty() && lineLength + phrase.size() + 2 > 76) {
      out += "\r\n";
      lineLength = 0;
    }
    out += " " + phrase;
    lineLength += phrase.size() + 2;
  }
  g_mime_format_options_free(options);
  return out.empty() ? out : out + "\r\n";
}

}  // namespace

GMimeMessage* MakeMessageWithHeaders(const MessageTree& m, uint32_t cp, MimeContext* ctx,
                                     bool* parsed) {
  const PropertySet& p = m.props;
  Addresses addresses{m, cp, {}};
  // Every address first, so that IMCEA has a domain.
  const Address representing =
      addresses.Make(p, kPidSentRepresentingName, kPidSentRepresentingAddrType,
                     kPidSentRepresentingEmail, kPidSentRepresentingSmtp);
  const Address sender =
      addresses.Make(p, kPidSenderName, kPidSenderAddrType, kPidSenderEmail, kPidSenderSmtp);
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
  std::vector<std::string> refused;
  GMimeMessage* message =
      transport.empty() ? nullptr : ParseTransportHeaders(transport, cp, &refused);
  const bool kept = message != nullptr;
  if (parsed != nullptr) *parsed = kept;
  if (message == nullptr) message = g_mime_message_new(FALSE);
  bool recipientsRefused = false;
  for (const std::string& name : refused) {
    ctx->Warn("stored header field " + name +
              " left out (nested too deep, too long or unreadable); addresses from the properties");
    const std::string lower = Lower(name);
    recipientsRefused = recipientsRefused || lower == "to" || lower == "cc" || lower == "bcc";
  }
  if (recipientsRefused)
    for (const char* name : {"To", "Cc", "Bcc"})
      while (g_mime_object_remove_header(GMIME_OBJECT(message), name)) {}

  // From: the one the message is sent for; else its sender ([MS-OXCMAIL] 2.2.3.2.1).
  if (!HasAddresses(message, GMIME_ADDRESS_TYPE_FROM, "From")) {
    Address from = representing;
    if (from.smtp.empty() && from.raw.empty()) {
      if (from.name.empty()) from.name = sender.name;
      from.smtp = sender.smtp;
      from.type = sender.type;
      from.raw = sender.raw;
    } else if (from.smtp.empty() && !sender.smtp.empty() && Lower(from.raw) == Lower(sender.raw)) {
      from.smtp = sender.smtp;  // the same mailbox: the sender's SMTP form
    }
    if (InternetAddress* a = addresses.Mailbox(from))
      AddMailboxes(message, GMIME_ADDRESS_TYPE_FROM, {a});
    const bool differs =
        !sender.smtp.empty() && !from.smtp.empty() && Lower(sender.smtp) != Lower(from.smtp);
    if (differs && !kept)
      if (InternetAddress* a = addresses.Mailbox(sender))
        AddMailboxes(message, GMIME_ADDRESS_TYPE_SENDER, {a});
  }
  const bool anyTo = HasAddresses(message, GMIME_ADDRESS_TYPE_TO, "To");
  const bool anyCc = HasAddresses(message, GMIME_ADDRESS_TYPE_CC, "Cc");
  if (!kept || (!anyTo && !anyCc) || recipientsRefused) {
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
  if (addresses.tooLong != 0)
    ctx->Warn(std::to_string(addresses.tooLong) + " address" +
              (addresses.tooLong == 1 ? "" : "es") +
              " longer than a header line can hold left out (the names kept)");
  if (!HasHeader(message, "Subject")) {
    std::string subject = PropText(p, kPidSubject, cp);
    // A leading \x01 and a length mark the prefix in some stores' subjects.
    if (subject.size() >= 2 && subject[0] == '\x01') subject.erase(0, 2);
    SetTextHeader(message, "Subject", subject);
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
  for (const IdHeader& h :
       {IdHeader{"Message-ID", kPidInternetMessageId}, IdHeader{"In-Reply-To", kPidInReplyTo}}) {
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
      std::vector<std::string> words;
      for (const std::vector<uint8_t>& value : k->values) {
        const std::string word = Trimmed(OneLine(ValueText(k->type, value, cp)));
        if (!word.empty()) words.push_back(word);
      }
      const std::string raw = KeywordsRaw(words);
      if (!raw.empty()) {
        g_mime_object_append_header(GMIME_OBJECT(message), "Keywords", "", nullptr);
        g_mime_header_set_raw_value(
            g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message)),
                                          "Keywords"),
            raw.c_str());
      }
    }
  }
  const std::string topic = OneLine(PropText(p, kPidConversationTopic, cp));
  if (!topic.empty()) SetTextHeader(message, "Thread-Topic", topic);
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

std::string HeaderText(std::string_view text, bool keepTabs) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 && !(keepTabs && c == '\t')) c = ' ';
  return out;
}

std::string HeaderBlock(GMimeMessage* message, bool mimeVersion) {
  // The message's own fields only: a parsed one's body (which the entity
  // replaces) holds the stored Content- fields.
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GMimeStream* stream = g_mime_stream_mem_new();
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
  for (int i = 0, n = g_mime_header_list_get_count(list); i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const std::string name = Lower(g_mime_header_get_name(h));
    if (name.rfind("content-", 0) == 0 || (name == "mime-version" && !mimeVersion)) continue;
    g_mime_header_write_to_stream(h, options, stream);
  }
  g_mime_format_options_free(options);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(stream);
  return out;
}
