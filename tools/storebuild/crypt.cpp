// CRC-32 ([MS-PST] 5.3), permutative and cyclic block encoding ([MS-PST] 5.1, 5.2), FILETIMEs.
#include <cstddef>
#include <cstdint>

#include "storebuild.h"

namespace pstbuild {
namespace {

#include "crypt_tables.inc"

// Reflected CRC-32 with polynomial 0xEDB88320; [MS-PST] starts from 0 and does not invert.
struct CrcTable {
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
  }
};
const CrcTable kCrc;

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc) {
  for (size_t i = 0; i < n; ++i) crc = kCrc.t[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

void EncodePermute(uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) data[i] = kMpbbR[data[i]];
}

void DecodePermute(uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) data[i] = kMpbbI[data[i]];
}

void CryptCyclic(uint8_t* data, size_t n, uint32_t key) {
  uint16_t w = static_cast<uint16_t>(key ^ (key >> 16));
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    b = static_cast<uint8_t>(b + static_cast<uint8_t>(w));
    b = kMpbbR[b];
    b = static_cast<uint8_t>(b + static_cast<uint8_t>(w >> 8));
    b = kMpbbS[b];
    b = static_cast<uint8_t>(b - static_cast<uint8_t>(w >> 8));
    b = kMpbbI[b];
    b = static_cast<uint8_t>(b - static_cast<uint8_t>(w));
    data[i] = b;
    w = static_cast<uint16_t>(w + 1);
  }
}

uint64_t FileTime(int year, int month, int day, int hour, int minute, int second) {
  // Days from 1601-01-01 by the civil-from-days inverse (proleptic Gregorian).
  auto days_from_civil = [](int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;  // days since 1970-01-01
  };
  const int64_t days = days_from_civil(year, month, day) - days_from_civil(1601, 1, 1);
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<uint64_t>(secs) * 10000000ull;
}

}  // namespace pstbuild
