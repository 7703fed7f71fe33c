#include "platform/heap.h"

#include <cstdlib>

void* PlatformAlloc(void* old, uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 32)) {
    std::free(old);
    return nullptr;
  }
  size_t n = bytes == 0 ? 1 : static_cast<size_t>(bytes);
  if (old == nullptr) return std::calloc(1, n);
  void* grown = std::realloc(old, n);
  if (grown == nullptr) std::free(old);
  return grown;
}

void PlatformFree(void* block) { std::free(block); }
