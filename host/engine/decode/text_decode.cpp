#include "decode/text_decode.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kestut.h"
#include "pstfilter.h"
#include "base/utf.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

iconv_t AsIconv(void* p) { return static_cast<iconv_t>(p); }
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// Appends iconv's UTF-8 for `bytes`; an undecodable byte, or an incomplete
// character at the end, becomes U+FFFD.
void DecodeBytes(iconv_t cd, const std::string& bytes, std::string* out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buffer[1024];
  while (inLeft > 0) {
    char* o = buffer;
    size_t oLeft = sizeof buffer;
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out->append(buffer, static_cast<size_t>(o - buffer));
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    out->append(kReplacement);
    if (errno == EILSEQ) {
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      break;  // EINVAL: incomplete character at the end
    }
  }
  char* o = buffer;
  size_t oLeft = sizeof buffer;
  iconv(cd, nullptr, nullptr, &o, &oLeft);
  out->append(buffer, static_cast<size_t>(o - buffer));
}

// Windows code pages whose iconv names are not "CP" and the number.
struct NamedCodepage {
  uint32_t codepage;
  const char* name;
};
constexpr NamedCodepage kNamedCodepages[] = {
    {65001, "UTF-8"},
    {65000, "UTF-7"},
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},
    {20127, "ASCII"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28600, "ISO-8859-10"},
    {28601, "ISO-8859-11"},
    {28603, "ISO-8859-13"},
    {28604, "ISO-8859-14"},
    {28605, "ISO-8859-15"},
    {28606, "ISO-8859-16"},
    {38598, "ISO-8859-8"},
    {708, "ISO-8859-6"},
    {20866, "KOI8-R"},
    {21866, "KOI8-U"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},
    {51932, "EUC-JP"},
    {20932, "EUC-JP-MS"},
    {51936, "EUC-CN"},
    {20936, "GB2312"},
    {51949, "EUC-KR"},
    {51950, "EUC-TW"},
    {54936, "GB18030"},
    {936, "GBK"},
    {949, "UHC"},
    {950, "BIG5"},
    {932, "WINDOWS-31J"},
    {1361, "JOHAB"},
    {874, "WINDOWS-874"},
    {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"},
    {10017, "MACUKRAINIAN"},
    {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},
};

// Names to try for a code page, most usual first.
std::vector<std::string> CandidateNames(uint32_t codepage) {
  const std::string n = std::to_string(codepage);
  std::vector<std::string> names = {"CP" + n};
  for (const NamedCodepage& c : kNamedCodepages)
    if (c.codepage == codepage) names.emplace_back(c.name);
  names.push_back("WINDOWS-" + n);
  names.push_back("IBM" + n);
  if (codepage < 100) names.push_back("IBM0" + std::string(codepage < 10 ? "0" : "") + n);
  // The 20000 series holds the EBCDIC pages of IBM's numbers (20273: IBM273).
  if (codepage > 20000 && codepage < 21000)
    names.push_back("IBM" + std::to_string(codepage - 20000));
  return names;
}

iconv_t OpenFromCodepage(uint32_t codepage, std::string* name) {
  for (const std::string& candidate : CandidateNames(codepage)) {
    iconv_t cd = iconv_open("UTF-8", candidate.c_str());
    if (cd == kNoIconv) continue;
    if (name != nullptr) *name = candidate;
    return cd;
  }
  return kNoIconv;
}

// What is learnt of a code page once, for every decoder after: the iconv
// name it opened under ("" when none) and, for a single-byte page, the UTF-8
// of every byte.  Opening a page tries several names and a table takes 256
// conversions; a converter meets the same one or two pages in every message.
struct CodepageFacts {
  std::string name;
  bool singleByte = false;
  bool asciiAsIs = false;
  char table[256][4] = {};
  uint8_t tableLength[256] = {};
};

// The facts of `codepage`, learnt on first use; guarded for the Python
// module's threads.
const CodepageFacts& FactsOf(uint32_t codepage) {
  static std::mutex lock;
  static std::map<uint32_t, CodepageFacts> known;
  const std::lock_guard<std::mutex> hold(lock);
  const auto found = known.find(codepage);
  if (found != known.end()) return found->second;
  CodepageFacts& f = known[codepage];
  iconv_t cd = OpenFromCodepage(codepage, &f.name);
  if (cd == kNoIconv) {
    f.name.clear();
    return f;
  }
  // A page in which every byte is one character on its own (or none) is
  // decoded by table; one with lead bytes or shift states goes to iconv.
  f.singleByte = true;
  for (int b = 0; b < 256 && f.singleByte; ++b) {
    char in = static_cast<char>(b);
    char* ip = &in;
    size_t inLeft = 1;
    char out[16];
    char* op = out;
    size_t outLeft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const size_t r = iconv(cd, &ip, &inLeft, &op, &outLeft);
    const size_t n = static_cast<size_t>(op - out);
    if (r == static_cast<size_t>(-1) && errno == EILSEQ) {
      std::memcpy(f.table[b], kReplacement, 3);
      f.tableLength[b] = 3;
    } else if (r == static_cast<size_t>(-1) || n == 0 || n > sizeof f.table[b]) {
      f.singleByte = false;
    } else {
      std::memcpy(f.table[b], out, n);
      f.tableLength[b] = static_cast<uint8_t>(n);
    }
  }
  iconv_close(cd);
  f.asciiAsIs = f.singleByte;
  for (int b = 0; b < 0x80 && f.asciiAsIs; ++b)
    f.asciiAsIs = f.tableLength[b] == 1 && f.table[b][0] == static_cast<char>(b);
  return f;
}

}  // namespace

bool IsUnitModeCharset(uint32_t charset) {
  return (charset & 0x100u) != 0 || charset == PST_CHARSET_UNICODE;
}

std::string IconvCodepageName(uint32_t codepage) { return FactsOf(codepage).name; }

bool DecodeSingleByteCodepage(uint32_t codepage, std::string_view bytes, std::string* out) {
  const CodepageFacts& f = FactsOf(codepage);
  if (!f.singleByte) return false;
  out->clear();
  out->reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && f.asciiAsIs)
      out->push_back(c);
    else
      out->append(f.table[b], f.tableLength[b]);
  }
  return true;
}

bool CodepageKnown(uint32_t codepage) { return !IconvCodepageName(codepage).empty(); }

TextDecoder::~TextDecoder() { Reset(); }

void TextDecoder::Reset() {
  if (iconv_ != nullptr) iconv_close(AsIconv(iconv_));
  iconv_ = nullptr;
  byteMode_ = false;
  singleByte_ = false;
  asciiAsIs_ = false;
  codepage_ = 0;
}

bool TextDecoder::Init(uint32_t outputCharset, std::string* error) {
  Reset();
  codepage_ = KESTUT_CODEPAGE_OF_CHARSET(outputCharset);
  if (IsUnitModeCharset(outputCharset)) return true;
  return InitBytes(codepage_, error);
}

bool TextDecoder::InitBytes(uint32_t codepage, std::string* error) {
  Reset();
  codepage_ = codepage;
  const CodepageFacts& f = FactsOf(codepage);
  if (f.name.empty()) {
    if (error != nullptr) *error = "code page " + std::to_string(codepage) + " is not known";
    return false;
  }
  if (!f.singleByte) {
    iconv_t cd = iconv_open("UTF-8", f.name.c_str());
    if (cd == kNoIconv) {
      if (error != nullptr) *error = "code page " + std::to_string(codepage) + " is not known";
      return false;
    }
    iconv_ = cd;
  }
  byteMode_ = true;
  singleByte_ = f.singleByte;
  asciiAsIs_ = f.asciiAsIs;
  if (singleByte_) {
    std::memcpy(table_, f.table, sizeof table_);
    std::memcpy(tableLength_, f.tableLength, sizeof tableLength_);
  }
  return true;
}

std::string TextDecoder::Decode(const std::u16string& units) {
  std::string out;
  DecodeTo(units, &out);
  return out;
}

void TextDecoder::DecodeTo(const std::u16string& units, std::string* outText) {
  outText->clear();
  if (!byteMode_) {
    AppendUtf8FromUtf16(units.data(), units.size(), outText);
    return;
  }
  std::string& out = *outText;
  if (singleByte_) {
    out.reserve(units.size());
    for (char16_t u : units) {
      if (u < 0x80 && asciiAsIs_) {
        out.push_back(static_cast<char>(u));
        continue;
      }
      // A unit above 0xFF is a lead byte with its trail byte, which a
      // single-byte page has no use for: both bytes stand alone.
      if (u > 0xFF) out.append(table_[u >> 8], tableLength_[u >> 8]);
      if (u <= 0xFF || (u & 0xFF) != 0) out.append(table_[u & 0xFF], tableLength_[u & 0xFF]);
    }
    return;
  }
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    if (u > 0xFF && (u & 0xFF) == 0) {
      // A lead byte without its trail byte (it ended the text).
      DecodeBytes(AsIconv(iconv_), bytes, &out);
      bytes.clear();
      out.append(kReplacement);
      continue;
    }
    if (u > 0xFF) bytes.push_back(static_cast<char>(u >> 8));
    bytes.push_back(static_cast<char>(u & 0xFF));
  }
  DecodeBytes(AsIconv(iconv_), bytes, &out);
}
