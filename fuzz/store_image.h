// A store image the fuzz targets lay out in memory: little-endian fields and
// the metadata of a B-tree page ([MS-PST] 2.2.2.7.7.4: cEnt, cEntMax, cbEnt,
// cLevel after the entry area; one byte each in 512-byte pages, cEnt and
// cEntMax two bytes each in 4 KiB pages).
#pragma once

#include <cstdint>
#include <vector>

namespace fuzzimage {

struct Image {
  std::vector<uint8_t> bytes;
  bool wide;
  bool big;  // 4 KiB pages

  void Put(uint64_t at, uint64_t v, int width) {
    if (bytes.size() < at + width) bytes.resize(at + width);
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  int IdWidth() const { return wide ? 8 : 4; }
  uint32_t EntryArea() const { return big ? 4056 : (wide ? 488 : 496); }
  uint32_t PageSize() const { return big ? 4096 : 512; }
  void PageMeta(uint64_t page, uint32_t cEnt, uint32_t cbEnt, uint8_t level) {
    const uint32_t cEntMax = EntryArea() / cbEnt;
    const uint64_t m = page + EntryArea();
    if (big) {
      Put(m, cEnt, 2);
      Put(m + 2, cEntMax, 2);
      Put(m + 4, cbEnt, 1);
      Put(m + 5, level, 1);
    } else {
      Put(m, cEnt, 1);
      Put(m + 1, cEntMax, 1);
      Put(m + 2, cbEnt, 1);
      Put(m + 3, level, 1);
    }
    if (bytes.size() < page + PageSize()) bytes.resize(page + PageSize());
  }
};

}  // namespace fuzzimage
