// Block decodings ([MS-PST] 5.1 permutative, 5.2 cyclic).
//
// The cyclic decoding of one byte b under the 16-bit w (lo, hi its bytes) is
//   b = mpbbI[mpbbS[mpbbR[b + lo] + hi] - hi] - lo      (all mod 256).
// Everything between the first addition and the last subtraction depends on
// hi alone, so it is composed once, at compile time, into one 256-byte row
// per hi: kCyclicRows[hi][x] = mpbbI[mpbbS[mpbbR[x] + hi] - hi].  A byte then
// costs one table load, like the permutative decoding.
#include "ndb/ndb_crypt.h"

namespace {

// Each row is stored twice over, so that b + lo (at most 510) indexes it
// without a mask.
struct CyclicRows {
  uint8_t row[256][512];
};

constexpr CyclicRows MakeCyclicRows() {
  CyclicRows t{};
  for (int hi = 0; hi < 256; ++hi)
    for (int x = 0; x < 256; ++x) {
      const uint8_t r = static_cast<uint8_t>(mpbbR[x] + hi);
      const uint8_t s = static_cast<uint8_t>(mpbbS[r] - hi);
      t.row[hi][x] = mpbbI[s];
      t.row[hi][x + 256] = mpbbI[s];
    }
  return t;
}

constexpr CyclicRows kCyclicRows = MakeCyclicRows();

}  // namespace

void DecodePermutative(uint8_t* data, uint32_t length) {
  // Eight bytes a step: one loop test per eight table loads.
  uint32_t i = 0;
  for (; length - i >= 8; i += 8) {
    uint8_t* p = data + i;
    p[0] = mpbbI[p[0]];
    p[1] = mpbbI[p[1]];
    p[2] = mpbbI[p[2]];
    p[3] = mpbbI[p[3]];
    p[4] = mpbbI[p[4]];
    p[5] = mpbbI[p[5]];
    p[6] = mpbbI[p[6]];
    p[7] = mpbbI[p[7]];
  }
  for (; i < length; ++i) data[i] = mpbbI[data[i]];
}

// w starts as the 16-bit fold of the key and steps by one per byte; hi
// changes only where lo wraps, so the bytes are taken in runs of one row.
void DecodeCyclic(uint8_t* data, uint32_t length, uint32_t key) {
  uint16_t w = static_cast<uint16_t>(key ^ (key >> 16));
  uint32_t i = 0;
  while (i < length) {
    const uint8_t* __restrict row = kCyclicRows.row[w >> 8];
    uint8_t* __restrict out = data + i;
    const uint32_t lo = w & 0xFF;
    const uint32_t run = (256 - lo) < (length - i) ? (256 - lo) : (length - i);
    for (uint32_t k = 0; k < run; ++k) {
      const uint32_t shift = lo + k;  // below 256 inside a run
      out[k] = static_cast<uint8_t>(row[out[k] + shift] - shift);
    }
    i += run;
    w = static_cast<uint16_t>(w + run);
  }
}
