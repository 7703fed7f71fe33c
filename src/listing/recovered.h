// Recovered items: the messages a store still holds that its folders do not
// show.  Three kinds, in this order in the listing, each by NID:
//   orphan      a message node of the node B-tree that no folder's contents
//               table lists; read as a live item is;
//   deleted     a message node that only a node B-tree page left in free
//               space still holds, not in the live tree (the latest such
//               page's entry of it);
//   superseded  an earlier version of a live message: an entry of its NID in
//               such a page with other data or subnode blocks than the live
//               node's (the live item itself is never listed again).
// Deleted and superseded items are read through the blocks the recovery
// scan found (ndb/recover.h) where the B-trees lack them.
//
// The item key of a recovered item is its NID with 0x80000000 + its place
// in the list as the high half, so that each names one recovered item and
// none a live one.
// A message whose own property context cannot be read is not listed: there
// is nothing of it to show.  Of the others, the parts that cannot be read
// are named in the recovered record.
#pragma once

#include <cstdint>

#include "ndb/ndb_types.h"
#include "ndb/recover.h"

struct HostStream;
struct ListingState;
struct WalkState;

enum RecoveredKind : uint32_t {
  RecoveredOrphan = 1,
  RecoveredDeleted = 2,
  RecoveredSuperseded = 3
};
constexpr uint32_t kRecoveredKeyFlag = 0x80000000u;

struct RecoveredItem {
  NodeEntry node;
  uint32_t kind;  // RecoveredKind
  uint32_t reserved;
};

struct RecoveryState {
  RecoveryIndex index;
  NodeEntry* live;  // the live node B-tree, by NID
  uint32_t liveCount;
  uint32_t built;  // 0 not yet; 1 built; 2 tried, could not be built
  RecoveredItem* items;
  uint32_t count;
  uint32_t capacity;
};

// Finds the recovered items (once per open; later calls answer the first
// call's result).  0 when the store could not be gone through.
[[nodiscard]] int RecoveryBuild(HostStream* stream, RecoveryState* state, WalkState* walk);
// Lists the items from *cursor on (0-based), moving it; 1 when the host
// asked to pause after an item.
int ListRecoveredItems(HostStream* stream, RecoveryState* state, uint32_t* cursor,
                       ListingState* listing, WalkState* walk);
// The recovered item of a key (high half, low half), or null.
const RecoveredItem* FindRecoveredItem(const RecoveryState* state, uint32_t keyHigh,
                                       uint32_t keyLow);
void RecoveryRelease(RecoveryState* state);
