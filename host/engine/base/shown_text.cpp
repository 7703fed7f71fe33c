#include "base/shown_text.h"

#include <cstdio>

bool IsTerminalControl(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

int32_t DecodeUtf8At(const std::string& text, size_t* i) {
  const auto b = static_cast<unsigned char>(text[*i]);
  size_t len = 0;
  uint32_t c = 0, least = 0;
  if (b < 0x80) {
    ++*i;
    return b;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1Fu, least = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0Fu, least = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07u, least = 0x10000;
  } else {
    ++*i;
    return -1;
  }
  if (len > text.size() - *i) {
    ++*i;
    return -1;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto next = static_cast<unsigned char>(text[*i + k]);
    if ((next & 0xC0) != 0x80) {
      ++*i;
      return -1;
    }
    c = (c << 6) | (next & 0x3Fu);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++*i;
    return -1;
  }
  *i += len;
  return static_cast<int32_t>(c);
}

std::string ShownText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char escaped[12];
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const int32_t c = DecodeUtf8At(text, &i);
    if (c < 0 || c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[start]));
      out.append(escaped);
    } else if (IsTerminalControl(static_cast<uint32_t>(c))) {
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      out.append(escaped);
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}
