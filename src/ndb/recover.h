// What a store still holds outside its B-trees, found by reading the file
// from end to end: every block with an intact trailer, signature and CRC
// whose BID the block B-tree lacks, and every entry of a normal message or
// folder in the node B-tree leaf pages with an intact page trailer (live
// ones included: the caller compares them with the live tree).
//
// BLOCKTRAILER at the end of a block's allocation ([MS-PST] 2.2.2.8.1):
//   ANSI (12 bytes)     cb u16 @0, wSig u16 @2, bid u32 @4, dwCRC u32 @8
//   Unicode (16 bytes)  cb u16 @0, wSig u16 @2, dwCRC u32 @4, bid u64 @8
//   4 KiB (24 bytes)    as Unicode, then u16 @16, cbInflated u16 @18, 4 zero bytes
// The allocation is cb + trailer rounded up to 64 bytes (512 in the 4 KiB
// variant) and starts at a multiple of it; wSig is ((x >> 16) ^ x) & 0xFFFF
// of x = ib ^ bid, dwCRC the store CRC of the cb stored bytes.
//
// PAGETRAILER at the end of a page ([MS-PST] 2.2.2.7.1):
//   ANSI (at 500)     ptype u8, ptypeRepeat u8, wSig u16, bid u32, dwCRC u32
//   Unicode (at 496)  ptype u8, ptypeRepeat u8, wSig u16, dwCRC u32, bid u64
//   4 KiB (at 4072)   as Unicode, then 8 bytes
// dwCRC covers every byte before the trailer; ptype 0x81 is an NBT page.
//
// The allocation maps are not asked which space is free: in the sample
// stores they mark space in use that no B-tree reaches (a message's old
// property block and the NBT page that names it, among others), so they
// would hide items; the live block B-tree says which blocks are no longer
// the store's instead.
//
// Nothing here is guessed: a block whose CRC fails is not kept, and a BID met
// twice at different places with intact trailers is dropped as ambiguous.
#pragma once

#include <cstdint>

#include "ndb/ndb_types.h"

struct HostStream;

struct RecoveredBlock {
  uint64_t bid;  // bit 0 clear, as the BBT keys it
  uint64_t ib;
  uint16_t cb;
  uint16_t cbInflated;
  uint32_t reserved;
};
static_assert(sizeof(RecoveredBlock) == 24);

struct RecoveredNode {
  NodeEntry entry;
  uint64_t pageBid;  // the page it came from; a higher BID is a later page
};

// Blocks sorted by BID, one per BID; nodes sorted by NID, each version of a
// node once (the latest page's entry of it first).
struct RecoveryIndex {
  RecoveredBlock* blocks;
  uint32_t blockCount;
  uint32_t blockCapacity;
  RecoveredNode* nodes;
  uint32_t nodeCount;
  uint32_t nodeCapacity;
  uint64_t bytesScanned;
};

// Reads the whole store stream once and fills the index.  0 on a failed
// allocation or an abort; what was gathered until then stays usable.
[[nodiscard]] int NdbScanForRecovery(HostStream* stream, RecoveryIndex* index, NdbState* ndb);
void NdbReleaseRecovery(RecoveryIndex* index);
const RecoveredBlock* NdbFindRecoveredBlock(const RecoveryIndex* index, uint64_t bid);
// The latest page's entry of the node.
const RecoveredNode* NdbFindRecoveredNode(const RecoveryIndex* index, uint32_t nid);

// Every entry of the live node B-tree, sorted by NID, into a heap array the
// caller releases.  Pages below a page must have a lower level, and no more
// pages are read than the file holds; 0 on a failed allocation or an abort.
[[nodiscard]] int NdbCollectNodes(HostStream* stream, NodeEntry** nodes, uint32_t* count,
                                  NdbState* ndb);
// Every BID of the live block B-tree (bit 0 clear), sorted, likewise.
[[nodiscard]] int NdbCollectBlockIds(HostStream* stream, uint64_t** bids, uint32_t* count,
                                     NdbState* ndb);
