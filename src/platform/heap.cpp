#include "platform/heap.h"

#include <atomic>
#include <cstdlib>

namespace {

// The failure hook of the in-process tests (see heap.h).  Allocations are
// counted only while a failure is armed, so that the filter, which may run
// on several threads for several instances, writes no shared state.
uint64_t gAllocations = 0;
uint64_t gFailAt = 0;
std::atomic<uint64_t> gFailures{0};

}  // namespace

void* PlatformAlloc(void* old, uint64_t bytes) {
  if ((gFailAt != 0 && ++gAllocations == gFailAt) || bytes >= (uint64_t{1} << 32)) {
    std::free(old);
    ++gFailures;
    return nullptr;
  }
  size_t n = bytes == 0 ? 1 : static_cast<size_t>(bytes);
  void* p = old == nullptr ? std::calloc(1, n) : std::realloc(old, n);
  if (p == nullptr) {
    if (old != nullptr) std::free(old);
    ++gFailures;
  }
  return p;
}

uint64_t PlatformAllocationFailures() { return gFailures.load(std::memory_order_relaxed); }

void PlatformFree(void* block) { std::free(block); }

void PlatformFailAllocation(uint64_t n) {
  gAllocations = 0;
  gFailAt = n;
}

uint64_t PlatformAllocationCount() { return gAllocations; }
