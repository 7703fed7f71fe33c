// UTF-8 and UTF-16 conversions that every room of the host uses: the
// filter speaks UTF-16, files and terminals take UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the UTF-8 form of units[*i] (0x80 or above) at o and returns the
// end.  A surrogate pair takes the next unit too (*i moves past it); an
// unpaired surrogate becomes U+FFFD.  At most four bytes for two units, at
// most three for one.
inline char* PutUtf8NonAscii(const char16_t* units, size_t count, size_t* i, char* o) {
  uint32_t c = units[*i];
  if (c >= 0xD800 && c <= 0xDBFF && *i + 1 < count && units[*i + 1] >= 0xDC00 &&
      units[*i + 1] <= 0xDFFF) {
    c = 0x10000 + ((c - 0xD800) << 10) + (units[*i + 1] - 0xDC00);
    ++*i;
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    c = 0xFFFD;
  }
  if (c < 0x800) {
    *o++ = static_cast<char>(0xC0 | (c >> 6));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (c >> 12));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (c >> 18));
    *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return o;
}

// UTF-8 from UTF-16 units; unpaired surrogates become U+FFFD.
std::string Utf8FromUtf16(const std::u16string& units);
// The same, appended to *out.
void AppendUtf8FromUtf16(const char16_t* units, size_t count, std::string* out);

// UTF-16 from UTF-8 text; bytes that are not valid UTF-8 become one unit each.
std::u16string Utf16FromUtf8(const std::string& text);

// Drops a UTF-8 byte-order mark (EF BB BF) at the start of *text (Windows
// editors write one at the start of a file); true when there was one.
inline bool DropByteOrderMark(std::string* text) {
  if (text->compare(0, 3, "\xEF\xBB\xBF") != 0) return false;
  text->erase(0, 3);
  return true;
}
