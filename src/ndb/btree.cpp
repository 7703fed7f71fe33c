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
#include "ndb/recover.h"

namespace {

constexpr uint32_t kAbortCode = 461;
constexpr uint64_t kNoUpperKey = ~uint64_t{0};

// Bytes of an entry that the readers below touch.
uint32_t BtEntryBytes(const NdbState* ndb) { return ndb->variant.wideIds ? 24 : 12; }
uint32_t NodeEntryBytes(const NdbState* ndb) { return ndb->variant.wideIds ? 28 : 16; }
uint32_t BlockEntryBytes(const NdbState* ndb) { return ndb->variant.blockEntrySize; }

void CopyPage(BTreePage* to, const BTreePage* from, const NdbState* ndb) {
  if (to == from) return;
  std::memcpy(to->entries, from->entries, EntryArea(ndb));
  to->cEnt = from->cEnt;
  to->cEntMax = from->cEntMax;
  to->cbEnt = from->cbEnt;
  to->cLevel = from->cLevel;
}

const BTreePage* RootOf(int tree, const NdbState* ndb) {
  if (tree == TreeNbt) return &ndb->nbtRootPage;
  if (tree == TreeBbt) return &ndb->bbtRootPage;
  return nullptr;
}

// The entry of an intermediate page whose child covers `key`: the largest
// btkey not above the key, entry 0 when all are above.  -1 on a damaged page.
int ChooseChild(const BTreePage* page, uint64_t key, const NdbState* ndb) {
  if (page->cEntMax == 0) return -1;
  if (page->cEnt == 1) return 0;
  const uint32_t width = BtEntryBytes(ndb);
  const bool wide = ndb->variant.wideIds != 0;
  for (uint32_t i = 1; i < page->cEntMax; ++i) {
    const uint8_t* e = EntryAt(page, i, width, ndb);
    if (e == nullptr) return -1;
    const uint64_t btkey = LoadId(e, wide);
    if (btkey > key) return static_cast<int>(i - 1);
    if (btkey == key) return static_cast<int>(i);
    if (i + 1 >= page->cEnt) return static_cast<int>(i);
  }
  return -1;  // reached cEntMax
}

uint64_t ChildIb(const BTreePage* page, int index, const NdbState* ndb) {
  const uint8_t* e = EntryAt(page, static_cast<uint32_t>(index), BtEntryBytes(ndb), ndb);
  if (e == nullptr) return 0;
  return ndb->variant.wideIds ? LoadLe64(e + 16) : LoadLe32(e + 8);
}

// One entry of a branch page read through the stream as consecutive
// identifiers: btkey, child BID, child IB and, when asked, the next btkey.
struct BranchRead {
  uint64_t btkey;
  uint64_t childIb;
  uint64_t nextKey;
};
int ReadBranchEntry(HostStream* stream, bool withNext, BranchRead* out, const NdbState* ndb) {
  uint64_t bid = 0;
  if (!ReadIdChecked(stream, ndb, &out->btkey) || !ReadIdChecked(stream, ndb, &bid) ||
      !ReadIdChecked(stream, ndb, &out->childIb))
    return 0;
  return !withNext || ReadIdChecked(stream, ndb, &out->nextKey);
}

// Seeks to the metadata of the page at `ib` and reads it.
int ReadMetaAt(HostStream* stream, uint64_t ib, BTreePage* page, NdbState* ndb) {
  if (ib > ~uint64_t{0} - ndb->variant.entryAreaSize) return 0;
  if (StreamSeek(stream, HOST_SEEK_SET, ib + ndb->variant.entryAreaSize) != 0) return 0;
  return ReadPageMeta(stream, page, ndb);
}

}  // namespace

int ReadPageMeta(HostStream* stream, BTreePage* page, NdbState* ndb) {
  uint8_t m[6] = {0, 0, 0, 0, 0, 0};
  const uint32_t want = ndb->variant.pageMetaSize;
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
int ReadBTreePage(HostStream* stream, uint64_t ib, BTreePage* page, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  const uint32_t area = EntryArea(ndb);
  int ok = StreamSeek(stream, HOST_SEEK_SET, ib) == 0;
  if (ok) {
    const uint32_t got = StreamRead(stream, page->entries, area);
    if (got < area) {
      std::memset(page->entries + got, 0, area - got);
      ok = 0;
    }
  }
  if (ok) ok = ReadPageMeta(stream, page, ndb);
  if (ok && (page->cEnt == 0 || uint32_t{page->cbEnt} * page->cEntMax > ndb->variant.entryAreaSize))
    ok = 0;
  if (!ok) {
    page->cEnt = 0;
    page->cEntMax = 0;
  }
  return ok;
}

int NdbOpenTrees(HostStream* stream, uint64_t nbtRootIb, uint64_t bbtRootIb, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  if (!ReadBTreePage(stream, nbtRootIb, &ndb->nbtRootPage, ndb)) return 0;
  if (!ReadBTreePage(stream, bbtRootIb, &ndb->bbtRootPage, ndb)) return 0;
  if (BuildLeafPath(stream, nbtRootIb, ndb))
    (void)ReadBTreePage(stream, ndb->leafPath[0].pageIb, &ndb->leafPage, ndb);
  return ndb->host->aborted ? 0 : 1;
}

// Descends from the cached root.  Every page read on the way must have a
// lower cLevel than its parent, so a damaged child IB that points back up
// ends the search after at most (root cLevel - 1) page reads.
LeafSearch FindLeafPage(HostStream* stream, uint64_t key, int tree, NdbState* ndb) {
  LeafSearch result{LeafSearch::Failed, 0};
  if (ndb->host->aborted) return result;
  const BTreePage* root = RootOf(tree, ndb);
  if (root == nullptr) {
    SoAbort(ndb->host, kAbortCode);
    return result;
  }
  if (root->cLevel == 0) {
    result.outcome = LeafSearch::RootIsLeaf;
    return result;
  }
  const BTreePage* page = root;
  BTreePage* work = &ndb->searchPage;
  for (;;) {
    const int child = ChooseChild(page, key, ndb);
    if (child < 0) return result;
    const uint64_t ib = ChildIb(page, child, ndb);
    if (page->cLevel == 1) {
      result.outcome = LeafSearch::LeafAt;
      result.leafIb = ib;
      return result;
    }
    const uint8_t parentLevel = page->cLevel;
    if (!ReadBTreePage(stream, ib, work, ndb)) return result;
    if (work->cLevel == 0 || work->cLevel >= parentLevel) {
      work->cEnt = 0;
      work->cEntMax = 0;
      return result;
    }
    page = work;
  }
}

int SearchBTree(HostStream* stream, uint64_t key, int tree, BTreePage* page, NdbState* ndb) {
  const LeafSearch s = FindLeafPage(stream, key, tree, ndb);
  if (s.outcome == LeafSearch::RootIsLeaf) {
    CopyPage(page, RootOf(tree, ndb), ndb);
    return 1;
  }
  if (s.outcome == LeafSearch::LeafAt) return ReadBTreePage(stream, s.leafIb, page, ndb);
  return 0;
}

NodeEntry ReadNodeEntry(const BTreePage* page, uint32_t index, const NdbState* ndb) {
  NodeEntry n{};
  const uint8_t* e = EntryAt(page, index, NodeEntryBytes(ndb), ndb);
  if (e == nullptr) return n;
  if (ndb->variant.wideIds) {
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

namespace {

int LookupLiveNode(HostStream* stream, uint32_t nid, NodeEntry* out, NdbState* ndb) {
  BTreePage* page = &ndb->searchPage;
  if (!SearchBTree(stream, nid, TreeNbt, page, ndb)) return 0;
  const uint32_t width = NodeEntryBytes(ndb);
  for (uint32_t i = 0; i < page->cEnt && i < page->cEntMax; ++i) {
    if (EntryAt(page, i, width, ndb) == nullptr) return 0;
    *out = ReadNodeEntry(page, i, ndb);
    if (out->nid == nid) return 1;
  }
  return 0;
}

}  // namespace

int LookupNode(HostStream* stream, uint32_t nid, NodeEntry* out, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  if (LookupLiveNode(stream, nid, out, ndb)) return 1;
  if (ndb->recovered == nullptr || ndb->host->aborted) return 0;
  const RecoveredNode* found = NdbFindRecoveredNode(ndb->recovered, nid);
  if (found == nullptr) return 0;
  *out = found->entry;
  return 1;
}

int LookupBlock(HostStream* stream, uint64_t bid, BlockEntry* out, NdbState* ndb) {
  if (ndb->host->aborted || bid == 0) return 0;
  const uint64_t key = bid & ~uint64_t{1};
  BTreePage* page = &ndb->searchPage;
  const bool searched = SearchBTree(stream, key, TreeBbt, page, ndb) != 0;
  if (!searched && ndb->recovered == nullptr) return 0;
  const uint32_t width = BlockEntryBytes(ndb);
  const bool wide = ndb->variant.wideIds != 0;
  const bool inflatedSize = ndb->variant.compressedBlocks != 0;
  for (uint32_t i = 0; searched && i < page->cEnt && i < page->cEntMax; ++i) {
    const uint8_t* e = EntryAt(page, i, width, ndb);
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
  if (ndb->recovered == nullptr || ndb->host->aborted) return 0;
  const RecoveredBlock* found = NdbFindRecoveredBlock(ndb->recovered, key);
  if (found == nullptr) return 0;
  *out = BlockEntry{found->bid, found->ib, found->cb, found->cbInflated};
  return 1;
}

// The leftmost path: the root's level L down to 0.  Fails (path untouched)
// when the root has 16 or more levels, no entries, or an entry on the path
// cannot be read; a failed seek is fatal (SOAbort 461).
int BuildLeafPath(HostStream* stream, uint64_t nbtRootIb, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  BTreePage meta{};
  if (nbtRootIb > ~uint64_t{0} - ndb->variant.entryAreaSize ||
      StreamSeek(stream, HOST_SEEK_SET, nbtRootIb + ndb->variant.entryAreaSize) != 0) {
    SoAbort(ndb->host, kAbortCode);
    return 0;
  }
  (void)ReadPageMeta(stream, &meta, ndb);
  if (meta.cLevel >= kLeafPathLevels || meta.cEnt == 0) return 0;

  LeafPathLevel path[kLeafPathLevels] = {};
  uint64_t pageIb = nbtRootIb;
  uint64_t upper = kNoUpperKey;
  for (int level = meta.cLevel; level >= 0; --level) {
    path[level] = LeafPathLevel{pageIb, upper, 0, meta.cEnt, meta.cbEnt, 0};
    if (level == 0) break;
    if (StreamSeek(stream, HOST_SEEK_SET, pageIb) != 0) {
      SoAbort(ndb->host, kAbortCode);
      return 0;
    }
    BranchRead entry{};
    if (!ReadBranchEntry(stream, meta.cEnt > 1, &entry, ndb)) return 0;
    if (meta.cEnt > 1) upper = entry.nextKey;
    pageIb = entry.childIb;
    if (pageIb > ~uint64_t{0} - ndb->variant.entryAreaSize ||
        StreamSeek(stream, HOST_SEEK_SET, pageIb + ndb->variant.entryAreaSize) != 0) {
      SoAbort(ndb->host, kAbortCode);
      return 0;
    }
    (void)ReadPageMeta(stream, &meta, ndb);
  }
  std::memcpy(ndb->leafPath, path, sizeof path);
  return 1;
}

// Turns at the lowest level above the leaf that has a further entry and
// descends its leftmost path.  Reads only metadata and one entry of each
// intermediate page.  0 at the end of the tree, with the stream untouched; a
// failed seek or read on the way down is fatal (SOAbort 461) and leaves the
// path at the turning level's new entry.
int NextLeafPage(HostStream* stream, NdbState* ndb) {
  if (ndb->host->aborted) return 0;
  LeafPathLevel* path = ndb->leafPath;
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
  if (t.pageIb > ~uint64_t{0} - offset ||
      StreamSeek(stream, HOST_SEEK_SET, t.pageIb + offset) != 0 ||
      !ReadBranchEntry(stream, withNext, &entry, ndb)) {
    SoAbort(ndb->host, kAbortCode);
    return 0;
  }
  if (entry.btkey > t.upperKey) ndb->nbtOutOfOrder = 1;
  uint64_t upper = withNext ? entry.nextKey : t.upperKey;
  uint64_t childIb = entry.childIb;

  for (int level = turn - 1; level >= 0; --level) {
    BTreePage meta{};
    if (!ReadMetaAt(stream, childIb, &meta, ndb)) {
      SoAbort(ndb->host, kAbortCode);
      return 0;
    }
    path[level] = LeafPathLevel{childIb, upper, 0, meta.cEnt, meta.cbEnt, 0};
    if (level == 0) break;
    if (StreamSeek(stream, HOST_SEEK_SET, childIb) != 0 ||
        !ReadBranchEntry(stream, meta.cEnt > 1, &entry, ndb)) {
      SoAbort(ndb->host, kAbortCode);
      return 0;
    }
    if (meta.cEnt > 1) upper = entry.nextKey;
    childIb = entry.childIb;
  }
  (void)ReadBTreePage(stream, path[0].pageIb, &ndb->leafPage, ndb);
  (void)StreamSeek(stream, HOST_SEEK_SET, resume);
  return 1;
}
