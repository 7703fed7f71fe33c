// Subnode trees ([MS-PST] 2.2.2.8.3.3), read at their IB as stored: never
// decoded, the BLOCKTRAILER not read.  The 4 KiB variant may store a subnode
// block zlib-compressed like any other block (the real 4 KiB sample has
// one); such a block is read from its inflated bytes.
//
//   0  btype u8 (0x02)   1  cLevel u8 (1 = SIBLOCK, 0 = SLBLOCK)   2  cEnt u16
//   4  padding u32 (Unicode and 4 KiB only)
//   then cEnt entries of identifiers of the variant's width:
//   SLENTRY  nid (low 32 bits used), bidData, bidSub      SIENTRY  nid, bid
#include <cstring>

#include "hostcall/host_calls.h"
#include "ndb/ndb.h"
#include "ndb/ndb_internal.h"
#include "platform/heap.h"

namespace {

struct SubnodeHeader {
  uint8_t cLevel;
  uint32_t cEnt;
};

// Where the entries of one subnode block are read: the store stream at the
// block's IB or, for a block stored compressed (4 KiB variant), a stream of
// its inflated bytes.
struct SubnodeSource {
  HostStream* in;
  InflatedSource inflated;
  ~SubnodeSource() { CloseInflatedSource(&inflated); }
};

// A zlib stream header (RFC 1950: deflate, check bits): what a compressed
// block starts with where an uncompressed one has btype 0x02.
bool LooksDeflated(const uint8_t* head) {
  return (head[0] & 0x0F) == 8 && ((head[0] << 8) | head[1]) % 31 == 0;
}

// Reads the header after btype and cLevel: cEnt, then the padding of the
// 64-bit variants.
int ReadHeaderRest(HostStream* in, const uint8_t* head, SubnodeHeader* out, const NdbState* ndb) {
  if (head[0] != 0x02) return 0;
  if (ndb->variant.wideIds && StreamSeek(in, HOST_SEEK_CUR, 4) != 0) return 0;
  out->cLevel = head[1];
  out->cEnt = LoadLe16(head + 2);
  return 1;
}

// Opens the subnode block at `ib` and reads its header; fails unless btype
// is 0x02.  `entry` (when known) tells whether the block is stored
// compressed; a block reached only by its IB is taken as compressed in the
// 4 KiB variant when it starts with a zlib header instead of btype 0x02
// (its stored size is then at most 0xFFFF bytes).
int OpenSubnodeBlock(HostStream* stream, uint64_t ib, const BlockEntry* entry, SubnodeSource* src,
                     SubnodeHeader* out, const NdbState* ndb) {
  src->in = stream;
  BlockEntry packed{};
  uint8_t head[4];
  if (entry != nullptr && entry->cb != entry->cbInflated) {
    packed = *entry;
  } else {
    if (StreamSeek(stream, HOST_SEEK_SET, ib) != 0) return 0;
    if (StreamRead(stream, head, 4) != 4) return 0;
    if (head[0] == 0x02 || !ndb->variant.compressedBlocks || !LooksDeflated(head))
      return ReadHeaderRest(stream, head, out, ndb);
    packed = BlockEntry{0, ib, 0xFFFF, 0};
  }
  if (!OpenInflatedSource(stream, &packed, &src->inflated)) return 0;
  src->in = src->inflated.inflated;
  if (StreamRead(src->in, head, 4) != 4) return 0;
  return ReadHeaderRest(src->in, head, out, ndb);
}

// Reads `ids` identifiers of one entry in a single read.
int ReadEntryIds(HostStream* stream, uint64_t* out, uint32_t ids, const NdbState* ndb) {
  uint8_t raw[24];
  const uint32_t width = IdWidth(ndb);
  const uint32_t bytes = width * ids;
  if (StreamRead(stream, raw, bytes) != bytes) return 0;
  for (uint32_t i = 0; i < ids; ++i) out[i] = LoadId(raw + i * width, width == 8);
  return 1;
}

int LoadAt(HostStream* stream, uint64_t ib, const BlockEntry* entry, SubnodeList* list, int depth,
           ReadBudget* budget, NdbState* ndb);

// Loads the children of an SIBLOCK read from `in` in batches, restoring the
// position between batches (the nested loads move the store stream).
int LoadChildren(HostStream* stream, HostStream* in, uint32_t count, SubnodeList* list, int depth,
                 ReadBudget* budget, NdbState* ndb) {
  uint64_t batch[kChildBatch];
  while (count > 0) {
    const uint32_t n = count > kChildBatch ? kChildBatch : count;
    if (!budget->Take(n)) return 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t e[2];
      if (!ReadEntryIds(in, e, 2, ndb)) return 0;
      batch[i] = e[1];
    }
    count -= n;
    const uint64_t resume = count > 0 ? StreamTell(in) : 0;
    for (uint32_t i = 0; i < n; ++i) {
      BlockEntry child{};
      if (!LookupBlock(stream, batch[i], &child, ndb)) return 0;
      if (!LoadAt(stream, child.ib, &child, list, depth + 1, budget, ndb)) return 0;
    }
    if (count > 0 && StreamSeek(in, HOST_SEEK_SET, resume) != 0) return 0;
  }
  return 1;
}

// Room for `more` entries; the byte size must fit 32 bits.
int GrowList(SubnodeList* list, uint32_t more) {
  if (more > 0xFFFFFFFFu - list->count || more > 0xFFFFFFFFu - list->capacity) return 0;
  if (list->count + more < list->capacity) return 1;
  const uint32_t capacity = list->capacity + more;
  const uint64_t bytes = uint64_t{capacity} * sizeof(SubnodeEntry);
  if (bytes > 0xFFFFFFFFu) return 0;
  void* p = PlatformAlloc(list->items, bytes);
  if (p == nullptr) {
    list->items = nullptr;  // released by PlatformAlloc
    list->count = 0;
    list->capacity = 0;
    return 0;
  }
  list->items = static_cast<SubnodeEntry*>(p);
  list->capacity = capacity;
  return 1;
}

int LoadAt(HostStream* stream, uint64_t ib, const BlockEntry* entry, SubnodeList* list, int depth,
           ReadBudget* budget, NdbState* ndb) {
  if (ndb->host->aborted || depth > kMaxSubnodeDepth) return 0;
  SubnodeSource src{stream, {nullptr, nullptr}};
  SubnodeHeader h{};
  if (!OpenSubnodeBlock(stream, ib, entry, &src, &h, ndb)) return 0;
  if (h.cLevel == 1) return LoadChildren(stream, src.in, h.cEnt, list, depth, budget, ndb);
  if (h.cEnt == 0) return 1;
  if (!budget->Take(h.cEnt)) return 0;
  if (!GrowList(list, h.cEnt)) return 0;
  for (uint32_t i = 0; i < h.cEnt; ++i) {
    uint64_t e[3];
    if (!ReadEntryIds(src.in, e, 3, ndb)) return 0;
    list->items[list->count++] = SubnodeEntry{static_cast<uint32_t>(e[0]), e[1], e[2]};
  }
  return 1;
}

// Scans an SLBLOCK for the NID (low 32 bits compared).
int ScanLeaf(HostStream* in, const SubnodeHeader& h, uint32_t nid, SubnodeEntry* out,
             const NdbState* ndb) {
  if (h.cLevel != 0) return 0;
  for (uint32_t i = 0; i < h.cEnt; ++i) {
    uint64_t e[3];
    if (!ReadEntryIds(in, e, 3, ndb)) return 0;
    *out = SubnodeEntry{static_cast<uint32_t>(e[0]), e[1], e[2]};
    if (out->nid == nid) return 1;
  }
  return 0;
}

}  // namespace

int LoadSubnodeList(HostStream* stream, uint64_t ib, SubnodeList* list, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  ReadBudget budget = SubnodeBudget(stream, ndb);
  return LoadAt(stream, ib, nullptr, list, 0, &budget, ndb);
}

// Follows at most one SIBLOCK level: the child with the largest nid not
// above the NID (entry 0 when all are above), which must be an SLBLOCK.
int FindSubnode(HostStream* stream, uint64_t ib, uint32_t nid, SubnodeEntry* out, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  SubnodeSource root{stream, {nullptr, nullptr}};
  SubnodeHeader h{};
  if (!OpenSubnodeBlock(stream, ib, nullptr, &root, &h, ndb)) return 0;
  if (h.cLevel != 1) return ScanLeaf(root.in, h, nid, out, ndb);
  if (h.cEnt == 0) return 0;
  uint64_t e[2];
  if (!ReadEntryIds(root.in, e, 2, ndb)) return 0;
  uint64_t chosen = e[1];
  for (uint32_t i = 1; i < h.cEnt; ++i) {
    if (!ReadEntryIds(root.in, e, 2, ndb)) return 0;
    const uint32_t entryNid = static_cast<uint32_t>(e[0]);
    if (entryNid > nid) break;
    chosen = e[1];
    if (entryNid == nid) break;
  }
  BlockEntry child{};
  if (!LookupBlock(stream, chosen, &child, ndb)) return 0;
  SubnodeSource leaf{stream, {nullptr, nullptr}};
  if (!OpenSubnodeBlock(stream, child.ib, &child, &leaf, &h, ndb)) return 0;
  return ScanLeaf(leaf.in, h, nid, out, ndb);
}

void ReleaseSubnodeList(SubnodeList* list) {
  if (list == nullptr) return;
  PlatformFree(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
}
