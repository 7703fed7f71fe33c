// FilterInstance: the per-open record that the host obtains from VwAllocProc.
//
// Three parts, in this order:
//   1. the stream data area, cleared by every VwStreamOpen; its first
//      kPositionRecordSize bytes are the position record that VwGetData and
//      VwSetData copy (plain fixed-width fields only);
//   2. the output routine table, one address per callback number 1..145;
//   3. the two user values passed back with every callback, and self.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ltp/ltp_types.h"
#include "ndb/ndb_types.h"
#include "pstfilter.h"
#include "msgout/msgout_types.h"
#include "walk/walk_types.h"

using HostRoutine = void (*)(void);

struct FilterInstance {
  // ---- position record --------------------------------------------------
  uint32_t nextRow;         // contents-table row at which the listing resumes
  uint32_t nextItemNumber;  // all ones once the store was exhausted
  uint32_t labelRun;        // number of the next labelled run
  uint32_t reserved0;
  LeafPathLevel leafPath[kLeafPathLevels];
  FolderRecord currentFolder;
  WalkSkips skipped;  // what the walk passed over up to this position
  // ---- rest of the stream data area --------------------------------------
  NodeEntry nameMapEntry;
  uint16_t subjectMarkerMode;
  uint16_t cryptMethod;  // 1 permutative, 2 cyclic, else none
  uint32_t wideIds;      // 1 Unicode and 4 KiB, 0 ANSI
  uint8_t formatKind;    // 2 = 4 KiB; 1 = wVerClient 11 or 12; else 0
  uint32_t entryAreaSize;
  uint64_t* itemIndex;
  uint32_t itemIndexTop;
  BTreePage nbtRootPage;
  BTreePage bbtRootPage;
  BTreePage leafPage;
  BTreePage searchPage;
  uint32_t nbtOutOfOrder;
  uint32_t messageKind;
  NamedPropEntry* namedPropMap;
  uint32_t namedPropCount;
  StoreNameMap storeNames;  // the whole map, read at the first extraction
  PathLevel pathLevels[kPathLevelsInline];
  PathLevel* extraPathLevels;
  uint32_t extraPathCapacity;
  uint8_t storeRecordKey[16];
  uint32_t outputCharset;
  uint32_t narrowToAnsi;
  uint64_t hostContext;
  uint32_t skipPasswordTest;
  uint32_t listEmptyFolders;  // UT_OPTION_LIST_EMPTY_FOLDERS, asked at the open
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
  ReadIdFn ReadId;
  // Set when SOAbort was called and returned: the current entry-point call
  // ends at once; every layer fails fast while it is set.  Cleared on entry.
  uint32_t aborted;
  // Leaf pages the store walk may still move through: the pages the store
  // file can hold (and a few), so that a damaged NBT whose pages point back
  // up ends the walk instead of cycling.  Set at open, reset by VwSetData.
  uint64_t leafMoveBudget;
  uint64_t leafMoveBudgetFull;
  // ---- extraction (one at a time; see msgout/msgout.h) ---------------------
  ExtractState extract;
  // ---- end of the stream data area ----------------------------------------
  HostRoutine routines[SO_MAX_NUMBER + 1];  // index = callback number
  uint64_t userValue1;
  uint64_t userValue2;
  FilterInstance* self;
};

constexpr size_t kPositionRecordSize = offsetof(FilterInstance, nameMapEntry);
constexpr size_t kStreamDataSize = offsetof(FilterInstance, routines);

static_assert(offsetof(FilterInstance, nextRow) == 0);
static_assert(offsetof(FilterInstance, nextItemNumber) == 4);
static_assert(offsetof(FilterInstance, labelRun) == 8);
static_assert(offsetof(FilterInstance, leafPath) == 16);
static_assert(offsetof(FilterInstance, currentFolder) == 400);
static_assert(offsetof(FilterInstance, skipped) == 952);
static_assert(kPositionRecordSize == 968);
