// The store walk on node B-trees laid out in memory: which folders are
// taken with which contents table, where the walk ends, how a damaged leaf
// or a reported abort stops it, and the row loop of one folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/instance.h"
#include "streams/host_streams.h"
#include "ltp/ltp.h"
#include "ndb/ndb.h"
#include "walk/walk.h"

// The frame's do-nothing routine, which the host calls test for.
extern "C" void SODummy(void) {}

namespace {

// ---- a Unicode NBT and BBT laid out in a byte image ----------------------
// Page (512 bytes): 488 bytes of entries, then cEnt, cEntMax, cbEnt, cLevel
// (one byte each).  NBTENTRY 32 bytes: nid u64, bidData u64, bidSub u64,
// nidParent u32.  BTENTRY 24 bytes: btkey u64, bid u64, ib u64.  BBTENTRY
// 24 bytes: bid u64, ib u64, cb u16, cRef u16, padding u32.
constexpr uint32_t kArea = 488;
constexpr uint64_t kBbtRoot = 0x200;
constexpr uint64_t kNbtRoot = 0x400;

struct Leaf {
  uint32_t nid;
  uint64_t bidData = 0;
  uint32_t parent = 0x122;
};

void Put(std::vector<uint8_t>& img, uint64_t at, uint64_t v, int bytes) {
  if (img.size() < at + bytes) img.resize(at + bytes);
  for (int i = 0; i < bytes; ++i) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutMeta(std::vector<uint8_t>& img, uint64_t page, uint32_t cEnt, uint32_t cEntMax,
             uint32_t cbEnt, uint32_t cLevel) {
  Put(img, page + kArea, cEnt, 1);
  Put(img, page + kArea + 1, cEntMax, 1);
  Put(img, page + kArea + 2, cbEnt, 1);
  Put(img, page + kArea + 3, cLevel, 1);
  if (img.size() < page + 512) img.resize(page + 512);
}

void PutLeafEntry(std::vector<uint8_t>& img, uint64_t page, uint32_t i, const Leaf& e) {
  const uint64_t at = page + 32 * i;
  Put(img, at, e.nid, 8);
  Put(img, at + 8, e.bidData, 8);
  Put(img, at + 16, 0, 8);
  Put(img, at + 24, e.parent, 4);
}

// A store image: the BBT root (a leaf) knows every bidData given; the NBT is
// one leaf, or a root of level 1 over one leaf per group.
struct StoreImage {
  std::vector<uint8_t> bytes;
  explicit StoreImage(const std::vector<std::vector<Leaf>>& leaves) {
    std::vector<uint64_t> bids;
    for (const auto& leaf : leaves)
      for (const auto& e : leaf)
        if (e.bidData != 0) bids.push_back(e.bidData);
    for (size_t i = 0; i < bids.size(); ++i) {
      Put(bytes, kBbtRoot + 24 * i, bids[i], 8);
      Put(bytes, kBbtRoot + 24 * i + 8, 0x10000, 8);
      Put(bytes, kBbtRoot + 24 * i + 16, 64, 2);
    }
    PutMeta(bytes, kBbtRoot, static_cast<uint32_t>(bids.size()), 20, 24, 0);
    if (leaves.size() == 1) {
      WriteLeaf(kNbtRoot, leaves[0]);
      return;
    }
    for (size_t k = 0; k < leaves.size(); ++k) {
      const uint64_t page = kNbtRoot + 0x200 * (k + 1);
      Put(bytes, kNbtRoot + 24 * k, leaves[k][0].nid, 8);
      Put(bytes, kNbtRoot + 24 * k + 8, 0x1000 + 4 * k, 8);
      Put(bytes, kNbtRoot + 24 * k + 16, page, 8);
      WriteLeaf(page, leaves[k]);
    }
    PutMeta(bytes, kNbtRoot, static_cast<uint32_t>(leaves.size()), 20, 24, 1);
  }
  void WriteLeaf(uint64_t page, const std::vector<Leaf>& leaf) {
    for (size_t i = 0; i < leaf.size(); ++i)
      PutLeafEntry(bytes, page, static_cast<uint32_t>(i), leaf[i]);
    PutMeta(bytes, page, static_cast<uint32_t>(leaf.size()), 15, 32, 0);
  }
};

struct InstanceDeleter {
  void operator()(FilterInstance* p) const { std::free(p); }
};
using InstancePtr = std::unique_ptr<FilterInstance, InstanceDeleter>;

uint32_t gAborts = 0;
void CountAbort(uint32_t, uint64_t, uint64_t) { ++gAborts; }

// A Unicode instance over the image, its trees opened as the open does.
InstancePtr OpenInstance(HostStream* stream, uint8_t laterClient = 0) {
  InstancePtr inst(static_cast<FilterInstance*>(std::calloc(1, sizeof(FilterInstance))));
  InstanceBindLayers(inst.get());
  inst->ndb.variant = NdbVariantFor(PST_FORMAT_UNICODE);
  inst->ndb.variant.laterClient = laterClient;
  inst->self = inst.get();
  inst->host.routines[SO_ABORT] = reinterpret_cast<HostRoutine>(&CountAbort);
  inst->walk.leafMoveBudgetFull = inst->walk.leafMoveBudget = 64;
  EXPECT_TRUE(NdbOpenTrees(stream, kNbtRoot, kBbtRoot, &inst.get()->ndb));
  return inst;
}

struct Taken {
  uint32_t folder;
  uint32_t contents;
  bool operator==(const Taken&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Taken& t) {
  return os << std::hex << "{0x" << t.folder << ", 0x" << t.contents << "}";
}

// Every record the walk yields after the open's first call, up to the end.
std::vector<Taken> WalkOn(HostStream* stream, FilterInstance* inst, int limit = 100) {
  std::vector<Taken> out;
  for (int i = 0; i < limit; ++i) {
    FolderRecord r;
    NodeEntry e{};
    WalkNextFolder(&r, stream, &e, &inst->walk);
    if (r.folderNid == 0) break;
    out.push_back({r.folderNid, r.contentsTable.nid});
  }
  return out;
}

FolderRecord FirstCall(HostStream* stream, FilterInstance* inst, NodeEntry* entry) {
  FolderRecord r;
  WalkNextFolder(&r, stream, entry, &inst->walk);
  return r;
}

constexpr uint32_t Nid(uint32_t index, uint32_t type) { return index << 5 | type; }

// The nodes at the head of every store: message store, name-to-id map, root folder.
const std::vector<Leaf> kHead = {{0x21, 0x4}, {0x61, 0x8}, {0x122, 0xC}};

std::vector<Leaf> WithHead(std::vector<Leaf> rest) {
  std::vector<Leaf> all = kHead;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

TEST(Walk, FirstCallTakesStoreMapAndRootEntries) {
  StoreImage img({WithHead({{Nid(1024, 2), 0x100}, {Nid(1024, 0xE)}})});
  HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
  auto inst = OpenInstance(s);
  NodeEntry entry{};
  FolderRecord first = FirstCall(s, inst.get(), &entry);
  EXPECT_EQ(first.folderNid, 0x21u);
  EXPECT_EQ(first.parentNid, 0u);
  EXPECT_EQ(entry.nid, 0x21u);
  EXPECT_EQ(entry.bidData, 0x4u);
  EXPECT_EQ(inst->nameMapEntry.nid, 0x61u);
  EXPECT_EQ(first.contentsTable.nid, 0x122u);
  // Left one before the first folder of index 1024 or more.
  EXPECT_EQ(inst->leafPath[0].index, 2);
  EXPECT_EQ(WalkOn(s, inst.get()), (std::vector<Taken>{{Nid(1024, 2), Nid(1024, 0xE)}}));
  CloseHostStream(s);
}

TEST(Walk, GroupsFolderNodesAndMeetsOtherNodesAgain) {
  const std::vector<Leaf> nodes = {
      {Nid(1024, 2), 0x100},  // folder with hierarchy, contents and assoc tables
      {Nid(1024, 0xD)},      {Nid(1024, 0xE)},
      {Nid(1024, 0xF)},      {Nid(1025, 3), 0x104},  // a search folder is passed over
      {Nid(1025, 0x10)},     {Nid(1026, 2), 0x108},  // folder followed directly by another index
      {Nid(1027, 2), 0x10C}, {Nid(1027, 0xE)},
      {Nid(1028, 2), 0x999},  // data block not in the BBT: passed over
      {Nid(1029, 0xE)},       // a contents table without its folder ...
      {Nid(1030, 2), 0x110},  // ... is carried into the next folder's record
      {Nid(0x10000, 4)},      // the first message ends the walk
  };
  const std::vector<Taken> expected = {
      {Nid(1024, 2), Nid(1024, 0xE)},
      {Nid(1026, 2), 0},
      {Nid(1027, 2), Nid(1027, 0xE)},
      {Nid(1030, 2), Nid(1029, 0xE)},
  };
  StoreImage img({WithHead(nodes)});
  HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
  auto inst = OpenInstance(s);
  NodeEntry entry{};
  FirstCall(s, inst.get(), &entry);

  FolderRecord r;
  WalkNextFolder(&r, s, &entry, &inst->walk);
  EXPECT_EQ(r.folderNid, Nid(1024, 2));
  EXPECT_EQ(r.parentNid, 0x122u);
  EXPECT_EQ(entry.nid, Nid(1024, 2));  // the folder's own entry
  EXPECT_EQ(entry.bidData, 0x100u);
  EXPECT_EQ(inst->leafPath[0].index, 3 + 3);  // the next call starts after the assoc table
  std::vector<Taken> taken = {{r.folderNid, r.contentsTable.nid}};
  for (const Taken& t : WalkOn(s, inst.get())) taken.push_back(t);
  EXPECT_EQ(taken, expected);
  CloseHostStream(s);
}

TEST(Walk, FoldersBelowTheThresholdAndAfterMessages) {
  const std::vector<Leaf> nodes = {
      {Nid(300, 2), 0x100}, {Nid(300, 0xE)},   {Nid(1100, 2), 0x104},    {Nid(1100, 0xE)},
      {Nid(0x10000, 4)},    {Nid(0x10001, 4)}, {Nid(0x10002, 2), 0x108},
  };
  struct Case {
    const char* what;
    uint8_t laterClient;
    uint32_t outOfOrder;
    std::vector<Taken> expected;
  } cases[] = {
      {"personal store: T = 1024", 0, 0, {{Nid(1100, 2), Nid(1100, 0xE)}}},
      {"client 11/12: T = 256",
       1,
       0,
       {{Nid(300, 2), Nid(300, 0xE)}, {Nid(1100, 2), Nid(1100, 0xE)}}},
      {"out of order: folders after messages too",
       0,
       1,
       {{Nid(1100, 2), Nid(1100, 0xE)}, {Nid(0x10002, 2), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage img({WithHead(nodes)});
    HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
    auto inst = OpenInstance(s, c.laterClient);
    inst->ndb.nbtOutOfOrder = c.outOfOrder;
    NodeEntry entry{};
    FirstCall(s, inst.get(), &entry);
    EXPECT_EQ(WalkOn(s, inst.get()), c.expected);
    CloseHostStream(s);
  }

  // Only folders below T: nothing after the store record.
  StoreImage low({WithHead({{Nid(300, 2), 0x100}, {Nid(300, 0xE)}})});
  HostStream* s = OpenBufferStream(low.bytes.data(), low.bytes.size());
  auto inst = OpenInstance(s);
  NodeEntry entry{};
  EXPECT_EQ(FirstCall(s, inst.get(), &entry).folderNid, 0x21u);
  EXPECT_TRUE(WalkOn(s, inst.get()).empty());
  CloseHostStream(s);
}

// Leaf A ends with a folder; leaf B begins with the next one.  The walk
// steps back over the first entry of B, and a position copied into another
// instance goes on with the same folders.
TEST(Walk, StepsBackAcrossLeavesAndResumesFromACopiedPosition) {
  StoreImage img({
      WithHead({{Nid(1024, 2), 0x100}, {Nid(1024, 0xE)}, {Nid(1025, 2), 0x104}}),
      {{Nid(1026, 2), 0x108}, {Nid(1026, 0xE)}, {Nid(1026, 0xF)}, {Nid(1027, 2), 0x10C}},
      {{Nid(1027, 0xE)}, {Nid(0x10000, 4)}, {Nid(0x10001, 4)}},
  });
  const std::vector<Taken> expected = {
      {Nid(1024, 2), Nid(1024, 0xE)},
      {Nid(1025, 2), 0},
      {Nid(1026, 2), Nid(1026, 0xE)},
      {Nid(1027, 2), Nid(1027, 0xE)},
  };
  HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
  auto inst = OpenInstance(s);
  NodeEntry entry{};
  FirstCall(s, inst.get(), &entry);
  EXPECT_EQ(WalkOn(s, inst.get()), expected);

  for (size_t stopAfter = 0; stopAfter < expected.size(); ++stopAfter) {
    SCOPED_TRACE(stopAfter);
    auto a = OpenInstance(s);
    FirstCall(s, a.get(), &entry);
    std::vector<Taken> head = WalkOn(s, a.get(), static_cast<int>(stopAfter));
    auto b = OpenInstance(s);
    std::memcpy(static_cast<void*>(b.get()), a.get(), kPositionRecordSize);
    ASSERT_TRUE(ReadBTreePage(s, b->leafPath[0].pageIb, &b->ndb.leafPage, &b.get()->ndb));
    for (const Taken& t : WalkOn(s, b.get())) head.push_back(t);
    EXPECT_EQ(head, expected);
  }
  CloseHostStream(s);
}

// A three-level NBT whose middle page holds a key above the upper key its
// parent gives it: moving into that child marks the NBT out of order, and
// from then on message nodes no longer end the walk.
TEST(Walk, OutOfOrderKeyFoundWhileWalkingKeepsTheWalkGoing) {
  // Root (level 2) at 0x400: {0 -> mid A at 0x600, 0x300 -> mid B at 0x800}.
  // Mid A (upper key 0x300): {0x21 -> leaf 1, 0x200004 -> leaf 2}: 0x200004
  // is above 0x300.  Mid B: {0x300000 -> leaf 3}.
  const uint64_t midA = 0x600, midB = 0x800, leaf1 = 0xA00, leaf2 = 0xC00, leaf3 = 0xE00;
  std::vector<Leaf> l1 = WithHead({{Nid(1024, 2), 0x100}});
  std::vector<Leaf> l2 = {{Nid(0x10000, 4)}, {Nid(0x10001, 2), 0x104}, {Nid(0x10001, 0xE)}};
  std::vector<Leaf> l3 = {{Nid(0x18000, 4)}};
  StoreImage img({l1, l2, l3});  // only for the BBT of the bidData used
  auto branch = [&](uint64_t page, std::vector<std::pair<uint64_t, uint64_t>> entries,
                    uint32_t level) {
    for (size_t i = 0; i < entries.size(); ++i) {
      Put(img.bytes, page + 24 * i, entries[i].first, 8);
      Put(img.bytes, page + 24 * i + 8, 0x2000 + 4 * i, 8);
      Put(img.bytes, page + 24 * i + 16, entries[i].second, 8);
    }
    PutMeta(img.bytes, page, static_cast<uint32_t>(entries.size()), 20, 24, level);
  };
  branch(kNbtRoot, {{0, midA}, {0x300, midB}}, 2);
  branch(midA, {{0x21, leaf1}, {0x200004, leaf2}}, 1);
  branch(midB, {{0x300000, leaf3}}, 1);
  img.WriteLeaf(leaf1, l1);
  img.WriteLeaf(leaf2, l2);
  img.WriteLeaf(leaf3, l3);

  HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
  auto inst = OpenInstance(s);
  NodeEntry entry{};
  EXPECT_EQ(FirstCall(s, inst.get(), &entry).folderNid, 0x21u);
  EXPECT_EQ(inst->ndb.nbtOutOfOrder, 0u);
  EXPECT_EQ(WalkOn(s, inst.get()),
            (std::vector<Taken>{{Nid(1024, 2), 0}, {Nid(0x10001, 2), Nid(0x10001, 0xE)}}));
  EXPECT_EQ(inst->ndb.nbtOutOfOrder, 1u);
  CloseHostStream(s);
}

// Leaf geometry that a damaged page or a restored position can carry: the
// walk reads only entries inside the page's entry area and ends there, each
// call promptly and at the same place.
TEST(Walk, DamagedLeafEndsTheWalk) {
  std::vector<Leaf> nodes;
  for (uint32_t i = 0; i < 11; ++i) nodes.push_back({Nid(2000 + i, 0xD)});  // entries 3-13
  nodes.push_back({Nid(2014, 2), 0x104});                                   // entry 14
  nodes.push_back({Nid(3000, 2), 0x100});  // only for the BBT: overwritten below
  StoreImage img({WithHead(nodes)});
  PutMeta(img.bytes, kNbtRoot, 15, 15, 32, 0);
  // Entries 15 and 16 lie beyond the 488-byte entry area (bytes 480-543):
  // folders there, put straight into the loaded page, must never be taken.
  auto plantBeyondArea = [](FilterInstance* inst) {
    std::vector<uint8_t> page(inst->ndb.leafPage.entries,
                              inst->ndb.leafPage.entries + kMaxEntryArea);
    PutLeafEntry(page, 0, 15, {Nid(3000, 2), 0x100});
    PutLeafEntry(page, 0, 16, {Nid(3001, 2), 0x100});
    std::memcpy(inst->ndb.leafPage.entries, page.data(), kMaxEntryArea);
  };
  struct Case {
    const char* what;
    uint16_t pathCount, pathIndex, cEntMax;
    uint8_t cbEnt;
  } cases[] = {
      {"cEnt beyond cEntMax", 200, 2, 15, 32},
      {"cEntMax beyond the entry area", 200, 2, 120, 32},
      {"largest count, last index", 0xFFFF, 0xFFFE, 0xFFFF, 32},
      {"one-byte entries", 0xFFFF, 2, 0xFFFF, 1},
      {"no entry size", 40, 2, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
    auto inst = OpenInstance(s);
    NodeEntry entry{};
    FirstCall(s, inst.get(), &entry);
    inst->leafPath[0].cEnt = c.pathCount;
    inst->leafPath[0].index = c.pathIndex;
    inst->ndb.leafPage.cEntMax = c.cEntMax;
    inst->ndb.leafPage.cbEnt = c.cbEnt;
    plantBeyondArea(inst.get());
    // Far more calls than entries: every one ends, none yields a folder
    // from outside the entry area.
    for (int call = 0; call < 5000; ++call) {
      FolderRecord r;
      WalkNextFolder(&r, s, &entry, &inst->walk);
      ASSERT_NE(r.folderNid, Nid(3000, 2));
      ASSERT_NE(r.folderNid, Nid(3001, 2));
    }
    EXPECT_TRUE(WalkOn(s, inst.get()).empty());
    CloseHostStream(s);
  }
}

// A root whose entries all lead to one leaf: every move meets the same
// leaf again, until the leaf-move budget of the open runs out.
TEST(Walk, RevisitedLeafEndsWithTheBudget) {
  StoreImage img({WithHead({{Nid(1024, 2), 0x100}}), {{Nid(1025, 2), 0x104}}});
  const uint64_t second = kNbtRoot + 0x400;  // the leaf of Nid(1025, 2)
  for (uint32_t k = 1; k < 20; ++k) {
    Put(img.bytes, kNbtRoot + 24 * k, Nid(1025, 2) + k, 8);
    Put(img.bytes, kNbtRoot + 24 * k + 8, 0x1000 + 4 * k, 8);
    Put(img.bytes, kNbtRoot + 24 * k + 16, second, 8);
  }
  PutMeta(img.bytes, kNbtRoot, 20, 20, 24, 1);
  HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
  auto inst = OpenInstance(s);
  inst->walk.leafMoveBudgetFull = inst->walk.leafMoveBudget = 5;
  NodeEntry entry{};
  FirstCall(s, inst.get(), &entry);
  // Folder 1024, then folder 1025, met again on every move (same index, so
  // one group) until the budget is spent.
  EXPECT_EQ(WalkOn(s, inst.get(), 1000),
            (std::vector<Taken>{{Nid(1024, 2), 0}, {Nid(1025, 2), 0}}));
  EXPECT_EQ(inst->walk.leafMoveBudget, 0u);
  EXPECT_TRUE(WalkOn(s, inst.get()).empty());
  CloseHostStream(s);
}

TEST(Walk, StopsOnceAnAbortWasReported) {
  StoreImage img({
      WithHead({{Nid(1024, 2), 0x100}}),
      {{Nid(1025, 2), 0x104}},
  });
  HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
  auto inst = OpenInstance(s);
  NodeEntry entry{};
  FirstCall(s, inst.get(), &entry);
  // The next leaf's page lies beyond the end of the file: moving to it is
  // fatal, and the host's abort routine returns.
  Put(img.bytes, kNbtRoot + 24 + 16, 0x7FFF0000, 8);
  gAborts = 0;
  std::vector<Taken> taken = WalkOn(s, inst.get());
  EXPECT_EQ(taken, (std::vector<Taken>{{Nid(1024, 2), 0}}));
  EXPECT_EQ(inst->host.aborted, 1u);
  EXPECT_EQ(gAborts, 1u);
  // While the abort stands, nothing more is walked or reported.
  EXPECT_TRUE(WalkOn(s, inst.get()).empty());
  EXPECT_EQ(gAborts, 1u);
  CloseHostStream(s);
}

// ---- the rows of one folder ----------------------------------------------

// The context is the list of row ids taken so far.
uint32_t gPauseAt;
int RecordRow(MessageSummary* s, uint32_t levels, void* context) {
  EXPECT_GE(levels, 1u);
  auto* rows = static_cast<std::vector<uint64_t>*>(context);
  rows->push_back(s->rowId);
  return rows->size() == gPauseAt ? 1 : 0;
}

// A table whose row matrix lies in the heap: rows of 8 bytes holding their
// row id only.
struct HeapTable {
  std::vector<uint8_t> rows;
  TableContext tc{};
  HeapTable(uint32_t count, uint32_t rowsPerBlock) {
    for (uint32_t i = 0; i < count; ++i) Put(rows, 8 * i, 0x200004 + 32 * i, 8);
    tc.cbRow = 8;
    tc.rowsPerBlock = rowsPerBlock;
    tc.rowData.data = rows.data();
    tc.rowData.length = static_cast<uint32_t>(rows.size());
  }
};

TEST(ListFolderMessages, PausesAndResumesAtTheNextRow) {
  StoreImage img({WithHead({})});
  HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
  auto inst = OpenInstance(s);
  FolderRecord folder{};
  folder.folderNid = Nid(1024, 2);
  HeapTable t(10, 1022);
  std::vector<uint64_t> rows;
  gPauseAt = 7;
  EXPECT_EQ(ListFolderMessages(s, &folder, &t.tc, 0, &RecordRow, &rows, &inst->walk), 1);
  EXPECT_EQ(inst->nextRow, 7u);
  EXPECT_EQ(rows.size(), 7u);
  gPauseAt = 0;
  EXPECT_EQ(ListFolderMessages(s, &folder, &t.tc, inst->nextRow, &RecordRow, &rows, &inst->walk),
            0);
  ASSERT_EQ(rows.size(), 10u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(rows[i], 0x200004u + 32 * i);

  // A heap matrix longer than one block's rows is not read round again.
  HeapTable wide(10, 4);
  rows.clear();
  EXPECT_EQ(ListFolderMessages(s, &folder, &wide.tc, 0, &RecordRow, &rows, &inst->walk), 0);
  EXPECT_EQ(rows.size(), 4u);
  CloseHostStream(s);
}

}  // namespace
