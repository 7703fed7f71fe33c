// The process heap as the filter uses it: one helper that either allocates
// zero-filled memory (old == nullptr) or reallocates, and a release.
#pragma once

#include <cstdint>

// A new zero-filled block of `bytes`, or `old` grown/shrunk to `bytes`
// (contents kept, any new tail not cleared).  On failure returns nullptr;
// when reallocation fails the old block is released.  Sizes of 2^32 bytes
// or more are refused.
[[nodiscard]] void* PlatformAlloc(void* old, uint64_t bytes);

// Allocations refused or failed so far, in the whole process: a caller that
// must know whether anything it did met a full heap compares two readings
// (another thread's failure may show too, which errs on the side of failure).
uint64_t PlatformAllocationFailures();

// Releases a block from PlatformAlloc (or from the host's malloc); null is fine.
void PlatformFree(void* block);

// Test hook of the in-process tests (the static library only; the shared
// library exports none of this): counting from this call, allocation
// number n fails as a full heap would (n = 1: the next one); 0 fails none.
void PlatformFailAllocation(uint64_t n);
// Allocations (and reallocations) made since the last PlatformFailAllocation
// that armed a failure (none are counted while none is armed).
uint64_t PlatformAllocationCount();

// Appends `item` to a heap array of `*count` items in `*capacity`, doubling
// the capacity (from `first`) when it is full.  false when the array cannot
// grow (it is then released and emptied) or would pass 2^28 items.
template <typename T>
[[nodiscard]] bool PlatformAppend(T** items, uint32_t* count, uint32_t* capacity, const T& item,
                                  uint32_t first = 256) {
  if (*count == *capacity) {
    if (*capacity >= (1u << 28)) return false;
    const uint32_t grown = *capacity == 0 ? first : *capacity * 2;
    void* p = PlatformAlloc(*items, uint64_t{grown} * sizeof(T));
    if (p == nullptr) {
      *items = nullptr;
      *count = *capacity = 0;
      return false;
    }
    *items = static_cast<T*>(p);
    *capacity = grown;
  }
  (*items)[(*count)++] = item;
  return true;
}
