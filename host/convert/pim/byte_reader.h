// A bounded little-endian reader over a byte span: every read checks the
// bytes left and fails (and stays failed) instead of running past the end.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteReader {
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t at = 0;
  bool failed = false;

  ByteReader(const uint8_t* d, size_t n) : data(d), length(n) {}
  size_t left() const { return failed ? 0 : length - at; }
  bool Take(size_t n, const uint8_t** out) {
    if (failed || n > length - at) {
      failed = true;
      return false;
    }
    *out = data + at;
    at += n;
    return true;
  }
  bool Skip(size_t n) {
    const uint8_t* p;
    return Take(n, &p);
  }
  uint64_t Get(size_t width) {
    const uint8_t* p;
    if (!Take(width, &p)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(Get(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Get(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Get(4)); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
};
