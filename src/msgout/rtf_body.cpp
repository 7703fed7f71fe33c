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
constexpr uint32_t kTypeCompressed = 0x75465A4C;
// [MS-OXRTFCP] 2.1.2.1: the dictionary's initial bytes.
constexpr char kPrefix[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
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
  void Byte(uint8_t c) {
    if (!Reserve(1)) return;
    b.data[b.length++] = c;
  }
};

void PutEscapedByte(Out* out, uint8_t c) {
  static const char kHex[] = "0123456789abcdef";
  const char e[5] = {'\\', '\'', kHex[c >> 4], kHex[c & 15], 0};
  out->Put(e);
}

// Lead bytes of the double-byte code pages, whose trail byte may be a
// character RTF escapes ('\\', '{', '}'): the pair is written as two \'hh.
bool IsLeadByte(uint32_t codepage, uint8_t c) {
  if (codepage == 932) return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
  if (codepage == 936 || codepage == 949 || codepage == 950) return c >= 0x81 && c <= 0xFE;
  return false;
}

// One character of the text; `next` is the one after it (for CR LF).
void PutCharacter(Out* out, uint32_t c, uint32_t next, bool* skipNext) {
  if (c == '\r' || c == '\n') {
    out->Put("\\par\r\n");
    *skipNext = c == '\r' && next == '\n';
  } else if (c == '\t') {
    out->Put("\\tab ");
  } else if (c == '\\' || c == '{' || c == '}') {
    out->Byte('\\');
    out->Byte(static_cast<uint8_t>(c));
  } else if (c >= 0x20 && c < 0x80) {
    out->Byte(static_cast<uint8_t>(c));
  }
  // Other controls carry no text.
}

}  // namespace

namespace msgout {

bool MakeTextRtf(const uint8_t* text, uint32_t length, bool wide, uint32_t codepage, BlockBuffer* rtf) {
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
  auto at = [&](uint32_t i) -> uint32_t {
    if (i >= count) return 0;
    return wide ? uint32_t{text[2 * i]} | uint32_t{text[2 * i + 1]} << 8 : text[i];
  };
  bool skip = false;
  for (uint32_t i = 0; i < count && out.ok; ++i) {
    const uint32_t c = at(i);
    if (skip) {
      skip = false;
      continue;
    }
    if (c < 0x80) {
      PutCharacter(&out, c, at(i + 1), &skip);
    } else if (wide) {
      // \uN with N signed 16-bit, and '?' for readers without Unicode.
      char u[16];
      std::snprintf(u, sizeof u, "\\u%d?", static_cast<int>(static_cast<int16_t>(c)));
      out.Put(u);
    } else {
      PutEscapedByte(&out, static_cast<uint8_t>(c));
      if (IsLeadByte(codepage, static_cast<uint8_t>(c)) && i + 1 < count) {
        PutEscapedByte(&out, static_cast<uint8_t>(at(i + 1)));
        skip = true;
      }
    }
  }
  out.Put("}");
  if (!out.ok) return false;
  *rtf = out.b;
  return true;
}

bool CompressRtf(const uint8_t* rtf, uint32_t length, BlockBuffer* compressed) {
  // The text after the prefix, as the dictionary sees it: position p of
  // `all` is dictionary byte p % 4096.
  const uint64_t total = uint64_t{kPrefixSize} + length;
  if (total >= UINT32_MAX / 2) return false;
  auto* all = static_cast<uint8_t*>(PlatformAlloc(nullptr, total + 1));
  // Candidates by the hash of three bytes: the last position of each hash
  // and, per dictionary slot, the position before it with the same hash.
  auto* head = static_cast<uint32_t*>(PlatformAlloc(nullptr, sizeof(uint32_t) * 4096));
  auto* chain = static_cast<uint32_t*>(PlatformAlloc(nullptr, sizeof(uint32_t) * kDictionarySize));
  Out out;
  if (all == nullptr || head == nullptr || chain == nullptr || !out.Reserve(16 + length + length / 8 + 3)) {
    PlatformFree(all);
    PlatformFree(head);
    PlatformFree(chain);
    PlatformFree(out.b.data);
    return false;
  }
  std::memcpy(all, kPrefix, kPrefixSize);
  if (length != 0) std::memcpy(all + kPrefixSize, rtf, length);
  constexpr uint32_t kNone = ~uint32_t{0};
  for (uint32_t i = 0; i < 4096; ++i) head[i] = kNone;
  auto hash = [&](uint32_t p) { return (all[p] * 33u * 33u + all[p + 1] * 33u + all[p + 2]) & 4095u; };
  auto insert = [&](uint32_t p) {
    if (p + 3 > total) return;
    const uint32_t h = hash(p);
    chain[p % kDictionarySize] = head[h];
    head[h] = p;
  };
  for (uint32_t p = 0; p + 3 <= kPrefixSize; ++p) insert(p);

  out.b.length = 16;  // the header, filled last
  uint32_t cur = kPrefixSize;
  uint32_t control = 0, tokens = 0;
  auto counted = [&]() {
    if (++tokens == 8) tokens = 0;
  };
  auto startRun = [&]() {
    if (tokens == 0) {
      (void)out.Reserve(1 + 16);
      control = out.b.length;
      out.Byte(0);
    }
  };
  auto reference = [&](uint32_t offset, uint32_t len) {
    startRun();
    if (!out.ok) return;
    out.b.data[control] |= static_cast<uint8_t>(1u << tokens);
    const uint32_t word = (offset % kDictionarySize) << 4 | (len - 2);
    out.Byte(static_cast<uint8_t>(word >> 8));
    out.Byte(static_cast<uint8_t>(word));
    counted();
  };
  while (cur < total && out.ok) {
    // The longest match that lies wholly before the write position and
    // inside the last 4096 bytes, none starting at the slot written next.
    uint32_t best = 0, bestAt = 0;
    if (cur + 3 <= total) {
      uint32_t cand = head[hash(cur)];
      for (uint32_t step = 0; cand != kNone && step < kChainSteps; ++step) {
        if (cand >= cur || cur - cand >= kDictionarySize) break;
        uint32_t n = 0;
        const uint32_t limit = static_cast<uint32_t>(
            std::min<uint64_t>({kMaxMatch, total - cur, uint64_t{cur} - cand}));
        while (n < limit && all[cand + n] == all[cur + n]) ++n;
        if (n > best) {
          best = n;
          bestAt = cand;
          if (n == kMaxMatch) break;
        }
        const uint32_t next = chain[cand % kDictionarySize];
        if (next == kNone || next >= cand) break;
        cand = next;
      }
    }
    if (best >= 2) {
      reference(bestAt, best);
      for (uint32_t k = 0; k < best; k += 2) insert(cur + k);
      cur += best;
    } else {
      startRun();
      if (!out.ok) break;
      out.Byte(all[cur]);
      counted();
      insert(cur);
      ++cur;
    }
  }
  reference(cur, 2);  // the end: a reference to the write position
  PlatformFree(all);
  PlatformFree(head);
  PlatformFree(chain);
  if (!out.ok) return false;
  uint8_t* h = out.b.data;
  PutLe32(h, out.b.length - 4);
  PutLe32(h + 4, length);
  PutLe32(h + 8, kTypeCompressed);
  PutLe32(h + 12, StoreCrc32(h + 16, out.b.length - 16));
  *compressed = out.b;
  return true;
}

}  // namespace msgout
