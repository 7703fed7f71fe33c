#include "mime/mime_text.h"

#include <glib.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "pst_codepage_tables.h"
#include "decode/text_decode.h"

namespace {

// Converts with GLib's iconv, one U+FFFD for each byte it cannot decode.
bool Convert(std::string_view bytes, const char* from, std::string* out) {
  out->clear();
  GIConv cd = g_iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<GIConv>(-1)) return false;
  std::string buffer(bytes.size() * 4 + 16, '\0');
  gchar* in = const_cast<gchar*>(bytes.data());
  gsize inLeft = bytes.size();
  while (inLeft > 0) {
    gchar* o = buffer.data();
    gsize oLeft = buffer.size();
    const gsize r = g_iconv(cd, &in, &inLeft, &o, &oLeft);
    out->append(buffer.data(), buffer.size() - oLeft);
    if (r == static_cast<gsize>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (cut short): one byte is lost.
      out->append("\xEF\xBF\xBD");
      ++in;
      --inLeft;
      g_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  gchar* o = buffer.data();
  gsize oLeft = buffer.size();
  g_iconv(cd, nullptr, nullptr, &o, &oLeft);
  out->append(buffer.data(), buffer.size() - oLeft);
  g_iconv_close(cd);
  return true;
}

void StripNuls(std::string* s) {
  while (!s->empty() && s->back() == '\0') s->pop_back();
}

}  // namespace

uint32_t MessageCodepage(const PropertySet& props, uint32_t fallback) {
  int64_t v = 0;
  const auto known = [](uint32_t cp) { return cp != 0 && CodepageKnown(cp); };
  if (props.Int(0x3FFD, &v) && v > 0 && known(static_cast<uint32_t>(v)))
    return static_cast<uint32_t>(v);
  if (props.Int(0x3FF1, &v) && v > 0) {
    const uint32_t cp = pst_codepages::AnsiCodepageOfLocale(static_cast<uint32_t>(v));
    if (known(cp)) return cp;
  }
  if (props.Int(0x3FDE, &v) && v > 0) {
    const uint32_t cp = pst_codepages::WindowsCodepageOfInternet(static_cast<uint32_t>(v));
    if (known(cp)) return cp;
  }
  return fallback;
}

std::string Utf8FromUtf16Le(const uint8_t* data, size_t size) {
  const size_t count = size / 2;  // an odd last byte is no unit
  // At most three bytes per unit (a surrogate pair takes four for two).
  std::string out(count * 3, '\0');
  char* o = out.data();
  const auto unit = [data](size_t k) -> uint32_t { return data[2 * k] | (data[2 * k + 1] << 8); };
  for (size_t i = 0; i < count; ++i) {
    // Four ASCII units at a time while they last (the bytes are little-endian units).
    if constexpr (std::endian::native == std::endian::little) {
      while (count - i >= 4) {
        uint64_t w;
        std::memcpy(&w, data + 2 * i, sizeof w);
        if ((w & 0xFF80FF80FF80FF80ull) != 0) break;
        o[0] = static_cast<char>(data[2 * i]);
        o[1] = static_cast<char>(data[2 * i + 2]);
        o[2] = static_cast<char>(data[2 * i + 4]);
        o[3] = static_cast<char>(data[2 * i + 6]);
        o += 4;
        i += 4;
      }
      if (i == count) break;
    }
    uint32_t c = unit(i);
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    char u[4];
    const int n = g_unichar_to_utf8(c, u);
    std::memcpy(o, u, static_cast<size_t>(n));
    o += n;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

bool Utf8FromCharset(std::string_view bytes, const std::string& charset, std::string* out) {
  std::string name = charset;
  for (char& c : name) c = static_cast<char>(g_ascii_toupper(c));
  if (name == "UTF-8" || name == "UTF8" || name == "US-ASCII" || name == "ASCII") {
    *out = ValidUtf8(bytes);
    return true;
  }
  // What mail calls these, iconv knows as the Windows pages that hold them whole.
  if (name == "ISO-8859-1" || name == "LATIN1")
    name = "CP1252";
  else if (name == "SHIFT_JIS" || name == "SJIS" || name == "X-SJIS")
    name = "CP932";
  else if (name == "GB2312" || name == "GBK")
    name = "GB18030";
  else if (name == "KS_C_5601-1987" || name == "EUC-KR")
    name = "CP949";
  else if (name == "BIG5")
    name = "CP950";
  if (!Convert(bytes, name.c_str(), out)) {
    out->clear();
    return false;
  }
  return true;
}

std::string Utf8FromCodepage(std::string_view bytes, uint32_t codepage) {
  std::string out;
  if (codepage == 65001) return ValidUtf8(bytes);
  // A single-byte page by its table (no iconv opened for every string).
  if (DecodeSingleByteCodepage(codepage, bytes, &out)) return out;
  std::string name = IconvCodepageName(codepage);
  if (!name.empty() && Convert(bytes, name.c_str(), &out)) return out;
  if (!DecodeSingleByteCodepage(kDefaultAnsiCodepage, bytes, &out)) Convert(bytes, "CP1252", &out);
  return out;
}

std::string ValueText(uint16_t type, const std::vector<uint8_t>& bytes, uint32_t codepage) {
  std::string s;
  if ((type & 0x0FFF) == kPtUnicode) {
    s = Utf8FromUtf16Le(bytes.data(), bytes.size());
  } else {
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    s = Utf8FromCodepage(raw, codepage);
  }
  StripNuls(&s);
  return s;
}

std::string PropText(const PropertySet& props, uint16_t id, uint32_t codepage, bool* present) {
  const MapiProp* p = props.Find(id);
  const bool there = p != nullptr && (p->type == kPtUnicode || p->type == kPtString8);
  if (present != nullptr) *present = there;
  return there ? ValueText(p->type, p->bytes, codepage) : std::string();
}

bool IsValidUtf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != 0;
}

std::string ValidUtf8(std::string_view text) {
  if (IsValidUtf8(text) && text.find('\0') == std::string_view::npos) return std::string(text);
  gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(made);
  g_free(made);
  return out;
}

std::string CharsetOfCodepage(uint32_t codepage) {
  switch (codepage) {
    case 65001: return "utf-8";
    case 20127: return "us-ascii";
    case 28591: return "iso-8859-1";
    case 28592: return "iso-8859-2";
    case 28605: return "iso-8859-15";
    case 932: return "shift_jis";
    case 936: return "gb2312";
    case 949: return "ks_c_5601-1987";
    case 950: return "big5";
    case 20866: return "koi8-r";
    case 21866: return "koi8-u";
    case 50220:
    case 50221:
    case 50222: return "iso-2022-jp";
    case 51932: return "euc-jp";
    case 54936: return "gb18030";
    default:
      if (codepage >= 1250 && codepage <= 1258) return "windows-" + std::to_string(codepage);
      if (codepage >= 28591 && codepage <= 28606)
        return "iso-8859-" + std::to_string(codepage - 28590);
      return "";
  }
}
