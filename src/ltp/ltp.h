// Tables and properties: heap-on-node, property contexts, table contexts and
// the store's named-property map.  Non-zero = success, 0 = failure (silent).
#pragma once

#include <cstdint>

#include "ltp/ltp_types.h"

struct HostCalls;
struct NdbState;
struct HostStream;

// ---- heap-on-node ----
struct AllocRange {
  uint32_t start;
  uint32_t end;
};
[[nodiscard]] int HnLoadBlock(HostStream* stream, uint64_t bid, int firstBlock, HeapBlock* block,
                              NdbState* ndb);
// Block index k >= 1 of a heap (the cache is loaded on first use).
[[nodiscard]] int HnFindBlock(HostStream* stream, const BidList* blocks, HeapCache* cache,
                              uint16_t blockIndex, HeapBlock** out, NdbState* ndb);
// Start and end offsets of allocation `hidIndex` (0 when absent).
AllocRange HnGetAlloc(const HeapBlock* block, uint32_t hidIndex);
// Usable under the ordinary rule / under the stricter rule (start and end
// below the block's length).
bool HnAllocUsable(const HeapBlock* block, uint32_t hidIndex, AllocRange* out);
bool HnAllocUsableStrict(const HeapBlock* block, uint32_t hidIndex, AllocRange* out);
[[nodiscard]] int HnOpenAuxHeap(HostStream* stream, uint64_t bidData, PropContext* heap,
                                NdbState* ndb);
void HnReleaseBlock(HeapBlock* block);
// Releases every cached block and the cache array; leaves the cache zeroed.
void HnReleaseCache(HeapCache* cache);

// ---- property contexts ----
[[nodiscard]] int PcOpen(HostStream* stream, uint64_t bidData, PropContext* pc, NdbState* ndb);
void PcClose(PropContext* pc, NdbState* ndb);
// For string tags `buffer` is a UTF-16 array whose first unit holds its
// capacity in units on entry.
[[nodiscard]] int PcGetSelected(uint32_t tag, PropContext* pc, void* buffer);
[[nodiscard]] int PcReadSubnodeValue(HostStream* stream, uint32_t nid, PropContext* pc,
                                     BlockBuffer* out, NdbState* ndb);

// ---- table contexts ----
[[nodiscard]] int TcOpen(HostStream* stream, uint64_t bidData, uint64_t bidSub, TableContext* tc,
                         NdbState* ndb);
[[nodiscard]] int TcParseInfo(HeapBlock block, uint32_t offset, TableContext* tc);
// Reads row `row` from the row-matrix block data (data, length) into *out;
// 0 when the row lies beyond the data.
[[nodiscard]] int TcReadSummary(HostStream* stream, TableContext* tc, uint32_t row,
                                const uint8_t* data, uint32_t length, MessageSummary* out,
                                NdbState* ndb);
void TcClose(TableContext* tc, NdbState* ndb);
// The summary a contents-table row would give, read from the message's own
// property context (a message that no table lists); rowId is `nid`.
[[nodiscard]] int PcReadSummary(HostStream* stream, PropContext* pc, uint32_t nid,
                                MessageSummary* out, NdbState* ndb);
// FILETIME ticks as a double, truncated to 53 significant bits; writes
// nothing for values below 2^52.
void TicksToDouble(uint64_t ticks, void* dest);

// ---- named-property map ----
struct WellKnownLid {
  uint32_t lid;
  uint32_t setIndex;
};
constexpr int kWellKnownLidCount = 153;
extern const WellKnownLid WellKnownLidTable[kWellKnownLidCount];
extern const uint8_t PropertySetGuidTable[7][16];

int NameMapLoad(HostStream* stream, uint64_t bidData, uint64_t bidSub, LtpState* ltp,
                NdbState* ndb);
void NameMapBuild(const uint8_t* entries, uint32_t entriesLength, const uint8_t* strings,
                  uint32_t stringsLength, LtpState* ltp, HostCalls* host);

// Reads the whole map of the name-to-id node into *map (state 1), or marks
// it unreadable (state 2).  Released by NameMapRelease.
void NameMapLoadAll(HostStream* stream, const NodeEntry* node, StoreNameMap* map, NdbState* ndb);
void NameMapRelease(StoreNameMap* map);
// The entry of store property id 0x8000 + npid, or null.
StoreNamedEntry* NameMapFind(StoreNameMap* map, uint16_t npid);
