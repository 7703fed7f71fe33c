#include "platform/crc32.h"

#include <cstring>

namespace {

// Eight tables for the CRC of eight bytes at a step ("slicing by 8"): t[0]
// is the ordinary byte table, t[k][i] the CRC of byte i followed by k zero
// bytes.  The recovery scan works out the CRC of every free block, so the
// byte-at-a-time loop would set the pace of the scan.
struct CrcTables {
  uint32_t t[8][256];
  constexpr CrcTables() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};
constexpr CrcTables kCrc;

}  // namespace

uint32_t StoreCrc32(const void* bytes, size_t count) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint32_t crc = 0;
  while (count >= 8) {
    const uint32_t lo =
        crc ^ (uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
    const uint32_t hi =
        uint32_t{b[4]} | uint32_t{b[5]} << 8 | uint32_t{b[6]} << 16 | uint32_t{b[7]} << 24;
    crc = kCrc.t[7][lo & 0xFF] ^ kCrc.t[6][(lo >> 8) & 0xFF] ^ kCrc.t[5][(lo >> 16) & 0xFF] ^
          kCrc.t[4][lo >> 24] ^ kCrc.t[3][hi & 0xFF] ^ kCrc.t[2][(hi >> 8) & 0xFF] ^
          kCrc.t[1][(hi >> 16) & 0xFF] ^ kCrc.t[0][hi >> 24];
    b += 8;
    count -= 8;
  }
  for (size_t i = 0; i < count; ++i) crc = kCrc.t[0][(crc ^ b[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}
