// Little-endian field reads over a block's bytes, and HID / HNID fields.
//
// HID ([MS-PST] 2.3.1.1), 32 bits:
//   bits 0-4   hidType        0 for a HID; otherwise the value is a subnode NID
//   bits 5-15  hidIndex       1-based allocation index in the block (0 = none)
//   bits 16-31 hidBlockIndex  index into the node's data-block list
#pragma once

#include <cstdint>

namespace ltp {

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// True when `count` bytes at `offset` lie inside `length` bytes.
inline bool Fits(uint64_t offset, uint64_t count, uint64_t length) {
  return offset <= length && count <= length - offset;
}

inline uint32_t HidType(uint32_t hid) { return hid & 0x1F; }
inline uint32_t HidIndex(uint32_t hid) { return (hid >> 5) & 0x7FF; }
inline uint16_t HidBlockIndex(uint32_t hid) { return static_cast<uint16_t>(hid >> 16); }

}  // namespace ltp
