// Block decodings ([MS-PST] 5.1 permutative, 5.2 cyclic).
#include "ndb/ndb_crypt.h"

void DecodePermutative(uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) data[i] = mpbbI[data[i]];
}

// w starts as the 16-bit fold of the key and steps by one per byte; each
// byte passes mpbbR, mpbbS and mpbbI with the halves of w added and taken
// away between them.
void DecodeCyclic(uint8_t* data, uint32_t length, uint32_t key) {
  uint16_t w = static_cast<uint16_t>(key ^ (key >> 16));
  for (uint32_t i = 0; i < length; ++i, ++w) {
    const uint8_t lo = static_cast<uint8_t>(w);
    const uint8_t hi = static_cast<uint8_t>(w >> 8);
    uint8_t b = static_cast<uint8_t>(data[i] + lo);
    b = static_cast<uint8_t>(mpbbR[b] + hi);
    b = static_cast<uint8_t>(mpbbS[b] - hi);
    b = static_cast<uint8_t>(mpbbI[b] - lo);
    data[i] = b;
  }
}
