// Text decoding: the units the filter emitted, to UTF-8.
//
// In unit mode (character set 0x14B00000, or bit 0x100 set) the units are
// UTF-16.  In byte mode each unit is one byte, or a lead and trail byte as
// lead * 256 + trail, of a Windows code page: the one in the character set's
// high 16 bits, or, for an ANSI store whose text came in unit mode (one unit
// per stored byte), the code page the host chose to read it by.  Code pages
// are decoded with iconv; a single-byte code page through a table made once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TextDecoder {
 public:
  TextDecoder() = default;
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  // The mode and code page of the character set the open settled; false
  // with *error when the code page of a byte-mode set is not known.
  bool Init(uint32_t outputCharset, std::string* error);
  // Byte mode in `codepage` whatever the character set (an ANSI store's
  // bytes widened one unit each); false with *error for an unknown page.
  bool InitBytes(uint32_t codepage, std::string* error);
  bool byteMode() const { return byteMode_; }
  uint32_t codepage() const { return codepage_; }
  // Byte mode in a page that maps 0x00-0x7F to themselves (units below 0x80
  // are then their own UTF-16 as well).
  bool asciiAsIs() const { return byteMode_ && asciiAsIs_; }
  // Always valid UTF-8: undecodable bytes and unpaired surrogates become U+FFFD.
  std::string Decode(const std::u16string& units);
  // The same into *out, replacing what it held (its buffer is reused).
  void DecodeTo(const std::u16string& units, std::string* out);

 private:
  void Reset();
  bool byteMode_ = false;
  uint32_t codepage_ = 0;
  void* iconv_ = nullptr;  // iconv_t
  // Single-byte code pages: the UTF-8 of every byte.
  bool singleByte_ = false;
  char table_[256][4] = {};
  uint8_t tableLength_[256] = {};
  bool asciiAsIs_ = false;  // the table maps 0x00-0x7F to themselves
};

// True when the character set sends text as UTF-16 units.
bool IsUnitModeCharset(uint32_t charset);
// The iconv name under which this iconv knows a Windows code page ("CP1252",
// "UTF-8" for 65001, "ISO-8859-1" for 28591, "ASCII" for 20127, ...); ""
// when it knows none.
std::string IconvCodepageName(uint32_t codepage);
bool CodepageKnown(uint32_t codepage);
// Bytes of a single-byte code page to UTF-8 by its table: what iconv gives
// for them, one U+FFFD for each byte it cannot decode.  False (*out
// untouched) for a page with lead bytes or shift states, or one iconv does
// not know.
bool DecodeSingleByteCodepage(uint32_t codepage, std::string_view bytes, std::string* out);

// The code page an ANSI store's text is read by when nothing else says:
// Windows-1252, the usual code page of such stores.
constexpr uint32_t kDefaultAnsiCodepage = 1252;
