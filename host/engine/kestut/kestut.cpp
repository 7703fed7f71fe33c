// The host utility library: string copies and the lead-byte test here, the
// rest through the provider the host installed.
#include "kestut.h"

namespace {
const KestutProvider* gProvider = nullptr;
}

extern "C" {

void KestutSetProvider(const KestutProvider* provider) { gProvider = provider; }

int32_t IOCreate(void** out, uint32_t type, void* params, uint32_t flags) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (gProvider == nullptr || gProvider->create == nullptr) return -1;
  return gProvider->create(gProvider->context, out, type, params, flags);
}

int32_t IOSetInfo(void* handle, uint32_t a, uint32_t b, const void* data) {
  if (gProvider == nullptr || gProvider->setInfo == nullptr) return -1;
  return gProvider->setInfo(gProvider->context, handle, a, b, data);
}

int32_t IOFillDPathName(HostStream* stream, HostPathRecord* record) {
  if (record == nullptr) return -3;
  record->reserved = 0;
  record->path = nullptr;
  if (gProvider == nullptr || gProvider->streamPath == nullptr) return -3;
  uint16_t* path = nullptr;
  if (gProvider->streamPath(gProvider->context, stream, &path) != 0 || path == nullptr) return -3;
  record->path = path;
  return 0;
}

uint16_t UTGetFileAccess(uint32_t operation, const PasswordRequest* request, uint16_t* answer,
                         uint32_t size, uint64_t hostContext) {
  // Without a host nobody can answer: the request is refused, not cancelled.
  if (gProvider == nullptr || gProvider->fileAccess == nullptr) return 1;
  return gProvider->fileAccess(gProvider->context, operation, request, answer, size, hostContext);
}

uint32_t UTGetGlobalOption(uint32_t option, void* value, uint32_t* size) {
  if (gProvider == nullptr || gProvider->globalOption == nullptr || value == nullptr ||
      size == nullptr)
    return 0;
  if (gProvider->globalOption(gProvider->context, option, value, size) != 0) return 0;
  uint32_t v = 0;
  const auto* bytes = static_cast<const uint8_t*>(value);
  for (uint32_t i = 0; i < *size && i < 4; ++i) v |= uint32_t{bytes[i]} << (8 * i);
  return v;
}

int32_t UTIsLeadByte(uint32_t charset, uint8_t byte) {
  switch (KESTUT_CODEPAGE_OF_CHARSET(charset)) {
    case 932:  // Shift JIS
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:  // GBK
    case 949:  // Unified Hangul Code
    case 950:  // Big5
      return byte >= 0x81 && byte <= 0xFE;
    default: return 0;
  }
}

void UTwsstrcpy(uint16_t* dest, const char* src) {
  size_t i = 0;
  for (; src[i] != 0; ++i) dest[i] = static_cast<uint8_t>(src[i]);
  dest[i] = 0;
}

void UTswstrcpy(char* dest, const uint16_t* src) {
  size_t i = 0;
  for (; src[i] != 0; ++i) dest[i] = src[i] <= 0xFF ? static_cast<char>(src[i]) : '?';
  dest[i] = 0;
}

int16_t UTwsstrcmp(const uint16_t* a, const char* b) {
  for (size_t i = 0;; ++i) {
    uint16_t x = a[i];
    uint16_t y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

}  // extern "C"
