#include "imap/mailbox_names.h"

#include <cstdint>

namespace {

// The code points of UTF-8 text; a byte that starts no valid sequence
// stands for U+FFFD.
std::vector<uint32_t> CodePoints(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    bool ok = n != 0 && n <= s.size() - i;
    for (size_t k = 1; ok && k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      ok = (d >> 6) == 2;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Modified BASE64 of UTF-16BE: '+' and ',' for the last two digits, no padding.
void AppendShifted(const std::vector<uint16_t>& units, std::string* out) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::vector<uint8_t> bytes;
  for (uint16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u >> 8));
    bytes.push_back(static_cast<uint8_t>(u));
  }
  out->push_back('&');
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t b = (uint32_t{bytes[i]} << 16) |
                       (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    const size_t digits = i + 2 < bytes.size() ? 4 : i + 1 < bytes.size() ? 3 : 2;
    for (size_t d = 0; d < digits; ++d) out->push_back(kDigits[(b >> (18 - 6 * d)) & 0x3F]);
  }
  out->push_back('-');
}

}  // namespace

std::string ToModifiedUtf7(const std::string& utf8) {
  std::string out;
  std::vector<uint16_t> run;
  for (uint32_t cp : CodePoints(utf8)) {
    if (cp >= 0x20 && cp <= 0x7E) {
      if (!run.empty()) AppendShifted(run, &out);
      run.clear();
      out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      run.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      run.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      run.push_back(static_cast<uint16_t>(cp));
    }
  }
  if (!run.empty()) AppendShifted(run, &out);
  return out;
}

std::string MailboxComponent(const std::string& name, char separator) {
  std::string out;
  for (uint32_t cp : CodePoints(name)) {
    if (separator != 0 && cp == static_cast<unsigned char>(separator)) {
      // A lookalike of the separator: the name stays one folder.
      cp = separator == '/' ? 0x2215 : separator == '.' ? 0x2024 : separator == '\\' ? 0x2216 : '_';
    } else if (cp == '/') {
      // Refused in a name by servers whose separator is another one (a
      // Maildir++ store, a netnews-style hierarchy).
      cp = 0x2215;
    } else if (cp == '!' || cp == ';' || cp == '<' || cp == '>' || cp == '^' || cp == '`' ||
               cp == '{' || cp == '|' || cp == '}') {
      // Refused in a name by some servers: the fullwidth form.
      cp += 0xFEE0;
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == '%' || cp == '*') {
      cp = '_';
    }
    AppendUtf8(cp, &out);
  }
  return out.empty() ? "_" : out;
}

std::string MailboxWireName(const std::vector<std::string>& components, char separator,
                            bool utf8) {
  std::string name;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i != 0) name.push_back(separator);
    name += MailboxComponent(components[i], separator);
  }
  return utf8 ? name : ToModifiedUtf7(name);
}

bool ImapQuotable(const std::string& text, bool utf8) {
  if (text.size() > 1000) return false;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == 0 || u == '\r' || u == '\n' || (u >= 0x80 && !utf8)) return false;
  }
  return true;
}

std::string ImapString(const std::string& text, bool utf8, bool nonSync) {
  if (!ImapQuotable(text, utf8))
    return "{" + std::to_string(text.size()) + (nonSync ? "+" : "") + "}\r\n" + text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
