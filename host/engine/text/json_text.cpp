// JSON strings: UTF-8 text and UTF-16 units escaped as JSON wants them, a
// word of bytes (or units) at a time while none needs an escape.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "base/utf.h"
#include "text/listing_parts.h"

namespace {

// Bytes that a JSON string escapes: controls, '"', '\\' and DEL.
struct JsonEscapes {
  bool escaped[256];
};
constexpr JsonEscapes MakeJsonEscapes() {
  JsonEscapes t{};
  for (int c = 0; c < 256; ++c) t.escaped[c] = c < 0x20 || c == '"' || c == '\\' || c == 0x7F;
  return t;
}
constexpr JsonEscapes kJsonEscapes = MakeJsonEscapes();

}  // namespace

void AppendJsonString(const std::string& s, std::string* out) {
  out->push_back('"');
  size_t run = 0;  // start of the pending run of characters that need no escape
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none of them can need an escape.  The
    // test may flag a clean word (a borrow past a byte of 0x80 and up),
    // never miss one; a flagged word is looked at byte by byte.
    while (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, bytes + i, sizeof w);
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      const auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      uint64_t flagged = ((w - 0x20 * kOnes) & ~w & kHigh) | hasZero(w ^ ('"' * kOnes)) |
                         hasZero(w ^ ('\\' * kOnes)) | hasZero(w ^ (0x7F * kOnes));
      if (flagged != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    unsigned char c = bytes[i];
    if (!kJsonEscapes.escaped[c]) continue;
    out->append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(esc, 6);
      }
    }
  }
  out->append(s, run, s.size() - run);
  out->push_back('"');
}

void AppendJsonUtf16(const char16_t* units, size_t count, std::string* out) {
  // At most six bytes per unit ("\u00XX"); UTF-8 takes at most three.
  const size_t start = out->size();
  out->resize(start + count * 6 + 2);
  char* const base = out->data();
  out->resize(static_cast<size_t>(PutJsonUtf16(units, count, base + start) - base));
}

char* PutJsonUtf16(const char16_t* units, size_t count, char* o) {
  *o++ = '"';
  for (size_t i = 0; i < count; ++i) {
#if defined(__SSE2__)
    // Eight units at a time while they are printable ASCII (0x20 to 0x7E)
    // other than '"' and '\\': each becomes its low byte.
    while (count - i >= 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
      // Signed compares: units of 0x8000 and up count as below 0x20.
      __m128i bad = _mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)),
                                 _mm_cmpgt_epi16(v, _mm_set1_epi16(0x7E)));
      bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16('"')));
      bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16('\\')));
      if (_mm_movemask_epi8(bad) != 0) break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
      o += 8;
      i += 8;
    }
#endif
    // Four units at a time while they are ASCII that needs no escape (the
    // test may flag a clean word, never miss one).
    while (count - i >= 4) {
      uint64_t w;
      std::memcpy(&w, units + i, sizeof w);
      constexpr uint64_t kOnes = 0x0001000100010001ull, kHigh = 0x8000800080008000ull;
      if ((w & 0xFF80FF80FF80FF80ull) != 0) break;
      const auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      uint64_t flagged = ((w - 0x20 * kOnes) & ~w & kHigh) | hasZero(w ^ ('"' * kOnes)) |
                         hasZero(w ^ ('\\' * kOnes)) | hasZero(w ^ (0x7F * kOnes));
      if (flagged != 0) break;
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
      if (!kJsonEscapes.escaped[c]) {
        *o++ = static_cast<char>(c);
        continue;
      }
      *o++ = '\\';
      switch (c) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '\n': *o++ = 'n'; break;
        case '\r': *o++ = 'r'; break;
        case '\t': *o++ = 't'; break;
        case '\b': *o++ = 'b'; break;
        case '\f': *o++ = 'f'; break;
        default: {
          static const char kHex[] = "0123456789abcdef";
          *o++ = 'u';
          *o++ = '0';
          *o++ = '0';
          *o++ = kHex[c >> 4];
          *o++ = kHex[c & 15];
        }
      }
      continue;
    }
    // UTF-8 bytes are all 0x80 and up: none is escaped.
    o = PutUtf8NonAscii(units, count, &i, o);
  }
  *o++ = '"';
  return o;
}
