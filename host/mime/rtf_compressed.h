// Compressed RTF ([MS-OXRTFCP]).  Interface stub; the implementation comes with the rtf branch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct RtfDecompressResult {
  std::string rtf;
  bool crcOk = false;
  std::string warning;
};

bool DecompressRtf(const uint8_t* data, size_t size, RtfDecompressResult* out, std::string* error);
std::vector<uint8_t> CompressRtf(std::string_view rtf);
