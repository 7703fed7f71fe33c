// Records of the store walk: the folder being listed and the path levels.
#pragma once

#include <cstdint>

#include "ndb/ndb_types.h"

struct HostCalls;
struct LtpState;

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

// The fields of the position record that the walk moves.
struct WalkPositionFields {
  uint32_t* nextRow;
  const uint32_t* nextItemNumber;
  LeafPathLevel* leafPath;
  FolderRecord* currentFolder;
  WalkSkips* skipped;
  NodeEntry* nameMapEntry;
};

// What the walk keeps of an open store.  Its place in the store lives in the
// position record that the host copies (the row and item number to resume
// at, the leaf path, the folder being listed, the skip counts); those fields
// stay in the instance and are reached through the pointers that WalkBind
// sets, with the lower layers' records.  The rest is the walk's own: the
// path levels of the folder being listed, the store's code page and the leaf
// move budget.
struct WalkState {
  uint32_t* nextRow;
  const uint32_t* nextItemNumber;  // all ones once the store was exhausted
  LeafPathLevel* leafPath;
  FolderRecord* currentFolder;
  WalkSkips* skipped;
  NodeEntry* nameMapEntry;  // the name-to-id map's node, taken at the first call
  NdbState* ndb;
  LtpState* ltp;
  HostCalls* host;
  PathLevel pathLevels[kPathLevelsInline];
  PathLevel* extraPathLevels;
  uint32_t extraPathCapacity;
  // ANSI stores: the code page of the 8-bit text (walk/store_codepage.cpp),
  // 0 when nothing says; storeCodepageKnown is set once it has been looked
  // for.  The property that gave it (its tag and value, and which object
  // held it: PST_CODEPAGE_HOLDER_STORE or PST_CODEPAGE_HOLDER_MESSAGE), and the
  // message store's locale, for messages that give none.
  uint32_t storeCodepage;
  uint32_t storeCodepageKnown;
  uint32_t storeCodepageTag;
  uint32_t storeCodepageValue;
  uint32_t storeCodepageHolder;
  uint32_t storeLocaleTag;
  uint32_t storeLocale;
  // Leaf pages the store walk may still move through: the pages the store
  // file can hold (and a few), so that a damaged NBT whose pages point back
  // up ends the walk instead of cycling.  Set at open, reset by VwSetData.
  uint64_t leafMoveBudget;
  uint64_t leafMoveBudgetFull;
};
