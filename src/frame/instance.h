// FilterInstance: the per-open record that the host obtains from VwAllocProc.
//
// Three parts, in this order:
//   1. the stream data area, cleared by every VwStreamOpen; its first
//      kPositionRecordSize bytes are the position record that VwGetData and
//      VwSetData copy (plain fixed-width fields only);
//   2. the host calls (hostcall/host_calls.h): the abort flag, the last field
//      of the stream data area; then the output routine table, one address
//      per callback number 1..145, and the two user values passed back with
//      every callback;
//   3. self.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostcall/host_calls.h"
#include "listing/listing.h"
#include "listing/recovered.h"
#include "ltp/ltp_types.h"
#include "ndb/ndb.h"
#include "ndb/ndb_types.h"
#include "pstfilter.h"
#include "msgout/msgout_types.h"
#include "walk/walk.h"
#include "walk/walk_types.h"

struct FilterInstance {
  // ---- position record --------------------------------------------------
  uint32_t nextRow;         // contents-table row at which the listing resumes
  uint32_t nextItemNumber;  // all ones once the store was exhausted
  uint32_t labelRun;        // number of the next labelled run
  uint32_t recoveredNext;   // with listRecovered: recovered items listed so far
  LeafPathLevel leafPath[kLeafPathLevels];
  FolderRecord currentFolder;
  WalkSkips skipped;  // what the walk passed over up to this position
  // ---- rest of the stream data area --------------------------------------
  NodeEntry nameMapEntry;
  NdbState ndb;  // bound to leafPath and host
  LtpState ltp;
  StoreNameMap storeNames;  // the whole map, read at the first extraction
  uint32_t outputCharset;
  uint64_t hostContext;
  uint32_t skipPasswordTest;
  uint32_t listEmptyFolders;  // UT_OPTION_LIST_EMPTY_FOLDERS, asked at the open
  uint32_t listRecovered;     // UT_OPTION_LIST_RECOVERED, asked at the open
  RecoveryState recovery;     // built when the listing or an extraction first needs it
  WalkState walk;             // bound to the position record, ndb, ltp and host
  ListingState listing;       // bound to the position record, outputCharset, walk and host
  // ---- extraction (one at a time; see msgout/msgout.h) ---------------------
  ExtractState extract;  // bound to ndb, ltp, host, walk, storeNames and the output settings
  // ---- end of the stream data area ----------------------------------------
  HostCalls host;
  FilterInstance* self;
};

// Points the layers' records at the parts of the instance they use; done at
// allocation and after every clearing of the stream data area.
inline void InstanceBindLayers(FilterInstance* inst) {
  NdbBind(&inst->ndb, inst->leafPath, &inst->host);
  WalkBind(&inst->walk,
           {&inst->nextRow, &inst->nextItemNumber, inst->leafPath, &inst->currentFolder,
            &inst->skipped, &inst->nameMapEntry},
           &inst->ndb, &inst->ltp, &inst->host);
  ListingBind(&inst->listing, &inst->nextItemNumber, &inst->labelRun, &inst->outputCharset,
              &inst->walk, &inst->host);
  ExtractBind(&inst->extract, &inst->ndb, &inst->ltp, &inst->host, &inst->walk, &inst->storeNames,
              &inst->outputCharset);
}

constexpr size_t kPositionRecordSize = offsetof(FilterInstance, nameMapEntry);
constexpr size_t kStreamDataSize = offsetof(FilterInstance, host.routines);

static_assert(offsetof(FilterInstance, nextRow) == 0);
static_assert(offsetof(FilterInstance, nextItemNumber) == 4);
static_assert(offsetof(FilterInstance, labelRun) == 8);
static_assert(offsetof(FilterInstance, leafPath) == 16);
static_assert(offsetof(FilterInstance, currentFolder) == 400);
static_assert(offsetof(FilterInstance, skipped) == 952);
static_assert(kPositionRecordSize == 968);
// After the stream data area: the routine table, the two user values, self.
static_assert(kStreamDataSize % 8 == 0);
static_assert(offsetof(FilterInstance, self) ==
              kStreamDataSize + sizeof(HostRoutine) * (SO_MAX_NUMBER + 1) + 16);
