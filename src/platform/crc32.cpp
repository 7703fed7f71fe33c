#include "platform/crc32.h"

namespace {

struct CrcTable {
  uint32_t v[256];
  constexpr CrcTable() : v() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};
constexpr CrcTable kCrcTable;

}  // namespace

uint32_t StoreCrc32(const void* bytes, size_t count) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint32_t crc = 0;
  for (size_t i = 0; i < count; ++i) crc = kCrcTable.v[(crc ^ b[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}
