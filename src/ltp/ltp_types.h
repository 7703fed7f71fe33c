// Records of the tables-and-properties layer: heap blocks, property and table
// contexts, the contents-table row summary and the named-property map.
#pragma once

#include <cstdint>

#include "ndb/ndb_types.h"
#include "pstfilter.h"

// One loaded block of a heap-on-node.
struct HeapBlock {
  uint16_t ibHnpm;
  uint8_t bSig;
  uint8_t bClientSig;
  uint32_t hidUserRoot;
  BlockBuffer data;
  uint16_t cAlloc;
  uint16_t cFree;
  const uint8_t* pageMap;  // rgibAlloc inside data: cAlloc + 1 offsets
  uint64_t bid;
};

// Cache of heap blocks with index 1 and up, oldest first.  With a byte
// limit (0: none) the oldest blocks make room for a new one once the cached
// data reaches it, so that a table read row by row keeps only the blocks
// around its current rows however large it grows.
struct HeapCache {
  HeapBlock* items;
  uint32_t count;
  uint32_t capacity;
  uint32_t byteLimit;
  uint64_t bytes;  // capacity of the cached blocks' data
};

struct PropContext {
  uint8_t bType;
  uint8_t cbKey;
  uint8_t cbEnt;
  uint8_t bIdxLevels;
  uint32_t hidRoot;
  HeapBlock firstBlock;
  const uint8_t* records;
  uint16_t recordsSize;
  BidList blocks;
  HeapCache cache;
  uint64_t bidSub;
};

// Column descriptor (TCOLDESC).
struct TcColumn {
  uint32_t tag;
  uint16_t ibData;
  uint8_t cbData;
  uint8_t iBit;
};

struct TcColumns {
  TcColumn* items;
  uint32_t count;
  uint32_t allocated;
};

struct TableContext {
  uint8_t bType;
  uint8_t cCols;
  uint16_t cbRow;
  uint32_t hidRowIndex;
  uint32_t hnidRows;
  TcColumns columns;
  HeapBlock firstBlock;
  BlockBuffer rowData;
  uint64_t loadedBlock;
  uint32_t rowsPerBlock;
  BidList blocks;
  BidList rowBlocks;
  HeapCache cache;
  uint64_t bidSub;
  uint64_t subnodeRootIb;  // IB of the subnode tree's root block, 0 when none
  PropContext auxHeap;     // 4 KiB variant: heap of subnode 0x541
  // Set by a TcOpen that failed only because the table holds no rows
  // (hnidRows 0): a sound, empty table.
  uint8_t withoutRows;
};

constexpr int kSummaryTextUnits = 259;  // 258 units and a terminator

// One contents-table row.
struct MessageSummary {
  uint16_t senderName[kSummaryTextUnits];
  uint16_t displayTo[kSummaryTextUnits];
  uint16_t displayCc[kSummaryTextUnits];
  uint16_t displayName[kSummaryTextUnits];
  uint16_t displayNameLength;
  uint16_t subject[kSummaryTextUnits];
  uint16_t messageClass[kSummaryTextUnits];
  uint64_t rowId;
  TimeRecord deliveryTime;
  TimeRecord submitTime;
  TimeRecord modificationTime;
  uint32_t messageSize;
  uint32_t importance;
  uint32_t sensitivity;
  uint32_t status;
  uint32_t flags;
  uint32_t readState;
};

struct NamedPropEntry {
  uint32_t lid;
  uint32_t setIndex;
  uint16_t npidOffset;
  uint16_t outputIndex;  // 0xFFFF = none
};

// What the property layer keeps of an open store: the map of the store's
// named properties with well-known ids (NameMapBuild), sorted by property id.
struct LtpState {
  NamedPropEntry* namedPropMap;
  uint32_t namedPropCount;
};

// A named property as the store's name-to-id map holds it ([MS-PST] 2.4.7).
struct StoreNamedEntry {
  uint32_t id;           // LID, or the byte offset of the name in the string stream
  uint16_t npid;         // property id - 0x8000
  uint16_t guidIndex;    // 1 PS_MAPI, 2 PS_PUBLIC_STRINGS, g >= 3 the GUID stream's (g - 3)th
  uint16_t isString;     // 1 for a string name
  uint16_t outputIndex;  // number given in the current extraction; 0xFFFF for none
};

// The whole name-to-id map, read when the first message is extracted: every
// entry whose GUID and name lie inside their streams, ordered by npid, and
// copies of the GUID and string streams.
struct StoreNameMap {
  StoreNamedEntry* entries;
  uint32_t count;
  uint8_t* guids;
  uint32_t guidBytes;
  uint8_t* strings;
  uint32_t stringBytes;
  uint32_t state;  // 0 not read yet, 1 read, 2 unreadable
};
