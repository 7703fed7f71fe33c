// Blocks ([MS-PST] 2.2.2.8): reading one block by BID, inflating the
// compressed blocks of the 4 KiB variant, decoding, and data trees.
//
// XBLOCK / XXBLOCK at the block's IB (never encoded):
//   0  btype u8 (0x01)   1  cLevel u8 (2 = XXBLOCK, else XBLOCK)   2  cEnt u16
//   4  lcbTotal u32 (skipped)   8  rgbid: cEnt BIDs of the variant's width
// The BLOCKTRAILER is never read.
#include <cstring>

#include "hostcall/host_calls.h"
#include "ndb/ndb.h"
#include "ndb/ndb_crypt.h"
#include "ndb/ndb_internal.h"
#include "platform/heap.h"

namespace {

constexpr uint32_t kDeriveFlags = 9;
// A BBT entry records sizes in 16 bits: an inflated block larger than this
// cannot be one the store describes (and is not allocated).
constexpr uint32_t kMaxInflatedBlock = 0xFFFF;
// A BID list never reaches this many entries.
constexpr uint32_t kBidListLimit = 0x1FFFFFFF;

void EmptyBuffer(BlockBuffer* buffer) {
  PlatformFree(buffer->data);
  buffer->data = nullptr;
  buffer->length = 0;
  buffer->capacity = 0;
}

// Room for `size` bytes; on failure the buffer is empty.
int GrowBuffer(BlockBuffer* buffer, uint32_t size) {
  if (size <= buffer->capacity && (buffer->data != nullptr || size == 0)) return 1;
  void* p = PlatformAlloc(buffer->data, size);
  if (p == nullptr) {
    buffer->data = nullptr;  // released by PlatformAlloc
    buffer->length = 0;
    buffer->capacity = 0;
    return 0;
  }
  buffer->data = static_cast<uint8_t*>(p);
  buffer->capacity = size;
  return 1;
}

void Decode(uint8_t* data, uint32_t length, uint64_t requestedBid, const NdbState* ndb) {
  if (ndb->cryptMethod == 1)
    DecodePermutative(data, length);
  else if (ndb->cryptMethod == 2)
    DecodeCyclic(data, length, static_cast<uint32_t>(requestedBid));
}

int ExpandAt(HostStream* stream, const BlockEntry* entry, BidList* list, int depth,
             ReadBudget* budget, NdbState* ndb);

// Reads `count` BIDs from `source` and expands each child (looked up and
// read on the store stream).
int ExpandChildren(HostStream* stream, HostStream* source, uint32_t count, BidList* list, int depth,
                   ReadBudget* budget, NdbState* ndb) {
  uint64_t batch[kChildBatch];
  while (count > 0) {
    const uint32_t n = count > kChildBatch ? kChildBatch : count;
    if (!budget->Take(n)) return 0;
    for (uint32_t i = 0; i < n; ++i)
      if (!ReadIdChecked(source, ndb, &batch[i])) return 0;
    count -= n;
    const uint64_t resume = count > 0 ? StreamTell(source) : 0;
    for (uint32_t i = 0; i < n; ++i) {
      BlockEntry child{};
      if (!LookupBlock(stream, batch[i], &child, ndb)) return 0;
      if (!ExpandAt(stream, &child, list, depth + 1, budget, ndb)) return 0;
    }
    if (count > 0 && StreamSeek(source, HOST_SEEK_SET, resume) != 0) return 0;
  }
  return 1;
}

// Appends `cEnt` BIDs read from `source` to the list.
int AppendBids(HostStream* source, uint32_t cEnt, BidList* list, ReadBudget* budget,
               NdbState* ndb) {
  if (!budget->Take(cEnt)) return 0;
  if (cEnt > 0xFFFFFFFFu - list->count || cEnt > 0xFFFFFFFFu - list->capacity) return 0;
  if (list->count + cEnt >= list->capacity) {
    const uint32_t capacity = list->capacity + cEnt;
    if (capacity >= kBidListLimit) return 0;
    void* p = PlatformAlloc(list->items, uint64_t{capacity} * sizeof(uint64_t));
    if (p == nullptr) {
      list->items = nullptr;  // released by PlatformAlloc
      list->count = 0;
      list->capacity = 0;
      return 0;
    }
    list->items = static_cast<uint64_t*>(p);
    list->capacity = capacity;
  }
  for (uint32_t i = 0; i < cEnt; ++i) {
    uint64_t bid = 0;
    if (!ReadIdChecked(source, ndb, &bid)) return 0;
    list->items[list->count++] = bid;
  }
  return 1;
}

int ExpandFrom(HostStream* stream, HostStream* source, BidList* list, int depth, ReadBudget* budget,
               NdbState* ndb) {
  uint8_t head[4];
  if (StreamRead(source, head, 4) != 4 || head[0] != 0x01) return 0;
  const uint8_t level = head[1];
  const uint32_t cEnt = LoadLe16(head + 2);
  if (StreamSeek(source, HOST_SEEK_CUR, 4) != 0) return 0;  // lcbTotal
  if (level != 2) return AppendBids(source, cEnt, list, budget, ndb);
  if (depth >= kMaxDataTreeDepth) return 0;  // an XXBLOCK below the root
  return ExpandChildren(stream, source, cEnt, list, depth, budget, ndb);
}

int ExpandAt(HostStream* stream, const BlockEntry* entry, BidList* list, int depth,
             ReadBudget* budget, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  if (entry->cb != entry->cbInflated) {
    InflatedSource source{};
    if (!OpenInflatedSource(stream, entry, &source)) return 0;
    const int ok = ExpandFrom(stream, source.inflated, list, depth, budget, ndb);
    CloseInflatedSource(&source);
    return ok;
  }
  if (StreamSeek(stream, HOST_SEEK_SET, entry->ib) != 0) return 0;
  return ExpandFrom(stream, stream, list, depth, budget, ndb);
}

// The size of the store file, or 2^40 when it cannot be told.
uint64_t StoreSize(HostStream* stream) {
  uint64_t size = ~uint64_t{0};
  if (StreamSeek(stream, HOST_SEEK_END, 0) == 0) size = StreamTell(stream);
  return size == ~uint64_t{0} ? uint64_t{1} << 40 : size;
}

}  // namespace

int OpenInflatedSource(HostStream* stream, const BlockEntry* entry, InflatedSource* out) {
  out->window = nullptr;
  out->inflated = nullptr;
  if (stream->create == nullptr || entry->ib > ~uint64_t{0} - entry->cb) return 0;
  HostWindowParams window{stream, entry->ib, entry->ib + entry->cb};
  if (stream->create(&out->window, HOST_CREATE_WINDOW, &window, kDeriveFlags) != 0 ||
      out->window == nullptr) {
    out->window = nullptr;
    return 0;
  }
  HostInflateParams inflate{out->window, 0, 1, {0, 0, 0}};
  if (stream->create(&out->inflated, HOST_CREATE_INFLATE, &inflate, kDeriveFlags) != 0 ||
      out->inflated == nullptr) {
    out->inflated = nullptr;
    CloseInflatedSource(out);
    return 0;
  }
  return 1;
}

void CloseInflatedSource(InflatedSource* source) {
  if (source->inflated != nullptr && source->inflated->close != nullptr)
    source->inflated->close(source->inflated);
  if (source->window != nullptr && source->window->close != nullptr)
    source->window->close(source->window);
  source->inflated = nullptr;
  source->window = nullptr;
}

// Succeeds when exactly the inflated size (seek to end + tell on the
// inflating stream) was delivered; sizes above 0xFFFF fail unread.
int InflateBlock(HostStream* stream, const BlockEntry* entry, BlockBuffer* buffer) {
  InflatedSource source{};
  if (!OpenInflatedSource(stream, entry, &source)) return 0;
  int ok = 0;
  HostStream* in = source.inflated;
  if (StreamSeek(in, HOST_SEEK_END, 0) == 0) {
    const uint64_t told = StreamTell(in);
    const uint32_t size = static_cast<uint32_t>(told);
    if (told != ~uint64_t{0} && size <= kMaxInflatedBlock &&
        StreamSeek(in, HOST_SEEK_SET, 0) == 0 && GrowBuffer(buffer, size)) {
      buffer->length = size == 0 ? 0 : StreamRead(in, buffer->data, buffer->capacity);
      ok = buffer->length == size;
    }
  }
  CloseInflatedSource(&source);
  return ok;
}

int ReadBlock(HostStream* stream, uint64_t bid, BlockBuffer* buffer, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  BlockEntry entry{};
  if (!LookupBlock(stream, bid, &entry, ndb)) return 0;
  if (ndb->variant.compressedBlocks && entry.cb != entry.cbInflated) {
    if (!InflateBlock(stream, &entry, buffer)) {
      EmptyBuffer(buffer);
      return 0;
    }
  } else {
    if (!GrowBuffer(buffer, entry.cb) || StreamSeek(stream, HOST_SEEK_SET, entry.ib) != 0) {
      EmptyBuffer(buffer);
      return 0;
    }
    const uint32_t got = entry.cb == 0 ? 0 : StreamRead(stream, buffer->data, entry.cb);
    if (got != entry.cb) {
      EmptyBuffer(buffer);
      return 0;
    }
    buffer->length = got;
  }
  Decode(buffer->data, buffer->length, bid, ndb);
  return 1;
}

int GetDataBlockList(HostStream* stream, uint64_t bid, BidList* list, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  if ((bid & 0x2) == 0) {
    if (list->capacity == 0 || list->items == nullptr) {
      void* p = PlatformAlloc(list->items, sizeof(uint64_t));
      if (p == nullptr) {
        list->items = nullptr;
        list->count = 0;
        list->capacity = 0;
        return 0;
      }
      list->items = static_cast<uint64_t*>(p);
      list->capacity = 1;
    }
    list->items[0] = bid;
    list->count = 1;
    return 1;
  }
  BlockEntry entry{};
  if (!LookupBlock(stream, bid, &entry, ndb)) return 0;
  return ExpandDataTree(stream, &entry, list, ndb);
}

ReadBudget DataTreeBudget(HostStream* stream) { return ReadBudget{StoreSize(stream) / 32 + 4096}; }

ReadBudget SubnodeBudget(HostStream* stream, const NdbState* ndb) {
  const uint64_t compressed = ndb->variant.compressedBlocks ? uint64_t{1} << 20 : 0;
  return ReadBudget{StoreSize(stream) / 8 + 4096 + compressed};
}

int ExpandDataTree(HostStream* stream, const BlockEntry* entry, BidList* list, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  ReadBudget budget = DataTreeBudget(stream);
  return ExpandAt(stream, entry, list, 0, &budget, ndb);
}

void ReleaseBlockBuffer(BlockBuffer* buffer) {
  if (buffer == nullptr) return;
  EmptyBuffer(buffer);
}

void ReleaseBidList(BidList* list) {
  if (list == nullptr) return;
  PlatformFree(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
}
