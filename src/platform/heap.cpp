#include "platform/heap.h"

#include <cstdlib>

namespace {

// The failure hook of the in-process tests (see heap.h).
uint64_t gAllocations = 0;
uint64_t gFailAt = 0;

}  // namespace

void* PlatformAlloc(void* old, uint64_t bytes) {
  ++gAllocations;
  if ((gFailAt != 0 && gAllocations == gFailAt) || bytes >= (uint64_t{1} << 32)) {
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

void PlatformFailAllocation(uint64_t n) {
  gAllocations = 0;
  gFailAt = n;
}

uint64_t PlatformAllocationCount() { return gAllocations; }
