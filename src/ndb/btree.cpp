// B-tree pages ([MS-PST] 2.2.2.7.7), lookups in the NBT and BBT, and the NBT
// leaf path of the store walk.
//
// Page at IB:   0              entry area (rgentries), entryAreaSize bytes
//               entryAreaSize  cEnt u8, cEntMax u8, cbEnt u8, cLevel u8      (512-byte pages)
//                              cEnt u16, cEntMax u16, cbEnt u8, cLevel u8    (4 KiB pages)
// The page trailer is not read.  Entries (offsets within an entry):
//   BTENTRY   btkey 0, BREF{bid, ib}: ANSI ib at 8, 64-bit ib at 16
//   NBTENTRY  ANSI nid 0, bidData 4, bidSub 8, nidParent 12
//             64-bit nid 0 (low half of 8 bytes), bidData 8, bidSub 16, nidParent 24
//   BBTENTRY  ANSI bid 0, ib 4, cb 8; 64-bit bid 0, ib 8, cb 16, 4 KiB cbInflated 18
#include <cstring>

#include "hostcall/host_calls.h"
#include "ndb/ndb.h"
#include "ndb/ndb_internal.h"

namespace {

constexpr uint32_t kAbortCode = 461;
constexpr uint64_t kNoUpperKey = ~uint64_t{0};

// Bytes of an entry that the readers below touch.
uint32_t BtEntryBytes(const FilterInstance* inst) { return inst->variant.wideIds ? 24 : 12; }
uint32_t NodeEntryBytes(const FilterInstance* inst) { return inst->variant.wideIds ? 28 : 16; }
uint32_t BlockEntryBytes(const FilterInstance* inst) { return inst->variant.blockEntrySize; }

void CopyPage(BTreePage* to, const BTreePage* from, const FilterInstance* inst) {
  if (to == from) return;
  std::memcpy(to->entries, from->entries, EntryArea(inst));
  to->cEnt = from->cEnt;
  to->cEntMax = from->cEntMax;
  to->cbEnt = from->cbEnt;
  to->cLevel = from->cLevel;
}

const BTreePage* RootOf(int tree, const FilterInstance* inst) {
  if (tree == TreeNbt) return &inst->nbtRootPage;
  if (tree == TreeBbt) return &inst->bbtRootPage;
  return nullptr;
}

// The entry of an intermediate page whose child covers `key`: the largest
// btkey not above the key, entry 0 when all are above.  -1 on a damaged page.
int ChooseChild(const BTreePage* page, uint64_t key, const FilterInstance* inst) {
  if (page->cEntMax == 0) return -1;
  if (page->cEnt == 1) return 0;
  const uint32_t width = BtEntryBytes(inst);
  const bool wide = inst->variant.wideIds != 0;
  for (uint32_t i = 1; i < page->cEntMax; ++i) {
    const uint8_t* e = EntryAt(page, i, width, inst);
    if (e == nullptr) return -1;
    const uint64_t btkey = LoadId(e, wide);
    if (btkey > key) return static_cast<int>(i - 1);
    if (btkey == key) return static_cast<int>(i);
    if (i + 1 >= page->cEnt) return static_cast<int>(i);
  }
  return -1;  // reached cEntMax
}

uint64_t ChildIb(const BTreePage* page, int index, const FilterInstance* inst) {
  const uint8_t* e = EntryAt(page, static_cast<uint32_t>(index), BtEntryBytes(inst), inst);
  if (e == nullptr) return 0;
  return inst->variant.wideIds ? LoadLe64(e + 16) : LoadLe32(e + 8);
}

// One entry of a branch page read through the stream as consecutive
// identifiers: btkey, child BID, child IB and, when asked, the next btkey.
struct BranchRead {
  uint64_t btkey;
  uint64_t childIb;
  uint64_t nextKey;
};
int ReadBranchEntry(HostStream* stream, bool withNext, BranchRead* out,
                    const FilterInstance* inst) {
  uint64_t bid = 0;
  if (!ReadIdChecked(stream, inst, &out->btkey) || !ReadIdChecked(stream, inst, &bid) ||
      !ReadIdChecked(stream, inst, &out->childIb))
    return 0;
  return !withNext || ReadIdChecked(stream, inst, &out->nextKey);
}

// Seeks to the metadata of the page at `ib` and reads it.
int ReadMetaAt(HostStream* stream, uint64_t ib, BTreePage* page, FilterInstance* inst) {
  if (ib > ~uint64_t{0} - inst->variant.entryAreaSize) return 0;
  if (StreamSeek(stream, HOST_SEEK_SET, ib + inst->variant.entryAreaSize) != 0) return 0;
  return ReadPageMeta(stream, page, inst);
}

}  // namespace

int ReadPageMeta(HostStream* stream, BTreePage* page, FilterInstance* inst) {
  uint8_t m[6] = {0, 0, 0, 0, 0, 0};
  const uint32_t want = inst->variant.pageMetaSize;
  const bool large = want == 6;
  const uint32_t got = StreamRead(stream, m, want);
  if (large) {
    page->cEnt = LoadLe16(m);
    page->cEntMax = LoadLe16(m + 2);
    page->cbEnt = m[4];
    page->cLevel = m[5];
  } else {
    page->cEnt = m[0];
    page->cEntMax = m[1];
    page->cbEnt = m[2];
    page->cLevel = m[3];
  }
  return got == want ? 1 : 0;
}

// Fails on a failed seek, a short entry area, cEnt 0 or cbEnt x cEntMax past
// the entry area; a failed page is left with cEnt and cEntMax 0.
int ReadBTreePage(HostStream* stream, uint64_t ib, BTreePage* page, FilterInstance* inst) {
  if (inst->host.aborted) return 0;
  const uint32_t area = EntryArea(inst);
  int ok = StreamSeek(stream, HOST_SEEK_SET, ib) == 0;
  if (ok) {
    const uint32_t got = StreamRead(stream, page->entries, area);
    if (got < area) {
      std::memset(page->entries + got, 0, area - got);
      ok = 0;
    }
  }
  if (ok) ok = ReadPageMeta(stream, page, inst);
  if (ok && (page->cEnt == 0 || uint32_t{page->cbEnt} * page->cEntMax > inst->variant.entryAreaSize))
    ok = 0;
  if (!ok) {
    page->cEnt = 0;
    page->cEntMax = 0;
  }
  return ok;
}

int NdbOpenTrees(HostStream* stream, uint64_t nbtRootIb, uint64_t bbtRootIb,
                 FilterInstance* inst) {
  if (inst->host.aborted) return 0;
  if (!ReadBTreePage(stream, nbtRootIb, &inst->nbtRootPage, inst)) return 0;
  if (!ReadBTreePage(stream, bbtRootIb, &inst->bbtRootPage, inst)) return 0;
  if (BuildLeafPath(stream, nbtRootIb, inst))
    (void)ReadBTreePage(stream, inst->leafPath[0].pageIb, &inst->leafPage, inst);
  return inst->host.aborted ? 0 : 1;
}

// Descends from the cached root.  Every page read on the way must have a
// lower cLevel than its parent, so a damaged child IB that points back up
// ends the search after at most (root cLevel - 1) page reads.
LeafSearch FindLeafPage(HostStream* stream, uint64_t key, int tree, FilterInstance* inst) {
  LeafSearch result{LeafSearch::Failed, 0};
  if (inst->host.aborted) return result;
  const BTreePage* root = RootOf(tree, inst);
  if (root == nullptr) {
    SoAbort(&inst->host, kAbortCode);
    return result;
  }
  if (root->cLevel == 0) {
    result.outcome = LeafSearch::RootIsLeaf;
    return result;
  }
  const BTreePage* page = root;
  BTreePage* work = &inst->searchPage;
  for (;;) {
    const int child = ChooseChild(page, key, inst);
    if (child < 0) return result;
    const uint64_t ib = ChildIb(page, child, inst);
    if (page->cLevel == 1) {
      result.outcome = LeafSearch::LeafAt;
      result.leafIb = ib;
      return result;
    }
    const uint8_t parentLevel = page->cLevel;
    if (!ReadBTreePage(stream, ib, work, inst)) return result;
    if (work->cLevel == 0 || work->cLevel >= parentLevel) {
      work->cEnt = 0;
      work->cEntMax = 0;
      return result;
    }
    page = work;
  }
}

int SearchBTree(HostStream* stream, uint64_t key, int tree, BTreePage* page,
                FilterInstance* inst) {
  const LeafSearch s = FindLeafPage(stream, key, tree, inst);
  if (s.outcome == LeafSearch::RootIsLeaf) {
    CopyPage(page, RootOf(tree, inst), inst);
    return 1;
  }
  if (s.outcome == LeafSearch::LeafAt) return ReadBTreePage(stream, s.leafIb, page, inst);
  return 0;
}

NodeEntry ReadNodeEntry(const BTreePage* page, uint32_t index, const FilterInstance* inst) {
  NodeEntry n{};
  const uint8_t* e = EntryAt(page, index, NodeEntryBytes(inst), inst);
  if (e == nullptr) return n;
  if (inst->variant.wideIds) {
    n.nid = LoadLe32(e);
    n.bidData = LoadLe64(e + 8);
    n.bidSub = LoadLe64(e + 16);
    n.nidParent = LoadLe32(e + 24);
  } else {
    n.nid = LoadLe32(e);
    n.bidData = LoadLe32(e + 4);
    n.bidSub = LoadLe32(e + 8);
    n.nidParent = LoadLe32(e + 12);
  }
  return n;
}

int LookupNode(HostStream* stream, uint32_t nid, NodeEntry* out, FilterInstance* inst) {
  if (inst->host.aborted) return 0;
  BTreePage* page = &inst->searchPage;
  if (!SearchBTree(stream, nid, TreeNbt, page, inst)) return 0;
  const uint32_t width = NodeEntryBytes(inst);
  for (uint32_t i = 0; i < page->cEnt && i < page->cEntMax; ++i) {
    if (EntryAt(page, i, width, inst) == nullptr) return 0;
    *out = ReadNodeEntry(page, i, inst);
    if (out->nid == nid) return 1;
  }
  return 0;
}

int LookupBlock(HostStream* stream, uint64_t bid, BlockEntry* out, FilterInstance* inst) {
  if (inst->host.aborted || bid == 0) return 0;
  const uint64_t key = bid & ~uint64_t{1};
  BTreePage* page = &inst->searchPage;
  if (!SearchBTree(stream, key, TreeBbt, page, inst)) return 0;
  const uint32_t width = BlockEntryBytes(inst);
  const bool wide = inst->variant.wideIds != 0;
  const bool inflatedSize = inst->variant.compressedBlocks != 0;
  for (uint32_t i = 0; i < page->cEnt && i < page->cEntMax; ++i) {
    const uint8_t* e = EntryAt(page, i, width, inst);
    if (e == nullptr) break;
    const uint64_t stored = LoadId(e, wide);
    if (stored != key) continue;
    out->bid = stored;
    out->ib = LoadId(e + (wide ? 8 : 4), wide);
    out->cb = LoadLe16(e + (wide ? 16 : 8));
    out->cbInflated = inflatedSize ? LoadLe16(e + 18) : out->cb;
    return 1;
  }
  *out = BlockEntry{};
  return 0;
}

// The leftmost path: the root's level L down to 0.  Fails (path untouched)
// when the root has 16 or more levels, no entries, or an entry on the path
// cannot be read; a failed seek is fatal (SOAbort 461).
int BuildLeafPath(HostStream* stream, uint64_t nbtRootIb, FilterInstance* inst) {
  if (inst->host.aborted) return 0;
  BTreePage meta{};
  if (nbtRootIb > ~uint64_t{0} - inst->variant.entryAreaSize ||
      StreamSeek(stream, HOST_SEEK_SET, nbtRootIb + inst->variant.entryAreaSize) != 0) {
    SoAbort(&inst->host, kAbortCode);
    return 0;
  }
  (void)ReadPageMeta(stream, &meta, inst);
  if (meta.cLevel >= kLeafPathLevels || meta.cEnt == 0) return 0;

  LeafPathLevel path[kLeafPathLevels] = {};
  uint64_t pageIb = nbtRootIb;
  uint64_t upper = kNoUpperKey;
  for (int level = meta.cLevel; level >= 0; --level) {
    path[level] = LeafPathLevel{pageIb, upper, 0, meta.cEnt, meta.cbEnt, 0};
    if (level == 0) break;
    if (StreamSeek(stream, HOST_SEEK_SET, pageIb) != 0) {
      SoAbort(&inst->host, kAbortCode);
      return 0;
    }
    BranchRead entry{};
    if (!ReadBranchEntry(stream, meta.cEnt > 1, &entry, inst)) return 0;
    if (meta.cEnt > 1) upper = entry.nextKey;
    pageIb = entry.childIb;
    if (pageIb > ~uint64_t{0} - inst->variant.entryAreaSize ||
        StreamSeek(stream, HOST_SEEK_SET, pageIb + inst->variant.entryAreaSize) != 0) {
      SoAbort(&inst->host, kAbortCode);
      return 0;
    }
    (void)ReadPageMeta(stream, &meta, inst);
  }
  std::memcpy(inst->leafPath, path, sizeof path);
  return 1;
}

// Turns at the lowest level above the leaf that has a further entry and
// descends its leftmost path.  Reads only metadata and one entry of each
// intermediate page.  0 at the end of the tree, with the stream untouched; a
// failed seek or read on the way down is fatal (SOAbort 461) and leaves the
// path at the turning level's new entry.
int NextLeafPage(HostStream* stream, FilterInstance* inst) {
  if (inst->host.aborted) return 0;
  LeafPathLevel* path = inst->leafPath;
  int turn = 0;
  for (int level = 1; level < kLeafPathLevels; ++level) {
    LeafPathLevel& l = path[level];
    if (l.cEnt == 0) return 0;
    if (uint32_t{l.index} + 1 < l.cEnt) {
      ++l.index;
      turn = level;
      break;
    }
    l.index = l.cEnt;
  }
  if (turn == 0) return 0;

  const uint64_t resume = StreamTell(stream);
  const LeafPathLevel& t = path[turn];
  const uint64_t offset = uint64_t{t.cbEnt} * t.index;
  const bool withNext = uint32_t{t.index} + 1 < t.cEnt;
  BranchRead entry{};
  if (t.pageIb > ~uint64_t{0} - offset || StreamSeek(stream, HOST_SEEK_SET, t.pageIb + offset) != 0 ||
      !ReadBranchEntry(stream, withNext, &entry, inst)) {
    SoAbort(&inst->host, kAbortCode);
    return 0;
  }
  if (entry.btkey > t.upperKey) inst->nbtOutOfOrder = 1;
  uint64_t upper = withNext ? entry.nextKey : t.upperKey;
  uint64_t childIb = entry.childIb;

  for (int level = turn - 1; level >= 0; --level) {
    BTreePage meta{};
    if (!ReadMetaAt(stream, childIb, &meta, inst)) {
      SoAbort(&inst->host, kAbortCode);
      return 0;
    }
    path[level] = LeafPathLevel{childIb, upper, 0, meta.cEnt, meta.cbEnt, 0};
    if (level == 0) break;
    if (StreamSeek(stream, HOST_SEEK_SET, childIb) != 0 ||
        !ReadBranchEntry(stream, meta.cEnt > 1, &entry, inst)) {
      SoAbort(&inst->host, kAbortCode);
      return 0;
    }
    if (meta.cEnt > 1) upper = entry.nextKey;
    childIb = entry.childIb;
  }
  (void)ReadBTreePage(stream, path[0].pageIb, &inst->leafPage, inst);
  (void)StreamSeek(stream, HOST_SEEK_SET, resume);
  return 1;
}
