// Records of the store walk: the folder being listed and the path levels.
#pragma once

#include <cstdint>

#include "ndb/ndb_types.h"

constexpr int kFolderNameUnits = 256;

struct FolderRecord {
  uint32_t folderNid;  // 0 = no folder (end of the walk)
  uint32_t parentNid;
  uint16_t name[kFolderNameUnits];
  NodeEntry contentsTable;
};
static_assert(sizeof(FolderRecord) == 552);

// What the store walk passed over because it could not be read.  Kept in
// the position record, so that a position restored by VwSetData carries the
// counts as they stood at that point.  Each count stops at 2^32 - 1.
struct WalkSkips {
  uint32_t folders;   // folders whose data block is missing or whose contents table does not open
  uint32_t rows;      // rows of row-matrix blocks that cannot be read
  uint32_t subtrees;  // 1 once the walk stopped at a node B-tree page it cannot read
  uint32_t reserved;
};
static_assert(sizeof(WalkSkips) == 16);

constexpr int kPathLevelUnits = 260;
constexpr int kPathLevelsInline = 10;

struct PathLevel {
  uint16_t name[kPathLevelUnits];
  uint32_t length;  // units of the name; no terminator is stored
};

enum ItemKind : uint32_t {
  ItemKindIpm = 0,
  ItemKindReport = 1,
  ItemKindNote = 4,
  ItemKindContact = 5,
  ItemKindAppointment = 6,
  ItemKindSticky = 7,
  ItemKindTask = 8,
  ItemKindActivity = 9,
};
