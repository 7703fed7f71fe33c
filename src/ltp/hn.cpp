// Heap-on-node ([MS-PST] 2.3.1): loading heap blocks, the per-context block
// cache, allocation ranges and the auxiliary heap of the 4 KiB variant.
//
// First block of a heap, HNHDR (12 bytes):
//   0  u16 ibHnpm       offset of the page map
//   2  u8  bSig         0xEC (never tested)
//   3  u8  bClientSig   0xBC PC, 0x7C TC, 0xA5 auxiliary heap
//   4  u32 hidUserRoot
//   8  u32 rgbFillLevel (not read)
// Other blocks, HNPAGEHDR / HNBITMAPHDR: only the u16 ibHnpm at 0 is read.
// HNPAGEMAP at ibHnpm: u16 cAlloc, u16 cFree, then cAlloc + 1 u16 offsets
// (rgibAlloc); allocation i (1-based) is bytes [rgibAlloc[i-1], rgibAlloc[i]).
#include <cstring>

#include "ltp/ltp.h"
#include "ltp/ltp_bytes.h"
#include "ndb/ndb.h"
#include "platform/heap.h"

using ltp::Get16;
using ltp::Get32;

void HnReleaseBlock(HeapBlock* block) {
  PlatformFree(block->data.data);
  *block = HeapBlock{};
}

void HnReleaseCache(HeapCache* cache) {
  for (uint32_t i = 0; i < cache->count; ++i) HnReleaseBlock(&cache->items[i]);
  PlatformFree(cache->items);
  *cache = HeapCache{};
}

int HnLoadBlock(HostStream* stream, uint64_t bid, int firstBlock, HeapBlock* block, NdbState* ndb) {
  if (!ReadBlock(stream, bid, &block->data, ndb)) {
    HnReleaseBlock(block);
    return 0;
  }
  const uint8_t* d = block->data.data;
  const uint32_t length = block->data.length;
  if (firstBlock && length > 8) {
    block->ibHnpm = Get16(d);
    block->bSig = d[2];
    block->bClientSig = d[3];
    block->hidUserRoot = Get32(d + 4);
  } else if (length > 2) {
    block->ibHnpm = Get16(d);
    block->bSig = 0;
    block->bClientSig = 0;
    block->hidUserRoot = 0;
  }
  // The page map header and all cAlloc + 1 offsets must lie in the block.
  const uint32_t ib = block->ibHnpm;
  if (!(ib + 4u < length)) {
    HnReleaseBlock(block);
    return 0;
  }
  block->cAlloc = Get16(d + ib);
  block->cFree = Get16(d + ib + 2);
  if (ib + 2u * (block->cAlloc + 3u) > length) {
    HnReleaseBlock(block);
    return 0;
  }
  block->pageMap = d + ib + 4;
  block->bid = bid;
  return 1;
}

int HnFindBlock(HostStream* stream, const BidList* blocks, HeapCache* cache, uint16_t blockIndex,
                HeapBlock** out, NdbState* ndb) {
  if (blockIndex >= blocks->count) return 0;
  const uint64_t bid = blocks->items[blockIndex];
  // Newest first: rows are read in order and their texts sit mostly in the
  // block loaded last.  A BID is cached at most once, so the order of the
  // search does not change what is found.
  for (uint32_t i = cache->count; i-- > 0;) {
    if (cache->items[i].bid == bid) {
      *out = &cache->items[i];
      return 1;
    }
  }
  // Blocks are only ever looked at between one lookup and the next, so the
  // oldest may go; it is read again should a later HID name it.
  while (cache->byteLimit != 0 && cache->count != 0 && cache->bytes >= cache->byteLimit) {
    cache->bytes -= cache->items[0].data.capacity;
    HnReleaseBlock(&cache->items[0]);
    std::memmove(cache->items, cache->items + 1, (cache->count - 1) * sizeof(HeapBlock));
    --cache->count;
  }
  if (cache->count == cache->capacity) {
    // Grow by one slot.  A fresh array is taken so that a failure leaves the
    // cached blocks, which record arrays and readers may point into, intact
    // until the context closes.
    const uint32_t capacity = cache->capacity + 1;
    auto* grown =
        static_cast<HeapBlock*>(PlatformAlloc(nullptr, uint64_t{capacity} * sizeof(HeapBlock)));
    if (grown == nullptr) return 0;
    if (cache->count != 0) std::memcpy(grown, cache->items, cache->count * sizeof(HeapBlock));
    PlatformFree(cache->items);
    cache->items = grown;
    cache->capacity = capacity;
  }
  HeapBlock* slot = &cache->items[cache->count];
  *slot = HeapBlock{};  // a slot left by a failed load holds no data
  if (!HnLoadBlock(stream, bid, 0, slot, ndb)) return 0;
  ++cache->count;
  cache->bytes += slot->data.capacity;
  *out = slot;
  return 1;
}

AllocRange HnGetAlloc(const HeapBlock* block, uint32_t hidIndex) {
  AllocRange r{0, 0};
  if (block->pageMap == nullptr) return r;
  const uint32_t cAlloc = block->cAlloc;
  if (hidIndex - 1u <= cAlloc) r.start = Get16(block->pageMap + 2 * (hidIndex - 1u));
  if (hidIndex <= cAlloc) r.end = Get16(block->pageMap + 2 * hidIndex);
  return r;
}

bool HnAllocUsable(const HeapBlock* block, uint32_t hidIndex, AllocRange* out) {
  if (hidIndex == 0) return false;
  AllocRange r = HnGetAlloc(block, hidIndex);
  if (r.start == 0 || r.end == 0 || r.start > r.end || r.end > block->data.length) return false;
  *out = r;
  return true;
}

bool HnAllocUsableStrict(const HeapBlock* block, uint32_t hidIndex, AllocRange* out) {
  AllocRange r;
  if (!HnAllocUsable(block, hidIndex, &r)) return false;
  if (r.start >= block->data.length || r.end >= block->data.length) return false;
  *out = r;
  return true;
}

int HnOpenAuxHeap(HostStream* stream, uint64_t bidData, PropContext* heap, NdbState* ndb) {
  *heap = PropContext{};
  if (GetDataBlockList(stream, bidData, &heap->blocks, ndb) && heap->blocks.count != 0 &&
      HnLoadBlock(stream, heap->blocks.items[0], 1, &heap->firstBlock, ndb) &&
      heap->firstBlock.bClientSig == 0xA5) {
    return 1;
  }
  PcClose(heap, ndb);
  return 0;
}
