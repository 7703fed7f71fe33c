#include "store_header.h"

#include <cstdio>
#include <cstring>

#include "pstfilter.h"

namespace {
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

bool RecognizeStore(const std::string& path, StoreRecognition* out, std::string* error) {
  *out = StoreRecognition{};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  unsigned char h[564] = {};
  size_t n = std::fread(h, 1, sizeof h, f);
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    if (size > 0) out->fileSize = static_cast<uint64_t>(size);
  }
  std::fclose(f);
  if (n < 4 || std::memcmp(h, "!BDN", 4) != 0 || n < 14) return true;
  out->wVer = U16(h + 10);
  out->wVerClient = U16(h + 12);
  out->clientMagic[0] = static_cast<char>(h[8]);
  out->clientMagic[1] = static_cast<char>(h[9]);
  switch (out->wVer) {
    case 14:
    case 15:
      out->format = PST_FORMAT_ANSI;
      if (n > 461) out->cryptMethod = h[461];
      break;
    case 23:
      out->format = PST_FORMAT_UNICODE;
      if (n > 513) out->cryptMethod = h[513];
      break;
    case 36:
      out->format = PST_FORMAT_UNICODE4K;
      if (n > 513) out->cryptMethod = h[513];
      break;
    default:
      out->format = 0;
  }
  return true;
}

const char* VariantName(uint16_t format) {
  switch (format) {
    case PST_FORMAT_ANSI: return "ANSI";
    case PST_FORMAT_UNICODE: return "Unicode";
    case PST_FORMAT_UNICODE4K: return "Unicode 4K";
    default: return "unknown";
  }
}

std::string EncodingName(uint8_t cryptMethod) {
  switch (cryptMethod) {
    case 0: return "none";
    case 1: return "permutative";
    case 2: return "cyclic";
    default: return "unknown (" + std::to_string(cryptMethod) + ")";
  }
}
