// Internal pieces of the store builder shared by its source files: byte helpers, the variant
// geometry, text conversion.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storebuild.h"

namespace pstbuild {

using Bytes = std::vector<uint8_t>;

inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t Get16(const uint8_t* p) { return p[0] | (uint32_t(p[1]) << 8); }
inline uint32_t Get32(const uint8_t* p) {
  return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) { return Get32(p) | (uint64_t(Get32(p + 4)) << 32); }
inline void App16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void App32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void App64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Block and page signature ([MS-PST] 5.5): the 64-bit (ib ^ bid) folded to 16 bits.
inline uint16_t BlockSig(uint64_t ib, uint64_t bid) {
  uint64_t x = ib ^ bid;
  return static_cast<uint16_t>((x >> 16) ^ x);
}

// Sizes and offsets of one variant.
//   ANSI     ([MS-PST] 2.2.2.7.1, 2.2.2.8.1): 512-byte pages, 12-byte trailers (ptype, ptypeRepeat,
//            wSig, bid u32, dwCRC), 4-byte ids, 64-byte block units, 12-byte block trailers.
//   Unicode: 512-byte pages, 16-byte trailers (ptype, ptypeRepeat, wSig, dwCRC, bid u64), 8-byte ids,
//            64-byte block units, 16-byte block trailers.
//   4 KiB (FORMAT-4K.md 3-5): 4096-byte pages with 24-byte trailers, u16 cEnt/cEntMax, 512-byte block
//            units, 24-byte block trailers carrying cbInflated.
struct Geometry {
  Variant variant;
  bool wide;  // 8-byte ids
  bool k4;
  uint32_t pageSize, pageTrailer, entryArea;
  uint32_t blockUnit, blockTrailer, maxBlockData;
  uint32_t idSize;
  uint64_t amapFirst, amapReach;
  uint32_t amapUnit;
  uint32_t hidBlockShift;  // 16, or 19 in the 4 KiB variant
  uint32_t branchEnt, nbtEnt, bbtEnt;

  static Geometry For(Variant v) {
    Geometry g{};
    g.variant = v;
    g.wide = v != Variant::kAnsi;
    g.k4 = v == Variant::kUnicode4k;
    if (g.k4) {
      g.pageSize = 4096;
      g.pageTrailer = 24;
      g.entryArea = 4056;
      g.blockUnit = 512;
      g.blockTrailer = 24;
      g.maxBlockData = 65512;
      g.amapFirst = 0x22000;
      g.amapUnit = 512;
      g.amapReach = uint64_t(4072) * 8 * 512;
      g.hidBlockShift = 19;
    } else {
      g.pageSize = 512;
      g.pageTrailer = g.wide ? 16 : 12;
      g.entryArea = g.wide ? 488 : 496;
      g.blockUnit = 64;
      g.blockTrailer = g.wide ? 16 : 12;
      g.maxBlockData = g.wide ? 8176 : 8180;
      g.amapFirst = 0x4400;
      g.amapUnit = 64;
      g.amapReach = uint64_t(496) * 8 * 64;
      g.hidBlockShift = 16;
    }
    g.idSize = g.wide ? 8 : 4;
    g.branchEnt = g.wide ? 24 : 12;
    g.nbtEnt = g.wide ? 32 : 16;
    g.bbtEnt = g.wide ? 24 : 12;
    return g;
  }
  uint32_t PageBody() const { return pageSize - pageTrailer; }
  uint64_t BlockDiskSize(uint32_t cb) const {
    uint64_t n = uint64_t(cb) + blockTrailer;
    return (n + blockUnit - 1) / blockUnit * blockUnit;
  }
};

// UTF-8 to UTF-16LE bytes (no terminator); invalid sequences become U+FFFD.
Bytes Utf16Bytes(const std::string& utf8);
// UTF-8 to 8-bit bytes: code points up to U+00FF as themselves, others as '?'.
Bytes Latin1Bytes(const std::string& utf8);

}  // namespace pstbuild
