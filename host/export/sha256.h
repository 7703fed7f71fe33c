// SHA-256 (FIPS 180-4), for the hashes of written files in the manifest.
// Blocks go through the x86 SHA extensions when the processor has them
// (SHA-NI: about ten times fewer instructions), else through the portable
// rounds; both give the same digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t size);
  // The digest; the object is spent afterwards.
  std::array<uint8_t, 32> Finish();
  // The digest as 64 lower-case hexadecimal digits.
  std::string FinishHex();

  // Whether blocks take the SHA extensions; the tests turn them off to
  // compare the two.  SetAccelerated(true) is refused (false) on a
  // processor without them.
  static bool Accelerated();
  static bool SetAccelerated(bool on);

 private:
  void Blocks(const uint8_t* p, size_t count);
  uint32_t h_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes
};

// SHA-256 of a string, in hexadecimal.
std::string Sha256Hex(const std::string& bytes);
