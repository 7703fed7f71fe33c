// The compressed RTF that a message without one is given: its plain body
// encapsulated as RTF ([MS-OXRTFEX] \fromtext), compressed ([MS-OXRTFCP]).
//
// Written here rather than taken from a library: no maintained C or C++
// library writes compressed RTF, and the filter's own layers (heap, CRC) are
// all it needs.  The readers in tests/test_msgout_readers.cpp (Apache POI,
// msgreader, msgconvert) decode what it writes.
//
// Compressed RTF ([MS-OXRTFCP] 2.1.3.1), little-endian header of 16 bytes:
//   COMPSIZE u32   bytes after this field (the rest of the header and data)
//   RAWSIZE  u32   bytes of the RTF
//   COMPTYPE u32   0x75465A4C "LZFu"
//   CRC      u32   CRC-32 of the data after the header (the [MS-PST] one)
// then runs of a control byte and eight tokens, bit i (from the least
// significant) telling token i: 0 a literal byte, 1 a reference of two bytes,
// big-endian, 12 bits of dictionary offset then 4 bits of length - 2.  The
// dictionary of 4096 bytes begins with kPrefix and is written on as the text
// is; a reference to the write position itself ends the data.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "msgout/msgout.h"
#include "msgout/msgout_internal.h"
#include "platform/crc32.h"
#include "platform/heap.h"

namespace {

constexpr uint32_t kDictionarySize = 4096;
constexpr uint32_t kMaxMatch = 17;
constexpr uint32_t kChainSteps = 16;  // candidates tried per position
constexpr uint32_t kHashes = 4096;    // hash values of three bytes
constexpr uint32_t kTypeCompressed = 0x75465A4C;
// [MS-OXRTFCP] 2.1.2.1: the dictionary's initial bytes.
constexpr char kPrefix[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New "
    "RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr uint32_t kPrefixSize = sizeof kPrefix - 1;
static_assert(kPrefixSize == 207, "the dictionary prefix of [MS-OXRTFCP]");

// A growing heap buffer; `ok` false once an allocation failed.
struct Out {
  BlockBuffer b{};
  bool ok = true;
  bool Reserve(uint64_t more) {
    if (!ok) return false;
    const uint64_t need = uint64_t{b.length} + more;
    if (need <= b.capacity && b.data != nullptr) return true;
    uint64_t capacity = uint64_t{b.capacity} * 2;
    if (capacity < need) capacity = need < 256 ? 256 : need;
    if (capacity >= UINT32_MAX) capacity = UINT32_MAX - 1;
    if (need > capacity) return ok = false;
    auto* grown = static_cast<uint8_t*>(PlatformAlloc(b.data, capacity));
    if (grown == nullptr) {
      b = BlockBuffer{};
      return ok = false;
    }
    b.data = grown;
    b.capacity = static_cast<uint32_t>(capacity);
    return true;
  }
  void Put(const char* text) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(text));
    if (!Reserve(n)) return;
    std::memcpy(b.data + b.length, text, n);
    b.length += n;
  }
};

// Lead bytes of the double-byte code pages, whose trail byte may be a
// character RTF escapes ('\\', '{', '}'): the pair is written as two \'hh.
bool IsLeadByte(uint32_t codepage, uint8_t c) {
  if (codepage == 932) return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
  if (codepage == 936 || codepage == 949 || codepage == 950) return c >= 0x81 && c <= 0xFE;
  return false;
}

// The most bytes one character of the text becomes: "\u-32768?", or a lead
// and trail byte as two \'hh.
constexpr uint32_t kMostPerCharacter = 9;

// \'hh at `w`; the bytes written.
uint32_t PutEscapedByte(uint8_t* w, uint8_t c) {
  static const char kHex[] = "0123456789abcdef";
  w[0] = '\\';
  w[1] = '\'';
  w[2] = static_cast<uint8_t>(kHex[c >> 4]);
  w[3] = static_cast<uint8_t>(kHex[c & 15]);
  return 4;
}

// \uN? at `w` for a UTF-16 unit, N signed 16-bit ('?' for readers without
// Unicode); the bytes written.
uint32_t PutUnicodeEscape(uint8_t* w, uint32_t unit) {
  int32_t v = static_cast<int16_t>(unit);
  uint32_t n = 0;
  w[n++] = '\\';
  w[n++] = 'u';
  if (v < 0) {
    w[n++] = '-';
    v = -v;
  }
  char digits[8];
  uint32_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (d != 0) w[n++] = static_cast<uint8_t>(digits[--d]);
  w[n++] = '?';
  return n;
}

// What a character below 0x80 becomes.
enum : uint8_t { kAsIs, kDropped, kBreak, kTab, kEscaped };
constexpr auto kAsciiClass = [] {
  std::array<uint8_t, 128> a{};
  for (uint32_t c = 0; c < 0x20; ++c) a[c] = kDropped;  // other controls carry no text
  a['\r'] = a['\n'] = kBreak;
  a['\t'] = kTab;
  a['\\'] = a['{'] = a['}'] = kEscaped;
  return a;
}();

// The text's characters (UTF-16 units when `kWide`, else bytes) as RTF.
template <bool kWide>
void PutText(Out* out, const uint8_t* text, uint32_t count, uint32_t codepage) {
  // Character i < count, and one that may be past the end (0 there).
  auto unit = [&](uint32_t i) -> uint32_t {
    if constexpr (kWide) return uint32_t{text[2 * i]} | uint32_t{text[2 * i + 1]} << 8;
    return text[i];
  };
  auto at = [&](uint32_t i) -> uint32_t { return i < count ? unit(i) : 0; };
  constexpr ptrdiff_t kMost = kMostPerCharacter;
  uint8_t* w = out->b.data + out->b.length;
  uint8_t* end = out->b.data + out->b.capacity;
  for (uint32_t i = 0; i < count;) {
    if (end - w <= kMost) {
      out->b.length = static_cast<uint32_t>(w - out->b.data);
      if (!out->Reserve(uint64_t{count - i} + kMost)) return;
      w = out->b.data + out->b.length;
      end = out->b.data + out->b.capacity;
    }
    // Characters written as they are, a byte each, as far as the room goes
    // with room left for one more of any kind.
    const uint32_t stop =
        i + static_cast<uint32_t>(std::min<ptrdiff_t>(count - i, end - w - kMost));
    constexpr uint32_t kUnitBytes = kWide ? 2 : 1;
    const uint8_t* p = text + uint64_t{i} * kUnitBytes;
    const uint8_t* const pStop = text + uint64_t{stop} * kUnitBytes;
    uint32_t c = 0;
    for (; p != pStop; p += kUnitBytes) {
      c = kWide ? uint32_t{p[0]} | uint32_t{p[1]} << 8 : p[0];
      if (c >= 0x80 || kAsciiClass[c] != kAsIs) break;
      *w++ = static_cast<uint8_t>(c);
    }
    i = static_cast<uint32_t>((p - text) / kUnitBytes);
    if (i == stop) continue;
    if (c < 0x80) {
      switch (kAsciiClass[c]) {
        case kBreak:
          std::memcpy(w, "\\par\r\n", 6);
          w += 6;
          if (c == '\r' && at(i + 1) == '\n') ++i;
          break;
        case kTab:
          std::memcpy(w, "\\tab ", 5);
          w += 5;
          break;
        case kEscaped:
          w[0] = '\\';
          w[1] = static_cast<uint8_t>(c);
          w += 2;
          break;
        default: break;  // dropped
      }
    } else if constexpr (kWide) {
      w += PutUnicodeEscape(w, c);
    } else {
      w += PutEscapedByte(w, static_cast<uint8_t>(c));
      if (IsLeadByte(codepage, static_cast<uint8_t>(c)) && i + 1 < count)
        w += PutEscapedByte(w, text[++i]);
    }
    ++i;
  }
  out->b.length = static_cast<uint32_t>(w - out->b.data);
}

// The length of the common start of `a` and `b`, at most `limit` (17 or
// less); both may be read up to 8 bytes past `limit`.
uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (n < limit) {
      uint64_t x, y;
      std::memcpy(&x, a + n, 8);
      std::memcpy(&y, b + n, 8);
      if (x != y) {
        n += static_cast<uint32_t>(std::countr_zero(x ^ y)) / 8;
        break;
      }
      n += 8;
    }
    return n < limit ? n : limit;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

namespace msgout {

bool MakeTextRtf(const uint8_t* text, uint32_t length, bool wide, uint32_t codepage,
                 BlockBuffer* rtf) {
  Out out;
  char head[320];
  std::snprintf(head, sizeof head,
                "{\\rtf1\\ansi\\ansicpg%u\\fromtext \\fbidis \\deff0{\\fonttbl\r\n"
                "{\\f0\\fswiss Arial;}\r\n{\\f1\\fmodern Courier New;}\r\n"
                "{\\f2\\fnil\\fcharset2 Symbol;}\r\n{\\f3\\fmodern\\fcharset0 Courier New;}}\r\n"
                "{\\colortbl\\red0\\green0\\blue0;\\red0\\green0\\blue255;}\r\n"
                "\\uc1\\pard\\plain\\deftab360 \\f0\\fs20 ",
                codepage);
  out.Put(head);
  const uint32_t unit = wide ? 2 : 1;
  // The store may keep the text's terminator: it is no character.
  while (length >= unit && text[length - 1] == 0 && text[length - unit] == 0) length -= unit;
  const uint32_t count = length / unit;
  // Most text is a byte a character: room for that at once (up to a size
  // that any body has), more as needed.
  (void)out.Reserve(std::min<uint64_t>(count, 64u << 20) + 64);
  if (wide) {
    PutText<true>(&out, text, count, codepage);
  } else {
    PutText<false>(&out, text, count, codepage);
  }
  out.Put("}");
  if (!out.ok) return false;
  *rtf = out.b;
  return true;
}

bool CompressRtf(const uint8_t* rtf, uint32_t length, BlockBuffer* compressed) {
  // The text after the prefix, as the dictionary sees it: position p of
  // `all` is dictionary byte p % 4096.  Zero bytes after it let a match be
  // measured eight bytes at a time.
  constexpr uint32_t kTail = 16;
  const uint64_t total64 = uint64_t{kPrefixSize} + length;
  if (total64 >= UINT32_MAX / 2) return false;
  const uint32_t total = static_cast<uint32_t>(total64);
  auto* all = static_cast<uint8_t*>(PlatformAlloc(nullptr, uint64_t{total} + kTail));
  // Every token a literal, and the end reference: the most the data takes;
  // 3 more for the loop's test of the room left.
  const uint64_t most = 16 + uint64_t{length} + length / 8 + 3;
  Out out;
  if (all == nullptr || !out.Reserve(most + 3)) {
    PlatformFree(all);
    PlatformFree(out.b.data);
    return false;
  }
  std::memcpy(all, kPrefix, kPrefixSize);
  if (length != 0) std::memcpy(all + kPrefixSize, rtf, length);
  std::memset(all + total, 0, kTail);

  // Candidates by the hash of three bytes, as the low 16 bits of their
  // position: `head` holds the last position of each hash, `back`, per
  // dictionary slot, the position before the one there with the same hash.
  // Every entry is kept within kHeadSpan of the position searched (the
  // sweep below; a `back` entry is read only while its slot's position lies
  // in the dictionary), so the distance back to it taken modulo 2^16 is its
  // true distance; a distance of 4096 or more is no candidate.
  constexpr uint32_t kHeadSpan = 65536;
  constexpr uint32_t kSweepEvery = 32768;
  static_assert(2 * kDictionarySize + kSweepEvery + kMaxMatch < kHeadSpan,
                "an entry's distance is exact");
  uint16_t head[kHashes];
  uint16_t back[kDictionarySize];
  auto none = [](uint32_t at) { return static_cast<uint16_t>(at - kDictionarySize); };
  // Eight bytes at a time: a loop over 16-bit entries is not vectorised.
  const uint64_t none4 = uint64_t{0x0001000100010001} * none(0);
  for (uint32_t h = 0; h < kHashes; h += 4) std::memcpy(head + h, &none4, 8);
  auto distance = [&](uint32_t at, uint16_t entry) { return (at - entry) & (kHeadSpan - 1); };
  auto hash = [&](uint32_t p) {
    return (all[p] * 33u * 33u + all[p + 1] * 33u + all[p + 2]) & (kHashes - 1);
  };
  auto insertHashed = [&](uint32_t p, uint32_t h) {
    back[p % kDictionarySize] = head[h];
    head[h] = static_cast<uint16_t>(p);
  };
  auto insert = [&](uint32_t p) {
    if (p + 3 <= total) insertHashed(p, hash(p));
  };
  for (uint32_t p = 0; p + 3 <= kPrefixSize; ++p) insert(p);
  uint32_t sweepAt = kSweepEvery;

  uint8_t* const data = out.b.data;
  uint32_t w = 16;  // after the header, filled last
  uint32_t control = 0, tokens = 0;
  // A token's control bit: a new control byte before every eighth.
  auto token = [&](bool isReference) {
    if (tokens == 0) {
      control = w;
      data[w++] = 0;
    }
    if (isReference) data[control] |= static_cast<uint8_t>(1u << tokens);
    tokens = (tokens + 1) & 7;
  };
  auto reference = [&](uint32_t offset, uint32_t len) {
    token(true);
    const uint32_t word = (offset % kDictionarySize) << 4 | (len - 2);
    data[w++] = static_cast<uint8_t>(word >> 8);
    data[w++] = static_cast<uint8_t>(word);
  };
  uint32_t cur = kPrefixSize;
  while (cur < total) {
    if (cur >= sweepAt) {
      // Entries out of the dictionary become `none` again before their
      // distance could wrap.
      for (uint16_t& e : head)
        if (distance(cur, e) >= kDictionarySize) e = none(cur);
      sweepAt = cur + kSweepEvery;
    }
    // The longest match that lies wholly before the write position and
    // inside the last 4096 bytes, none starting at the slot written next,
    // among the last kChainSteps positions of the hash; the most recent of
    // equals.  A candidate beats `best` only if it also holds the byte
    // after it, which is tested first.
    uint32_t best = 0, bestAt = 0;
    const bool hashed = cur + 3 <= total;
    const uint32_t h = hashed ? hash(cur) : 0;
    if (hashed) {
      const uint32_t longest = std::min(kMaxMatch, total - cur);
      uint16_t entry = head[h];
      for (uint32_t step = 0; step < kChainSteps; ++step) {
        const uint32_t d = distance(cur, entry);
        if (d >= kDictionarySize) break;
        const uint32_t cand = cur - d;
        const uint32_t limit = std::min(longest, d);
        if (limit > best && all[cand + best] == all[cur + best]) {
          const uint32_t n = CommonLength(all + cand, all + cur, limit);
          if (n > best) {
            best = n;
            bestAt = cand;
            if (n == longest) break;
          }
        }
        entry = back[entry % kDictionarySize];
      }
    }
    // A token and the end take 6 bytes at most; `most` leaves room for them.
    if (out.b.capacity - w < 6) break;
    if (best >= 2) {
      reference(bestAt, best);
      insertHashed(cur, h);
      for (uint32_t k = 2; k < best; k += 2) insert(cur + k);
      cur += best;
    } else {
      token(false);
      data[w++] = all[cur];
      if (hashed) insertHashed(cur, h);
      ++cur;
    }
  }
  const bool whole = cur == total;
  reference(cur, 2);  // the end: a reference to the write position
  PlatformFree(all);
  out.b.length = w;
  if (!whole) {
    PlatformFree(out.b.data);
    return false;
  }
  PutLe32(data, w - 4);
  PutLe32(data + 4, length);
  PutLe32(data + 8, kTypeCompressed);
  PutLe32(data + 12, StoreCrc32(data + 16, w - 16));
  *compressed = out.b;
  return true;
}

}  // namespace msgout
