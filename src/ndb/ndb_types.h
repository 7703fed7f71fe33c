// Records of the node database: lookup results, B-tree pages, the leaf path,
// block buffers and lists.  All identifiers (NID, BID, IB) are held in 64-bit
// integers whatever the variant; ANSI values are zero-extended.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostStream;

constexpr uint32_t kMaxEntryArea = 4056;  // largest B-tree page entry area (4 KiB pages)
constexpr int kLeafPathLevels = 16;

// Result of an NBT lookup (NBTENTRY).
struct NodeEntry {
  uint32_t nid;
  uint64_t bidData;
  uint64_t bidSub;
  uint32_t nidParent;
};
static_assert(sizeof(NodeEntry) == 32);

// Result of a BBT lookup (BBTENTRY).  cbInflated equals cb except in the
// 4 KiB variant, where a block is stored compressed exactly when they differ.
struct BlockEntry {
  uint64_t bid;
  uint64_t ib;
  uint16_t cb;
  uint16_t cbInflated;
};

// One B-tree page as read: its entry area and metadata.
struct BTreePage {
  uint8_t entries[kMaxEntryArea];
  uint16_t cEnt;
  uint16_t cEntMax;
  uint8_t cbEnt;
  uint8_t cLevel;
};

// One level of the NBT path of the store walk (index 0 = leaf level).
// Plain fixed-width fields: it is part of the position record.
struct LeafPathLevel {
  uint64_t pageIb;
  uint64_t upperKey;  // all ones for the root
  uint16_t index;     // current entry in this page
  uint16_t cEnt;
  uint16_t cbEnt;
  uint16_t reserved;
};
static_assert(sizeof(LeafPathLevel) == 24);
static_assert(offsetof(LeafPathLevel, index) == 16);

// Caller-owned buffer filled by ReadBlock; grown, never shrunk.
struct BlockBuffer {
  uint8_t* data;
  uint32_t length;
  uint32_t capacity;
};

// Ordered data-block BIDs of a node.
struct BidList {
  uint64_t* items;
  uint32_t count;
  uint32_t capacity;
};

struct SubnodeEntry {
  uint32_t nid;
  uint64_t bidData;
  uint64_t bidSub;
};

struct SubnodeList {
  SubnodeEntry* items;
  uint32_t count;
  uint32_t capacity;
};

// Reads one identifier of the variant's width at the stream's position.
using ReadIdFn = uint64_t (*)(HostStream* stream);

// What the store's variant (ANSI, Unicode, Unicode with 4 KiB pages) changes
// in how the layers read it.  Set once from the header by NdbReadHeader and
// only read afterwards; a layer asks for the property it needs, never for the
// variant by number.
struct StoreVariant {
  ReadIdFn readId;           // reads one identifier of the variant's width
  uint16_t pageSize;         // bytes of a B-tree page: 512, or 4096
  uint16_t entryAreaSize;    // bytes of a page's entry area: 496, 488 or 4056
  uint16_t blockDataMax;     // data bytes one block can hold: 8192 less its trailer, or 65512
  uint8_t pageMetaSize;      // cEnt, cEntMax, cbEnt, cLevel: 4 bytes, or 6 (16-bit counts)
  uint8_t blockEntrySize;    // bytes of a BBT entry that are read: 10, 18, or 20 (with cbInflated)
  uint8_t wideIds;           // 1: 8-byte identifiers and Unicode text; 0: ANSI
  uint8_t compressedBlocks;  // blocks may be stored deflated (cb below cbInflated)
  uint8_t wideHeapIndex;     // a HID's block index sits three bits higher; tables keep an
                             // auxiliary heap in their subnode
  uint8_t laterClient;       // written by client version 11 or 12, or the 4 KiB variant
};

struct HostCalls;

// What the node database keeps of an open store: the variant and encoding
// from the header, the cached B-tree roots, the current leaf page and a page
// for lookups.  The leaf path it moves lives in the position record that the
// host copies; leafPath and host point into the instance that holds this
// record and are set by NdbBind.
struct NdbState {
  StoreVariant variant;  // set from the header at open
  uint16_t cryptMethod;  // 1 permutative, 2 cyclic, else none
  uint16_t reserved;
  uint32_t nbtOutOfOrder;  // set when the NBT's keys were met out of order
  BTreePage nbtRootPage;
  BTreePage bbtRootPage;
  BTreePage leafPage;
  BTreePage searchPage;
  LeafPathLevel* leafPath;  // kLeafPathLevels levels, leaf first
  HostCalls* host;
  // While set, a NID or BID that the B-trees do not hold is looked up here
  // (recover.h); null outside the reading of recovered items.
  const struct RecoveryIndex* recovered;
};
