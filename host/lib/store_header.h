// Recognising a store from its header, as the host engine does before it
// hands the file to the filter: magic "!BDN", then wVer picks the format.
#pragma once

#include <cstdint>
#include <string>

struct StoreRecognition {
  uint16_t wVer = 0;
  uint16_t wVerClient = 0;
  uint16_t format = 0;  // 1189, 1302 or 1831; 0 = not a store
  uint8_t cryptMethod = 0;
  char clientMagic[3] = {};
  uint64_t fileSize = 0;
};

// Reads the header of `path`.  false with *error when the file cannot be
// read; true otherwise, with format 0 when it is not a PST/OST store.
bool RecognizeStore(const std::string& path, StoreRecognition* out, std::string* error);

// "ANSI", "Unicode", "Unicode 4K" for a format id.
const char* VariantName(uint16_t format);
// "none", "permutative", "cyclic" or "unknown (N)".
std::string EncodingName(uint8_t cryptMethod);
