// The store walk: the leaf entries of the node B-tree in key (NID) order,
// taking each normal folder with the contents table of the same NID index.
//
// NBTENTRY as read from the leaf page ([MS-PST] 2.2.2.7.7.4), at
// index x cbEnt of the entry area:
//   ANSI      nid u32 @0, bidData u32 @4, bidSub u32 @8, nidParent u32 @12
//   Unicode   nid u32 @0 (low half of 8), bidData u64 @8, bidSub u64 @16,
//             nidParent u32 @24
// A NID's type is its low five bits, its index the rest ([MS-PST] 2.2.2.1).
//
// The walk position is leafPath[0].index: the entry consumed last in
// leafPage.  kBeforeFirst stands for "before entry 0", left when the walk
// steps back over the first entry of a leaf it has just moved to.
#include <cstring>

#include "hostcall/host_calls.h"
#include "ltp/ltp.h"
#include "ndb/ndb.h"
#include "walk/walk.h"

namespace {

constexpr uint32_t kNidMessageStore = 0x21;
constexpr uint32_t kTypeNormalFolder = 0x02;
constexpr uint32_t kTypeNormalMessage = 0x04;
constexpr uint32_t kTypeContentsTable = 0x0E;
constexpr uint32_t kTypeAssocContentsTable = 0x0F;

constexpr uint16_t kBeforeFirst = 0xFFFF;  // never a real index: entry areas hold < 4056 entries

uint32_t NidType(uint32_t nid) { return nid & 0x1F; }
uint32_t NidIndex(uint32_t nid) { return nid >> 5; }

// Entry `index` of leafPage, when it lies inside the page's entry area:
// below cEntMax, (index + 1) x cbEnt within entryAreaSize, and the fields
// read (up to nidParent) within it too, whatever cbEnt says.
bool ReadLeafEntry(const WalkState* walk, uint32_t index, NodeEntry* out) {
  const BTreePage& page = walk->ndb->leafPage;
  const uint32_t cbEnt = page.cbEnt;
  const uint32_t filled = walk->ndb->variant.entryAreaSize;
  const uint32_t area = filled < kMaxEntryArea ? filled : kMaxEntryArea;
  const uint32_t needed = walk->ndb->variant.wideIds != 0 ? 28 : 16;  // bytes of the fields read
  if (cbEnt == 0 || index >= page.cEntMax) return false;
  if (uint64_t{index} + 1 > area / cbEnt) return false;  // (index + 1) * cbEnt > area
  if (area < needed || uint64_t{index} * cbEnt > area - needed) return false;
  *out = ReadNodeEntry(&page, index, walk->ndb);
  return true;
}

enum class Step { Entry, End };

// Moves the walk to the next leaf entry and reads it.  End at the end of the
// NBT, on an entry outside the page's entry area (the position is then kept,
// so the walk ends there every time) or once SOAbort was called.
Step AdvanceLeafEntry(HostStream* stream, WalkState* walk, NodeEntry* out) {
  if (walk->host->aborted != 0) return Step::End;
  LeafPathLevel& leaf = walk->leafPath[0];
  const uint16_t before = leaf.index;
  uint32_t next = before == kBeforeFirst ? 0u : uint32_t{before} + 1;
  if (next >= leaf.cEnt) {
    // Never move the index past the count (nor onto kBeforeFirst): repeated
    // calls at the end of the NBT leave it where it is.
    leaf.index = leaf.cEnt < kBeforeFirst ? leaf.cEnt : static_cast<uint16_t>(kBeforeFirst - 1);
    // A walk over a damaged tree ends once it has moved through more leaf
    // pages than the file can hold.
    if (walk->leafMoveBudget == 0) {
      WalkNoteSkip(WalkSkip::kSubtree, 1, walk);
      return Step::End;
    }
    --walk->leafMoveBudget;
    // 0 at the end of the tree, or after a fatal read (SOAbort) on the way.
    if (!NextLeafPage(stream, walk->ndb) || walk->host->aborted != 0) return Step::End;
    next = 0;  // NextLeafPage starts the new leaf at entry 0
    if (next >= leaf.cEnt) {
      WalkNoteSkip(WalkSkip::kSubtree, 1, walk);  // a leaf without entries
      return Step::End;
    }
  }
  if (!ReadLeafEntry(walk, next, out)) {
    // The leaf page could not be read, or cEnt counts entries it cannot hold.
    leaf.index = next == 0 ? kBeforeFirst : static_cast<uint16_t>(next - 1);
    WalkNoteSkip(WalkSkip::kSubtree, 1, walk);
    return Step::End;
  }
  leaf.index = static_cast<uint16_t>(next);
  return Step::Entry;
}

// The entry is met again by the next call.
void StepBack(WalkState* walk) {
  LeafPathLevel& leaf = walk->leafPath[0];
  leaf.index = leaf.index == 0 || leaf.index == kBeforeFirst
                   ? kBeforeFirst
                   : static_cast<uint16_t>(leaf.index - 1);
}

// First call: the message store at entry 0, the name-to-id map at entry 1,
// entry 2 as the store record's contents table; then the position is left
// just before the first normal folder whose index is `threshold` or more.
void TakeStoreEntries(const NodeEntry& storeEntry, HostStream* stream, NodeEntry* entry,
                      uint32_t threshold, FolderRecord* record, WalkState* walk) {
  record->folderNid = kNidMessageStore;
  record->parentNid = 0;
  *entry = storeEntry;

  const uint32_t count = walk->leafPath[0].cEnt;
  NodeEntry last = storeEntry;
  NodeEntry e{};
  if (count > 1 && ReadLeafEntry(walk, 1, &e)) last = e;
  *walk->nameMapEntry = last;
  (void)NameMapLoad(stream, last.bidData, last.bidSub, walk->ltp, walk->ndb);
  if (walk->host->aborted != 0) return;
  if (count > 2 && ReadLeafEntry(walk, 2, &e)) last = e;
  record->contentsTable = last;

  walk->leafPath[0].index = 2;
  while (AdvanceLeafEntry(stream, walk, &e) == Step::Entry) {
    if (NidType(e.nid) == kTypeNormalFolder && NidIndex(e.nid) >= threshold) {
      StepBack(walk);
      return;
    }
  }
}

}  // namespace

FolderRecord WalkNextFolder(FolderRecord* record, HostStream* stream, NodeEntry* entry,
                            WalkState* walk) {
  std::memset(record, 0, sizeof *record);
  if (walk->host->aborted != 0) return *record;
  const uint32_t threshold = walk->ndb->variant.laterClient ? 256 : 1024;

  NodeEntry first{};
  if (walk->leafPath[0].index == 0 && walk->leafPath[0].cEnt > 0 &&
      ReadLeafEntry(walk, 0, &first) && first.nid == kNidMessageStore) {
    TakeStoreEntries(first, stream, entry, threshold, record, walk);
    return *record;
  }

  uint32_t folderIndex = 0;
  NodeEntry e{};
  while (AdvanceLeafEntry(stream, walk, &e) == Step::Entry) {
    const uint32_t type = NidType(e.nid);
    const uint32_t index = NidIndex(e.nid);
    // All folders precede the first message node in NID order.
    if (walk->ndb->nbtOutOfOrder == 0 && type == kTypeNormalMessage) break;
    if (folderIndex != 0 && index != folderIndex) {
      StepBack(walk);
      break;
    }
    if (type == kTypeNormalFolder) {
      folderIndex = index;
      BlockEntry block{};
      if (LookupBlock(stream, e.bidData, &block, walk->ndb)) {
        record->folderNid = e.nid;
        record->parentNid = e.nidParent;
        *entry = e;
      } else {
        folderIndex = 0;  // its data block is missing: passed over
        WalkNoteSkip(WalkSkip::kFolder, 1, walk);
      }
      if (walk->host->aborted != 0) break;
    } else if (type == kTypeContentsTable) {
      record->contentsTable = e;
    } else if (folderIndex != 0 && type == kTypeAssocContentsTable) {
      break;  // the folder's group of nodes is complete
    }
  }
  return *record;
}

FolderRecord WalkCurrentFolder(FolderRecord* record, HostStream* stream, WalkState* walk) {
  if (walk->currentFolder->folderNid == 0) {
    FolderRecord scratch;
    NodeEntry ignored{};
    WalkNextFolder(&scratch, stream, &ignored, walk);
    *walk->currentFolder = scratch;
  }
  *record = *walk->currentFolder;
  return *record;
}

void WalkNoteSkip(WalkSkip what, uint32_t count, WalkState* walk) {
  if (*walk->nextItemNumber == ~uint32_t{0} || walk->host->aborted != 0) return;
  // The walk keeps its position where it stopped, so every later attempt
  // (the open's, then each read's) stops at the same page: that is one stop.
  if (what == WalkSkip::kSubtree && walk->skipped->subtrees != 0) return;
  uint32_t& n = what == WalkSkip::kFolder ? walk->skipped->folders
                : what == WalkSkip::kRows ? walk->skipped->rows
                                          : walk->skipped->subtrees;
  n = count > ~uint32_t{0} - n ? ~uint32_t{0} : n + count;
}

namespace {

// Rows of the row-matrix blocks from `first` on, none of which the listing
// reaches once block `first` cannot be read: a full block's worth each, the
// last block's rows from its size in the BBT (one row when it is not there).
uint32_t RowsFromBlock(HostStream* stream, const TableContext* tc, uint32_t first,
                       WalkState* walk) {
  const uint32_t count = tc->rowBlocks.count;
  uint64_t rows = uint64_t{count - 1 - first} * tc->rowsPerBlock;
  BlockEntry last{};
  if (LookupBlock(stream, tc->rowBlocks.items[count - 1], &last, walk->ndb) && tc->cbRow != 0)
    rows += (walk->ndb->variant.compressedBlocks ? last.cbInflated : last.cb) / tc->cbRow;
  else
    rows += 1;
  return rows > ~uint32_t{0} ? ~uint32_t{0} : static_cast<uint32_t>(rows);
}

}  // namespace

int ListFolderMessages(HostStream* stream, const FolderRecord* folder, TableContext* tc,
                       uint32_t firstRow, ItemEmitter emit, void* context, WalkState* walk) {
  const uint32_t folderNid = folder->folderNid;
  const uint32_t levels = BuildFolderPath(stream, &folderNid, walk);
  if (walk->host->aborted != 0) return 0;

  const bool inSubnodeBlocks = tc->rowBlocks.count > 0;
  uint32_t row = firstRow;
  for (;;) {
    if (tc->rowsPerBlock == 0) return 0;
    if (inSubnodeBlocks) {
      const uint32_t b = row / tc->rowsPerBlock;
      if (b >= tc->rowBlocks.count) return 0;
      const uint64_t bid = tc->rowBlocks.items[b];
      // An internal block holds no rows; a block that cannot be read ends
      // the folder's listing with the rows read so far.
      if ((bid & 0x2) != 0 ||
          (bid != tc->loadedBlock && !ReadBlock(stream, bid, &tc->rowData, walk->ndb))) {
        if (walk->host->aborted == 0)
          WalkNoteSkip(WalkSkip::kRows, RowsFromBlock(stream, tc, b, walk), walk);
        return 0;
      }
      tc->loadedBlock = bid;
    } else if (row >= tc->rowsPerBlock) {
      // A matrix in the heap is one block: rows past it would wrap around.
      return 0;
    }
    MessageSummary summary;
    if (!TcReadSummary(stream, tc, row, tc->rowData.data, tc->rowData.length, &summary, walk->ndb))
      return 0;
    ++row;
    if (walk->ndb->variant.wideIds == 0 && walk->storeCodepageKnown == 0)
      WalkNoteStoreCodepage(stream, static_cast<uint32_t>(summary.rowId), walk);
    const int stop = emit(&summary, levels, context);
    if (stop != 0 || walk->host->aborted != 0) {
      *walk->nextRow = row;
      return 1;
    }
    if (row == 0) return 0;  // wrapped: no table holds 2^32 rows
  }
}
