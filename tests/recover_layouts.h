// The on-disk geometry of the three variants as the recovery tests edit
// stores (block and page trailers, B-tree page metadata), one row each.
#pragma once

#include <cstdint>
#include <string>

#include "pstfilter.h"
#include "storebuild.h"

struct RecoverLayout {
  pstbuild::Variant variant;
  uint16_t format;
  uint32_t unit;          // block allocation unit
  uint32_t blockTrailer;  // bytes of a block trailer
  uint32_t pageSize;
  uint32_t entryArea;      // B-tree page metadata at this offset
  uint32_t pageTrailerAt;  // the page CRC covers the bytes before it
  bool wide;               // 8-byte identifiers
};

inline const RecoverLayout kRecoverLayouts[] = {
    {pstbuild::Variant::kAnsi, PST_FORMAT_ANSI, 64, 12, 512, 496, 500, false},
    {pstbuild::Variant::kUnicode, PST_FORMAT_UNICODE, 64, 16, 512, 488, 496, true},
    {pstbuild::Variant::kUnicode4k, PST_FORMAT_UNICODE4K, 512, 24, 4096, 4056, 4072, true},
};

// The test name of a row.
struct RecoverLayoutName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param.variant == pstbuild::Variant::kAnsi      ? "Ansi"
           : info.param.variant == pstbuild::Variant::kUnicode ? "Unicode"
                                                               : "Unicode4k";
  }
};
