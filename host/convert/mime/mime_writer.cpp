// The own MIME writer (mime_writer.h) and the GMime objects of the same tree.
//
// What GMime 3 writes, as this writer copies it (compared by tests/test_mime_writer.cpp):
//   headers     Content-Type, Content-Transfer-Encoding, Content-Id, Content-Location,
//               Content-Disposition, in the order the converter sets them; a parameter is
//               "; name=value", the value quoted when it is no token; a token that would
//               take the line past 79 octets goes on a line of its own after "\r\n\t"
//               (a boundary past 80)
//   7bit        text whose lines hold at most 998 octets, all ASCII, no line "From "
//   qp or b64   text with 8-bit bytes: base64 when they are at least 17 % of it (integer
//               division), else quoted-printable; ASCII text that may not go in 7 bits:
//               quoted-printable
//   qp          lines of at most 75 octets and a soft break ("="); a literal goes on when the
//               line has under 75, an "=XX" when it has at most 72; a blank or tab is held
//               until the next octet: before a line end or at the end it becomes "=20"/"=09"
//               (at the end followed by "=" and a line end)
//   base64      76 characters a line, the last one ended too
//   as it is    every LF not after a CR gets one
//   multipart   headers, a blank line, then "--B" CRLF, the part, CRLF for each part and
//               "--B--" CRLF; B is "=_" and the first 32 hexadecimal digits of the SHA-256 of
//               its parts as written and its subtype
#include "mime/mime_writer.h"

#include <cstring>

#include "base/digests.h"

namespace {

GMimeDataWrapper* Wrap(std::string_view bytes) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeDataWrapper* w = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
  g_object_unref(stream);
  return w;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80 || c < 0x20) return false;
  return true;
}

// RFC 2231 sections of a UTF-8 value: " NAME*0*=UTF-8''%..;" lines, each cut
// before a character's first byte (readers that decode each section alone
// then still see whole characters).
std::string Rfc2231Sections(const char* param, const std::string& utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> sections(1, "UTF-8''");
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const bool lead = (c & 0xC0) != 0x80;
    if (lead && sections.back().size() >= 60) sections.emplace_back();
    if (g_ascii_isalnum(c) || std::strchr("!#$&+-.^_`|~", c) != nullptr) {
      sections.back().push_back(static_cast<char>(c));
    } else {
      sections.back().push_back('%');
      sections.back().push_back(kHex[c >> 4]);
      sections.back().push_back(kHex[c & 15]);
    }
  }
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    out += ";\r\n ";
    out += param;
    if (sections.size() > 1) out += "*" + std::to_string(i);
    out += "*=" + sections[i];
  }
  return out;
}

// The raw Content-Type and Content-Disposition values of a part whose file name is not ASCII,
// written as RFC 2231 sections by hand (GMime's own cutting of sections may split a character):
// the type with its charset only, then the name.
std::string RawContentType(const MimePart& part) {
  std::string v = " " + part.type + "/" + part.subtype;
  for (const auto& [name, value] : part.params)
    if (name == "charset") {
      v += "; charset=" + value;
      break;
    }
  return v + Rfc2231Sections("name", part.fileName) + "\r\n";
}

std::string RawContentDisposition(const MimePart& part) {
  return " " + part.disposition + Rfc2231Sections("filename", part.fileName) + "\r\n";
}

// The part's file name (Content-Disposition filename, Content-Type name) and disposition.
void SetFileName(GMimePart* gpart, const MimePart& part) {
  g_mime_object_set_disposition(GMIME_OBJECT(gpart), part.disposition.c_str());
  if (part.fileName.empty()) return;
  if (IsAscii(part.fileName)) {
    g_mime_part_set_filename(gpart, part.fileName.c_str());
    return;
  }
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(gpart));
  for (const auto& [field, raw] : {std::pair<const char*, std::string>{"Content-Type", RawContentType(part)},
                                   std::pair<const char*, std::string>{"Content-Disposition",
                                                                       RawContentDisposition(part)}}) {
    GMimeHeader* h = g_mime_header_list_get_header(list, field);
    if (h != nullptr) g_mime_header_set_raw_value(h, raw.c_str());
  }
}

}  // namespace

GMimeObject* MimePartObject(const MimePart& part) {
  if (part.IsMultipart()) {
    // Made with a boundary parameter to be set later: g_mime_multipart_new_with_subtype would
    // read /dev/urandom for a random one.
    GMimeMultipart* m = GMIME_MULTIPART(g_object_new(GMIME_TYPE_MULTIPART, nullptr));
    GMimeContentType* type = g_mime_content_type_new("multipart", part.subtype.c_str());
    g_mime_object_set_content_type(GMIME_OBJECT(m), type);
    g_object_unref(type);
    g_mime_multipart_set_boundary(m, "=_");
    for (const auto& [name, value] : part.params)
      g_mime_object_set_content_type_parameter(GMIME_OBJECT(m), name.c_str(), value.c_str());
    for (const MimePart& child : part.parts) {
      GMimeObject* o = MimePartObject(child);
      g_mime_multipart_add(m, o);
      g_object_unref(o);
    }
    return GMIME_OBJECT(m);
  }
  GMimePart* gpart = g_mime_part_new_with_type(part.type.c_str(), part.subtype.c_str());
  GMimeObject* o = GMIME_OBJECT(gpart);
  for (const auto& [name, value] : part.params)
    g_mime_object_set_content_type_parameter(o, name.c_str(), value.c_str());
  GMimeDataWrapper* w = Wrap(part.Content());
  g_mime_part_set_content(gpart, w);
  g_object_unref(w);
  switch (part.encoding) {
    case MimePart::Encoding::kDefault: break;
    case MimePart::Encoding::kBest:
      g_mime_part_set_content_encoding(
          gpart, g_mime_part_get_best_content_encoding(gpart, GMIME_ENCODING_CONSTRAINT_7BIT));
      break;
    case MimePart::Encoding::kSevenBit:
      g_mime_part_set_content_encoding(gpart, GMIME_CONTENT_ENCODING_7BIT);
      break;
    case MimePart::Encoding::kBinary:
      g_mime_part_set_content_encoding(gpart, GMIME_CONTENT_ENCODING_BINARY);
      break;
    case MimePart::Encoding::kBase64:
      g_mime_part_set_content_encoding(gpart, GMIME_CONTENT_ENCODING_BASE64);
      break;
    case MimePart::Encoding::kQuotedPrintable:
      g_mime_part_set_content_encoding(gpart, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
      break;
  }
  if (!part.contentId.empty()) g_mime_object_set_content_id(o, part.contentId.c_str());
  if (!part.contentLocation.empty())
    g_mime_object_set_header(o, "Content-Location", part.contentLocation.c_str(), "utf-8");
  // Last: the raw Content-Type and Content-Disposition of a name not in ASCII must not be made
  // again by a later change.
  if (!part.disposition.empty()) SetFileName(gpart, part);
  return o;
}

namespace {

constexpr size_t kFoldAt = 79;
constexpr size_t kBoundaryLength = 34;  // "=_" and 32 hexadecimal digits

// Whether a parameter value is a token (written bare), else quotable without escapes; false
// for what this writer leaves to GMime (empty, 8-bit, controls, quotes, backslashes).
bool ParamValue(std::string_view v, bool* token) {
  if (v.empty()) return false;
  *token = true;
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
    if (std::strchr(" %'()*,/:;<=>?@[]", c) != nullptr) *token = false;
  }
  return true;
}

// "Name: value" and the parameters, folded as GMime folds them.  False for a value it
// does not write.
bool PutParams(std::string* out, size_t lineStart,
               const std::vector<std::pair<std::string_view, std::string_view>>& params) {
  for (const auto& [name, value] : params) {
    bool token = true;
    if (!ParamValue(value, &token)) return false;
    if (value.size() >= 60) return false;  // a value GMime may cut into sections
    out->push_back(';');
    // The line with this parameter on it.  A token goes on it up to 79 octets, a boundary ("=_"
    // and hexadecimal digits) up to 80.  Other quoted values are folded by rules of more than
    // their length: one goes on a line already 76 long after a fold, else on it when the line,
    // with two more octets for every character that made it quoted, stays within 76; what
    // else is left to GMime.
    const size_t before = out->size() - lineStart;
    const size_t line = before + 2 + name.size() + value.size();
    bool fold = line + (token ? 0 : 1) > kFoldAt;
    if (!token && name != "boundary") {
      size_t specials = 0;
      for (char c : value) specials += std::strchr(" %'()*,/:;<=>?@[]", c) != nullptr ? 1 : 0;
      fold = before >= 76;
      const size_t landed = (fold ? 1 + name.size() + 1 + value.size() : line) + 2;
      if (landed + 2 * specials > 76) return false;
    }
    if (fold) {
      out->append("\r\n\t");
      lineStart = out->size() - 1;
    } else {
      out->push_back(' ');
    }
    out->append(name);
    out->push_back('=');
    if (!token) out->push_back('"');
    out->append(value);
    if (!token) out->push_back('"');
  }
  out->append("\r\n");
  return true;
}

// A header value GMime writes as it is: printable ASCII, no blank, within one line.
bool PlainValue(std::string_view name, std::string_view v) {
  if (v.empty() || name.size() + 2 + v.size() > 76) return false;
  for (unsigned char c : v)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

void PutAsIs(std::string_view bytes, std::string* out) {
  size_t from = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n' || (i > 0 && bytes[i - 1] == '\r')) continue;
    out->append(bytes.data() + from, i - from);
    out->append("\r\n");
    from = i + 1;
  }
  out->append(bytes.data() + from, bytes.size() - from);
}

void PutBase64(std::string_view bytes, std::string* out) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  out->reserve(out->size() + n / 57 * 78 + 80);
  char line[80];
  size_t i = 0;
  while (i < n) {
    const size_t take = n - i < 57 ? n - i : 57;
    char* q = line;
    size_t k = 0;
    for (; k + 3 <= take; k += 3) {
      const uint32_t v = (uint32_t(p[i + k]) << 16) | (uint32_t(p[i + k + 1]) << 8) | p[i + k + 2];
      *q++ = kDigits[v >> 18];
      *q++ = kDigits[(v >> 12) & 63];
      *q++ = kDigits[(v >> 6) & 63];
      *q++ = kDigits[v & 63];
    }
    if (k < take) {
      const uint32_t a = p[i + k], b = k + 1 < take ? p[i + k + 1] : 0;
      *q++ = kDigits[a >> 2];
      *q++ = kDigits[((a & 3) << 4) | (b >> 4)];
      *q++ = k + 1 < take ? kDigits[(b & 15) << 2] : '=';
      *q++ = '=';
    }
    *q++ = '\r';
    *q++ = '\n';
    out->append(line, static_cast<size_t>(q - line));
    i += take;
  }
}

// Quoted-printable as GMime writes it (the opening comment); false for a CR.
bool PutQuotedPrintable(std::string_view bytes, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->reserve(out->size() + bytes.size() + bytes.size() / 8);
  size_t sofar = 0;
  char held = 0;  // a blank or tab not yet written
  auto encoded = [&](unsigned char c) {
    if (sofar + 3 > 75) {
      out->append("=\r\n");
      sofar = 0;
    }
    const char e[3] = {'=', kHex[c >> 4], kHex[c & 15]};
    out->append(e, 3);
    sofar += 3;
  };
  for (unsigned char c : bytes) {
    if (c == '\r') return false;
    if (c == '\n') {
      if (held != 0) {
        out->append(held == ' ' ? "=20" : "=09");
        held = 0;
      }
      out->append("\r\n");
      sofar = 0;
      continue;
    }
    if (held != 0) {
      out->push_back(held);
      held = 0;
    }
    if (c == ' ' || c == '\t') {
      if (sofar >= 75) {
        out->append("=\r\n");
        sofar = 0;
      }
      held = static_cast<char>(c);
      ++sofar;
    } else if (c >= 33 && c <= 126 && c != '=') {
      if (sofar >= 75) {
        out->append("=\r\n");
        sofar = 0;
      }
      out->push_back(static_cast<char>(c));
      ++sofar;
    } else {
      encoded(c);
    }
  }
  if (held != 0) out->append(held == ' ' ? "=20=\r\n" : "=09=\r\n");
  return true;
}

// The encoding GMime chooses for a text part under the 7-bit constraint.
MimePart::Encoding BestTextEncoding(std::string_view text) {
  size_t eight = 0, line = 0, longest = 0;
  bool fromLine = false, nul = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      if (line > longest) longest = line;
      line = 0;
      continue;
    }
    if (line == 0 && c == 'F' && text.compare(i, 5, "From ") == 0) fromLine = true;
    ++line;
    if (c >= 0x80) ++eight;
    if (c == 0) nul = true;
  }
  if (line > longest) longest = line;
  if (nul) return MimePart::Encoding::kBase64;
  if (eight > 0)
    return eight >= text.size() * 17 / 100 ? MimePart::Encoding::kBase64
                                          : MimePart::Encoding::kQuotedPrintable;
  if (longest > 998 || fromLine) return MimePart::Encoding::kQuotedPrintable;
  return MimePart::Encoding::kDefault;
}

bool PutPart(const MimePart& part, std::string* out);

bool PutMultipart(const MimePart& part, std::string* out) {
  if (part.parts.empty()) return false;
  const size_t lineStart = out->size();
  out->append("Content-Type: multipart/");
  out->append(part.subtype);
  const std::string standIn = "=_" + std::string(kBoundaryLength - 2, 'x');
  std::vector<std::pair<std::string_view, std::string_view>> params{{"boundary", standIn}};
  for (const auto& [name, value] : part.params) params.emplace_back(name, value);
  const size_t headerAt = out->size();
  if (!PutParams(out, lineStart, params)) return false;
  std::vector<size_t> at{out->find(standIn, headerAt)};
  out->append("\r\n");
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const MimePart& child : part.parts) {
    out->append("--");
    at.push_back(out->size());
    out->append(standIn);
    out->append("\r\n");
    const size_t start = out->size();
    if (!PutPart(child, out)) return false;
    ranges.emplace_back(start, out->size());
    out->append("\r\n");
  }
  out->append("--");
  at.push_back(out->size());
  out->append(standIn);
  out->append("--\r\n");
  static thread_local Digester sum;
  sum.Reset();
  for (const auto& [start, end] : ranges) sum.Update(out->data() + start, end - start);
  sum.Update(part.subtype.data(), part.subtype.size());
  const std::string boundary = "=_" + sum.Finish().sha256.substr(0, 32);
  for (size_t p : at) out->replace(p, kBoundaryLength, boundary);
  return true;
}

bool PutPart(const MimePart& part, std::string* out) {
  if (part.IsMultipart()) return PutMultipart(part, out);
  const std::string_view content = part.Content();
  const bool rawNames = !part.disposition.empty() && !part.fileName.empty() && !IsAscii(part.fileName);
  const bool asciiName = !part.disposition.empty() && !part.fileName.empty() && !rawNames;
  // Content-Type
  if (rawNames) {
    out->append("Content-Type:");
    out->append(RawContentType(part));
  } else {
    const size_t lineStart = out->size();
    out->append("Content-Type: ");
    out->append(part.type);
    out->push_back('/');
    out->append(part.subtype);
    std::vector<std::pair<std::string_view, std::string_view>> params;
    for (const auto& [name, value] : part.params) params.emplace_back(name, value);
    if (asciiName) params.emplace_back("name", part.fileName);
    if (!PutParams(out, lineStart, params)) return false;
  }
  MimePart::Encoding encoding = part.encoding;
  if (encoding == MimePart::Encoding::kBest) encoding = BestTextEncoding(content);
  static const char* const kNames[] = {nullptr, nullptr, "7bit", "binary", "base64",
                                       "quoted-printable"};
  if (const char* name = kNames[static_cast<int>(encoding)]) {
    out->append("Content-Transfer-Encoding: ");
    out->append(name);
    out->append("\r\n");
  }
  if (!part.contentId.empty()) {
    const std::string id = "<" + part.contentId + ">";
    if (!PlainValue("Content-Id", id)) return false;
    out->append("Content-Id: " + id + "\r\n");
  }
  if (!part.contentLocation.empty()) {
    if (!PlainValue("Content-Location", part.contentLocation)) return false;
    out->append("Content-Location: " + part.contentLocation + "\r\n");
  }
  if (rawNames) {
    out->append("Content-Disposition:");
    out->append(RawContentDisposition(part));
  } else if (!part.disposition.empty()) {
    const size_t lineStart = out->size();
    out->append("Content-Disposition: ");
    out->append(part.disposition);
    std::vector<std::pair<std::string_view, std::string_view>> params;
    if (asciiName) params.emplace_back("filename", part.fileName);
    if (!PutParams(out, lineStart, params)) return false;
  }
  out->append("\r\n");
  switch (encoding) {
    case MimePart::Encoding::kBase64: PutBase64(content, out); return true;
    case MimePart::Encoding::kQuotedPrintable: return PutQuotedPrintable(content, out);
    case MimePart::Encoding::kBinary: out->append(content); return true;
    default: PutAsIs(content, out); return true;
  }
}

}  // namespace

bool WriteMimePart(const MimePart& part, std::string* out) {
  const size_t size = out->size();
  if (PutPart(part, out)) return true;
  out->resize(size);
  return false;
}
