#include "vcard/vcard_lines.h"

#include <cstdint>

#include "pim/folded_line.h"

std::string VcardCleanText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && n <= s.size() - i;
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 1 && c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

std::string VcardEscapeText(const std::string& utf8) {
  const std::string s = VcardCleanText(utf8);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string VcardJoinComponents(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ';';
    out += VcardEscapeText(parts[i]);
  }
  return out;
}

namespace {

std::string ParamValue(const std::string& v) {
  std::string clean;
  for (char c : VcardCleanText(v))
    if (c != '"' && c != '\r' && c != '\n') clean += c;
  // A comma separates the values of a list parameter (TYPE=work,voice).
  if (clean.find_first_of(":;") == std::string::npos) return clean;
  return "\"" + clean + "\"";
}

}  // namespace

void VcardAppendFolded(const std::string& line, std::string* out) { AppendFoldedLine(line, out); }

std::optional<std::string> VcardUri(const std::string& uri) {
  for (unsigned char c : uri)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  return uri;
}

void VcardAppendLine(const std::string& name, const std::vector<VcardParam>& params,
                     const std::string& value, std::string* out) {
  std::string line;
  line.reserve(name.size() + value.size() + 16);
  const auto append = [&line](const std::string& s) {
    for (char c : s)
      if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') line += c;
  };
  append(name);
  for (const auto& p : params) {
    line += ';';
    append(p.name);
    line += '=';
    line += ParamValue(p.value);
  }
  line += ':';
  append(value);
  VcardAppendFolded(line, out);
}

std::string Base64Encode(const std::vector<uint8_t>& b) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  if (i < b.size()) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < b.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}
