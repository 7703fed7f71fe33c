// The live B-trees as sorted arrays, for the recovery pass: which NIDs are
// live, which messages and folders the store holds, which BIDs are live.
//
// BTENTRY of an intermediate page ([MS-PST] 2.2.2.7.7.2):
//   ANSI     btKey u32 @0, BREF {bid u32 @4, ib u32 @8}
//   Unicode  btKey u64 @0, BREF {bid u64 @8, ib u64 @16}
#include <algorithm>

#include "hostcall/host_calls.h"
#include "ndb/ndb.h"
#include "ndb/ndb_internal.h"
#include "ndb/recover.h"
#include "platform/heap.h"

namespace {

// Visits the leaf entries of one tree; T is NodeEntry (NBT) or uint64_t
// (the BID of a BBT entry, bit 0 clear).
template <typename T>
struct TreeCollector {
  HostStream* stream;
  NdbState* ndb;
  T* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint64_t pagesLeft = 0;
  bool ok = true;

  bool Add(const T& e) { return PlatformAppend(&items, &count, &capacity, e); }

  // The entries under `page`, whose level is `level`.
  void Visit(const BTreePage* page, uint32_t level) {
    const bool wide = ndb->variant.wideIds != 0;
    const uint32_t n = page->cEnt < page->cEntMax ? page->cEnt : page->cEntMax;
    if (level == 0) {
      for (uint32_t i = 0; i < n && ok; ++i) {
        if (!AddLeafEntry(page, i, wide)) return;
      }
      return;
    }
    BTreePage* child = static_cast<BTreePage*>(PlatformAlloc(nullptr, sizeof(BTreePage)));
    if (child == nullptr) {
      ok = false;
      return;
    }
    for (uint32_t i = 0; i < n && ok && ndb->host->aborted == 0; ++i) {
      const uint8_t* e = EntryAt(page, i, wide ? 24 : 12, ndb);
      if (e == nullptr || pagesLeft == 0) break;
      --pagesLeft;
      const uint64_t ib = LoadId(e + (wide ? 16 : 8), wide);
      if (!ReadBTreePage(stream, ib, child, ndb) || child->cLevel >= level) continue;
      Visit(child, child->cLevel);
    }
    PlatformFree(child);
  }
  // False when the entry lies outside the entry area.
  bool AddLeafEntry(const BTreePage* page, uint32_t i, bool wide);
};

template <>
bool TreeCollector<NodeEntry>::AddLeafEntry(const BTreePage* page, uint32_t i, bool wide) {
  if (EntryAt(page, i, wide ? 28 : 16, ndb) == nullptr) return false;
  if (!Add(ReadNodeEntry(page, i, ndb))) ok = false;
  return true;
}

template <>
bool TreeCollector<uint64_t>::AddLeafEntry(const BTreePage* page, uint32_t i, bool wide) {
  const uint8_t* e = EntryAt(page, i, wide ? 8 : 4, ndb);
  if (e == nullptr) return false;
  if (!Add(LoadId(e, wide) & ~uint64_t{1})) ok = false;
  return true;
}

template <typename T>
int Collect(HostStream* stream, const BTreePage* root, T** out, uint32_t* count, NdbState* ndb) {
  *out = nullptr;
  *count = 0;
  if (ndb->host->aborted != 0 || StreamSeek(stream, HOST_SEEK_END, 0) != 0) return 0;
  const uint64_t size = StreamTell(stream);
  TreeCollector<T> c{stream, ndb};
  c.pagesLeft = size == ~uint64_t{0} ? 0 : size / ndb->variant.pageSize + 1;
  if (root->cLevel < kLeafPathLevels) c.Visit(root, root->cLevel);
  *out = c.items;
  *count = c.count;
  return c.ok && ndb->host->aborted == 0 ? 1 : 0;
}

}  // namespace

int NdbCollectNodes(HostStream* stream, NodeEntry** nodes, uint32_t* count, NdbState* ndb) {
  const int ok = Collect(stream, &ndb->nbtRootPage, nodes, count, ndb);
  std::sort(*nodes, *nodes + *count,
            [](const NodeEntry& a, const NodeEntry& b) { return a.nid < b.nid; });
  return ok;
}

int NdbCollectBlockIds(HostStream* stream, uint64_t** bids, uint32_t* count, NdbState* ndb) {
  const int ok = Collect(stream, &ndb->bbtRootPage, bids, count, ndb);
  std::sort(*bids, *bids + *count);
  return ok;
}
