#include "search/item_text.h"

#include <cctype>
#include <cstring>

#include "mailbox/mail_envelope.h"
#include "mime/mime_text.h"
#include "mime/rtf_body.h"
#include "mime/rtf_compressed.h"

namespace {

enum : uint16_t {
  kSubject = 0x0037,
  kSentRepresentingName = 0x0042,
  kSentRepresentingEmail = 0x0065,
  kSenderName = 0x0C1A,
  kSenderEmail = 0x0C1F,
  kBody = 0x1000,
  kRtfCompressed = 0x1009,
  kHtml = 0x1013,
  kDisplayName = 0x3001,
  kEmailAddress = 0x3003,
  kAttachFilename = 0x3704,
  kAttachLongFilename = 0x3707,
  kSmtpAddress = 0x39FE,
  kInternetCodepage = 0x3FDE,
};

// "Name <address>"; either alone when the other is empty or the same.
std::string Person(const std::string& name, const std::string& address) {
  if (address.empty() || address == name) return name;
  if (name.empty()) return address;
  return name + " <" + address + ">";
}

void AppendListed(const std::string& piece, size_t limit, std::string* list) {
  if (piece.empty() || list->size() >= limit) return;
  if (!list->empty()) list->append("; ");
  list->append(piece);
  CutUtf8(list, limit);
}

// The address of a recipient: its SMTP address, else its email address
// (an Exchange DN is still words to find).
std::string RecipientAddress(const PropertySet& r, uint32_t codepage) {
  std::string smtp = PropText(r, kSmtpAddress, codepage);
  return smtp.empty() ? PropText(r, kEmailAddress, codepage) : smtp;
}

std::string AttachmentName(const Attachment& a, uint32_t codepage) {
  for (uint16_t id : {kAttachLongFilename, kAttachFilename, kDisplayName}) {
    std::string name = PropText(a.props, id, codepage);
    if (!name.empty()) return name;
  }
  if (a.embedded != nullptr)
    return PropText(a.embedded->props, kSubject, MessageCodepage(a.embedded->props, codepage));
  return "";
}

// The HTML body's bytes as UTF-8: in its PidTagInternetCodepage, else the
// message's code page.
std::string HtmlUtf8(const PropertySet& props, const std::vector<uint8_t>& bytes,
                     uint32_t codepage) {
  const size_t n = bytes.size() < kMaxBodySource ? bytes.size() : kMaxBodySource;
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), n);
  int64_t cpid = 0;
  if (props.Int(kInternetCodepage, &cpid) && cpid > 0) {
    std::string out;
    const std::string charset = CharsetOfCodepage(static_cast<uint32_t>(cpid));
    if (!charset.empty() && Utf8FromCharset(raw, charset, &out)) return out;
  }
  if (IsValidUtf8(raw)) return std::string(raw);
  return Utf8FromCodepage(raw, codepage);
}

std::string BodyText(const MessageTree& m, uint32_t codepage) {
  std::string body = PropText(m.props, kBody, codepage);
  if (!body.empty()) {
    CutUtf8(&body, kMaxBodyText);
    return body;
  }
  if (const MapiProp* html = m.props.Find(kHtml)) {
    std::string text;
    if (html->type == kPtUnicode || html->type == kPtString8)
      text = PropText(m.props, kHtml, codepage);
    else if (html->type == kPtBinary)
      text = HtmlUtf8(m.props, html->bytes, codepage);
    if (!text.empty()) return HtmlAsText(text, kMaxBodyText);
  }
  const std::vector<uint8_t>* rtf = m.props.Bytes(kRtfCompressed);
  if (rtf == nullptr) return "";
  RtfDecompressResult raw;
  std::string error;
  (void)DecompressRtf(rtf->data(), rtf->size(), &raw, &error);  // what decoded is still read
  if (raw.rtf.size() > kMaxBodySource) raw.rtf.resize(kMaxBodySource);
  RtfBody read;
  if (!ReadRtfBody(raw.rtf, &read)) return "";
  if (read.kind == RtfBodyKind::Html) return HtmlAsText(read.content, kMaxBodyText);
  CutUtf8(&read.content, kMaxBodyText);
  return std::move(read.content);
}

bool StartsWithTag(std::string_view html, size_t at, const char* name) {
  const size_t n = std::strlen(name);
  if (html.size() - at < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(html[at + i])) != name[i]) return false;
  return at + n == html.size() || !std::isalnum(static_cast<unsigned char>(html[at + n]));
}

void AppendCodePoint(uint32_t c, std::string* out) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A character reference at html[at] ('&'): its text appended and the
// position after it, or at + 1 with '&' appended when it is none.
size_t CharacterReference(std::string_view html, size_t at, std::string* out) {
  static const struct {
    const char* name;
    uint32_t c;
  } kNamed[] = {{"amp", '&'},   {"lt", '<'},      {"gt", '>'},      {"quot", '"'},
                {"apos", '\''}, {"nbsp", ' '},    {"shy", 0xAD},    {"copy", 0xA9},
                {"reg", 0xAE},  {"euro", 0x20AC}, {"hellip", 0x2026}, {"ndash", 0x2013},
                {"mdash", 0x2014}};
  size_t end = at + 1;
  while (end < html.size() && end - at < 12 && html[end] != ';' &&
         (std::isalnum(static_cast<unsigned char>(html[end])) || html[end] == '#'))
    ++end;
  std::string_view name = html.substr(at + 1, end - at - 1);
  const size_t after = end < html.size() && html[end] == ';' ? end + 1 : end;
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    uint32_t c = 0;
    bool any = false;
    for (size_t i = hex ? 2 : 1; i < name.size(); ++i) {
      const int d = std::isdigit(static_cast<unsigned char>(name[i]))
                        ? name[i] - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(name[i]))
                              ? (std::tolower(static_cast<unsigned char>(name[i])) - 'a' + 10)
                              : -1;
      if (d < 0) break;
      c = c > 0x10FFFF ? c : c * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      any = true;
    }
    if (any) {
      AppendCodePoint(c, out);
      return after;
    }
  }
  for (const auto& n : kNamed)
    if (name == n.name) {
      AppendCodePoint(n.c, out);
      return after;
    }
  out->push_back('&');
  return at + 1;
}

}  // namespace

void CutUtf8(std::string* text, size_t limit) {
  if (text->size() <= limit) return;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  text->resize(cut);
}

std::string HtmlAsText(std::string_view html, size_t limit) {
  std::string out;
  bool blank = true;  // the last character written was a blank (or none)
  auto space = [&](char c) {
    if (!blank) out.push_back(c);
    else if (c == '\n' && !out.empty() && out.back() == ' ') out.back() = '\n';
    blank = true;
  };
  size_t i = 0;
  while (i < html.size() && out.size() < limit) {
    const char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        const size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      // The content of script and style is no text.
      for (const char* skipped : {"script", "style"}) {
        if (StartsWithTag(html, i + 1, skipped)) {
          const std::string close = std::string("</") + skipped;
          size_t end = i + 1;
          for (;;) {
            end = html.find("</", end);
            if (end == std::string_view::npos || StartsWithTag(html, end + 2, skipped)) break;
            end += 2;
          }
          i = end == std::string_view::npos ? html.size() : end + close.size();
          break;
        }
      }
      const size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      space('\n');
      i = end + 1;
      continue;
    }
    if (c == '&') {
      const size_t before = out.size();
      i = CharacterReference(html, i, &out);
      blank = out.size() > before && out.back() == ' ';
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
      space(' ');
      ++i;
      continue;
    }
    out.push_back(c);
    blank = false;
    ++i;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  CutUtf8(&out, limit);
  return ValidUtf8(out);
}

void ReadItemText(const MessageTree& m, uint32_t fallbackCodepage, ItemText* out) {
  *out = ItemText{};
  const uint32_t codepage = MessageCodepage(m.props, fallbackCodepage);
  out->subject = PropText(m.props, kSubject, codepage);
  CutUtf8(&out->subject, kMaxFieldText);
  std::string name = PropText(m.props, kSentRepresentingName, codepage);
  if (name.empty()) name = PropText(m.props, kSenderName, codepage);
  std::string address = EnvelopeSender(m, codepage);
  if (address.empty()) address = PropText(m.props, kSentRepresentingEmail, codepage);
  if (address.empty()) address = PropText(m.props, kSenderEmail, codepage);
  out->sender = Person(name, address);
  CutUtf8(&out->sender, kMaxFieldText);
  for (const PropertySet& r : m.recipients)
    AppendListed(Person(PropText(r, kDisplayName, codepage), RecipientAddress(r, codepage)),
                 kMaxListText, &out->recipients);
  for (const Attachment& a : m.attachments)
    AppendListed(AttachmentName(a, codepage), kMaxListText, &out->attachments);
  out->hasAttachment = !m.attachments.empty();
  out->body = BodyText(m, codepage);
}
