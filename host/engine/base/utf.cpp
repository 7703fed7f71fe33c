#include "base/utf.h"

#include <cstring>

std::string Utf8FromUtf16(const std::u16string& units) {
  std::string out;
  AppendUtf8FromUtf16(units.data(), units.size(), &out);
  return out;
}

void AppendUtf8FromUtf16(const char16_t* units, size_t count, std::string* out) {
  // At most three bytes per unit (a surrogate pair takes four for two).
  size_t start = out->size();
  out->resize(start + count * 3);
  char* o = out->data() + start;
  for (size_t i = 0; i < count; ++i) {
    // Four ASCII units at a time while they last.
    while (count - i >= 4) {
      uint64_t w;
      std::memcpy(&w, units + i, sizeof w);
      if ((w & 0xFF80FF80FF80FF80ull) != 0) break;
      o[0] = static_cast<char>(units[i]);
      o[1] = static_cast<char>(units[i + 1]);
      o[2] = static_cast<char>(units[i + 2]);
      o[3] = static_cast<char>(units[i + 3]);
      o += 4;
      i += 4;
    }
    if (i == count) break;
    uint32_t c = units[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    o = PutUtf8NonAscii(units, count, &i, o);
  }
  out->resize(static_cast<size_t>(o - out->data()));
}

std::u16string Utf16FromUtf8(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    uint32_t c = 0;
    size_t len = 0;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      len = 4;
    }
    bool ok = len != 0 && len <= n - i;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
               (c >= 0xD800 && c <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out.push_back(static_cast<char16_t>(b));  // a stray byte stands for itself
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return out;
}
