// Node database over hand-made byte images: header variants, page checks,
// lookups and their edge keys, the leaf walk, block decoding and inflation,
// data trees and subnode trees, each in the variants where it differs; and
// the two derived streams of the host.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "streams/derived_streams.h"
#include "frame/instance.h"
#include "hostcall/host_calls.h"
#include "ndb/ndb_crypt.h"
#include "test_ndb_image.h"
#include "test_ndb_support.h"

namespace {

constexpr uint16_t kAllFormats[] = {PST_FORMAT_ANSI, PST_FORMAT_UNICODE, PST_FORMAT_UNICODE4K};

// Counts reads on the way to a stream (a lookup served from a cached root
// reads nothing).
struct CountingStream {
  HostStream ops;
  HostStream* inner;
  int reads;
};
CountingStream* Counting(HostStream* s) { return reinterpret_cast<CountingStream*>(s); }
HostStream* WrapCounting(HostStream* inner) {
  auto* c = new CountingStream{*inner, inner, 0};
  c->ops.close = [](HostStream* s) {
    CountingStream* self = Counting(s);
    int32_t r = self->inner->close(self->inner);
    delete self;
    return r;
  };
  c->ops.read = [](HostStream* s, void* b, uint32_t n, uint32_t* got) {
    ++Counting(s)->reads;
    return Counting(s)->inner->read(Counting(s)->inner, b, n, got);
  };
  c->ops.seek = [](HostStream* s, uint32_t w, uint32_t o) {
    return Counting(s)->inner->seek(Counting(s)->inner, w, o);
  };
  c->ops.tell = [](HostStream* s, uint32_t* p) {
    return Counting(s)->inner->tell(Counting(s)->inner, p);
  };
  c->ops.getInfo = [](HostStream* s, uint32_t code, void* out) {
    return Counting(s)->inner->getInfo(Counting(s)->inner, code, out);
  };
  c->ops.seek64 = [](HostStream* s, uint32_t w, int64_t o) {
    return Counting(s)->inner->seek64(Counting(s)->inner, w, o);
  };
  c->ops.tell64 = [](HostStream* s, uint64_t* p) {
    return Counting(s)->inner->tell64(Counting(s)->inner, p);
  };
  return &c->ops;
}

uint32_t g_abortCode = 0;
int32_t RecordAbort(uint32_t code, uint64_t, uint64_t) {
  g_abortCode = code;
  return 0;
}
void WatchAbort(FilterInstance* inst) {
  g_abortCode = 0;
  inst->host.routines[SO_ABORT] = reinterpret_cast<HostRoutine>(&RecordAbort);
}

std::string Name(uint16_t format) {
  return format == PST_FORMAT_ANSI ? "ANSI" : format == PST_FORMAT_UNICODE ? "Unicode" : "4K";
}

// Page offsets: well apart in every variant.
constexpr uint64_t P(int n) { return 0x1000 * uint64_t(n) + 0x10000; }

// A store whose two roots are leaves: NBT at P(0), BBT at P(1); blocks from
// P(8) on, one per 0x100 bytes.
struct SmallStore {
  Image img;
  explicit SmallStore(uint16_t format) : img(format, P(16)) { img.Header(P(0), P(1)); }
  uint64_t BlockAt(int n) const { return P(8) + 0x100 * uint64_t(n); }
};

// ---------------------------------------------------------------- header

TEST(NdbHeader, VariantFieldsFromTheFormatId) {
  struct Case {
    const char* what;
    uint16_t format;
    uint16_t verClient;
    uint32_t area, wide;
    uint8_t kind;  // 0 older client, 1 client 11 or 12, 2 4 KiB pages
  } cases[] = {
      {"ANSI", PST_FORMAT_ANSI, 19, 496, 0, 0},
      {"unknown id reads as ANSI", 4711, 19, 496, 0, 0},
      {"ANSI OST client", PST_FORMAT_ANSI, 12, 496, 0, 1},
      {"Unicode client 11", PST_FORMAT_UNICODE, 11, 488, 1, 1},
      {"Unicode client 12", PST_FORMAT_UNICODE, 12, 488, 1, 1},
      {"Unicode client 19", PST_FORMAT_UNICODE, 19, 488, 1, 0},
      {"4K ignores the client word", PST_FORMAT_UNICODE4K, 19, 4056, 1, 2},
      {"4K with client 11", PST_FORMAT_UNICODE4K, 11, 4056, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b(1024, 0);
    b[12] = static_cast<uint8_t>(c.verClient);
    // Both layouts' root offsets hold distinct values; the low byte of each
    // crypt word holds a decoy.
    for (int i = 0; i < 8; ++i) {
      b[188 + i] = 0x11;
      b[196 + i] = 0x22;
      b[224 + i] = 0x33;
      b[240 + i] = 0x44;
    }
    b[460] = 7, b[461] = 1, b[512] = 7, b[513] = 2;
    NdbStore s;
    s.OpenBuffer(b, c.format);
    EXPECT_EQ(s.inst->ndb.variant.entryAreaSize, c.area);
    EXPECT_EQ(s.inst->ndb.variant.wideIds, c.wide);
    const StoreVariant& v = s.inst->ndb.variant;
    EXPECT_EQ(v.laterClient, c.kind != 0 ? 1 : 0);
    EXPECT_EQ(v.pageSize, c.kind == 2 ? 4096u : 512u);
    EXPECT_EQ(v.pageMetaSize, c.kind == 2 ? 6u : 4u);
    EXPECT_EQ(v.compressedBlocks, c.kind == 2 ? 1 : 0);
    EXPECT_EQ(v.wideHeapIndex, c.kind == 2 ? 1 : 0);
    EXPECT_EQ(v.blockEntrySize, c.kind == 2 ? 20u : c.wide ? 18u : 10u);
    EXPECT_EQ(v.blockDataMax, c.kind == 2 ? 65512u : c.wide ? 8176u : 8180u);
    EXPECT_EQ(s.inst->ndb.cryptMethod, c.wide ? 2 : 1);
    EXPECT_EQ(s.roots.nbtRootIb, c.wide ? 0x3333333333333333u : 0x11111111u);
    EXPECT_EQ(s.roots.bbtRootIb, c.wide ? 0x4444444444444444u : 0x22222222u);
    EXPECT_EQ(s.opened, 0) << "no page there";
  }
}

TEST(NdbHeader, ShortFileYieldsZeroIdentifiers) {
  // A file that ends inside the root BREFs: the identifiers cut off read as 0.
  std::vector<uint8_t> b(230, 0xFF);
  NdbStore s;
  s.OpenBuffer(b, PST_FORMAT_UNICODE);
  EXPECT_EQ(s.roots.nbtRootIb, 0u);
  EXPECT_EQ(s.roots.bbtRootIb, 0u);
  EXPECT_EQ(s.inst->ndb.cryptMethod, 0u);
  EXPECT_EQ(s.opened, 0);
  HostStream* t = OpenBufferStream(b.data(), 6);
  uint8_t skip[4];
  uint32_t got = 0;
  t->read(t, skip, 4, &got);
  EXPECT_EQ(ReadId32(t), 0u) << "two bytes left of four";
  CloseHostStream(t);
}

// ---------------------------------------------------------------- pages and lookups

TEST(NdbBTree, LookupsFromCachedRootLeavesReadNoPage) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    SmallStore st(f);
    st.img.NbtLeaf(P(0), {{0x21, 0x10, 0, 0}, {0x61, 0x14, 0x18, 0}, {0x122, 0x1C, 0, 0x122}});
    st.img.BbtLeaf(
        P(1),
        {{0x10, st.BlockAt(0), 4, 4}, {0x14, st.BlockAt(1), 4, 4}, {0x18, st.BlockAt(2), 4, 4}});
    NdbStore s;
    s.Attach(WrapCounting(OpenBufferStream(st.img.bytes().data(), st.img.bytes().size())), f);
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(s.inst->leafPath[0].pageIb, P(0));
    EXPECT_EQ(s.inst->ndb.leafPage.cEnt, 3u);
    const int before = Counting(s.stream)->reads;
    NodeEntry n{};
    ASSERT_TRUE(LookupNode(s.stream, 0x122, &n, &s.inst->ndb));
    EXPECT_EQ(n.bidData, 0x1Cu);
    EXPECT_EQ(n.nidParent, 0x122u);
    BlockEntry b{};
    ASSERT_TRUE(LookupBlock(s.stream, 0x14, &b, &s.inst->ndb));
    EXPECT_EQ(b.ib, st.BlockAt(1));
    EXPECT_EQ(Counting(s.stream)->reads, before);
    EXPECT_FALSE(LookupNode(s.stream, 0x42, &n, &s.inst->ndb));
  }
}

TEST(NdbBTree, BlockLookupKeys) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    SmallStore st(f);
    st.img.NbtLeaf(P(0), {{0x21, 0x10, 0, 0}});
    st.img.BbtLeaf(P(1), {{0x10, 0x5000, 12, 12}, {0x14, 0x5100, 7, 30}});
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    ASSERT_TRUE(s.opened);
    BlockEntry b{};
    ASSERT_TRUE(LookupBlock(s.stream, 0x11, &b, &s.inst->ndb)) << "bit 0 is ignored";
    EXPECT_EQ(b.bid, 0x10u) << "the stored, even BID";
    EXPECT_EQ(b.cb, 12u);
    EXPECT_EQ(b.cbInflated, 12u);
    ASSERT_TRUE(LookupBlock(s.stream, 0x14, &b, &s.inst->ndb));
    EXPECT_EQ(b.cbInflated, f == PST_FORMAT_UNICODE4K ? 30u : 7u) << "only the 4 KiB entry has it";

    std::memset(&b, 0xAB, sizeof b);
    EXPECT_FALSE(LookupBlock(s.stream, 0, &b, &s.inst->ndb));
    EXPECT_EQ(b.ib, 0xABABABABABABABABu) << "BID 0 leaves the record untouched";
    EXPECT_FALSE(LookupBlock(s.stream, 0x18, &b, &s.inst->ndb));
    EXPECT_EQ(b.bid, 0u);
    EXPECT_EQ(b.ib, 0u);
    EXPECT_EQ(b.cb, 0u) << "an unknown BID clears the record";
  }
}

TEST(NdbBTree, WideNidSlotMatchesOnItsLowHalf) {
  for (uint16_t f : {PST_FORMAT_UNICODE, PST_FORMAT_UNICODE4K}) {
    SCOPED_TRACE(Name(f));
    SmallStore st(f);
    st.img.NbtLeaf(P(0), {{0x0050004900000021ull, 0x10, 0x14, 7}});
    st.img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}});
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    NodeEntry n{};
    ASSERT_TRUE(LookupNode(s.stream, 0x21, &n, &s.inst->ndb));
    EXPECT_EQ(n.nid, 0x21u);
    EXPECT_EQ(n.bidSub, 0x14u);
    EXPECT_EQ(n.nidParent, 7u);
  }
}

// A two-level NBT: root branch at P(2) over leaves at P(3), P(4), P(5) with
// btkeys 0x100, 0x200, 0x300; key 0x50 lies below every btkey.
struct TwoLevel : SmallStore {
  explicit TwoLevel(uint16_t f) : SmallStore(f) {
    img.Header(P(2), P(1));
    img.Branch(P(2), 1, {{0x100, P(3)}, {0x200, P(4)}, {0x300, P(5)}});
    img.NbtLeaf(P(3), {{0x50, 0x10, 0, 0}, {0x100, 0x10, 0, 0}, {0x120, 0x10, 0, 0}});
    img.NbtLeaf(P(4), {{0x200, 0x10, 0, 0}, {0x260, 0x10, 0, 0}});
    img.NbtLeaf(P(5), {{0x300, 0x10, 0, 0}, {0x7777, 0x10, 0, 0}});
    img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}});
  }
};

TEST(NdbBTree, DescentChoosesTheLargestKeyNotAbove) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    TwoLevel st(f);
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    ASSERT_TRUE(s.opened);
    struct {
      uint64_t key;
      LeafSearch::Outcome outcome;
      uint64_t leaf;
    } cases[] = {{0x50, LeafSearch::LeafAt, P(3)},  {0x100, LeafSearch::LeafAt, P(3)},
                 {0x1FF, LeafSearch::LeafAt, P(3)}, {0x200, LeafSearch::LeafAt, P(4)},
                 {0x300, LeafSearch::LeafAt, P(5)}, {0xFFFFFFFF, LeafSearch::LeafAt, P(5)}};
    for (const auto& c : cases) {
      LeafSearch r = FindLeafPage(s.stream, c.key, TreeNbt, &s.inst->ndb);
      EXPECT_EQ(r.outcome, c.outcome) << std::hex << c.key;
      EXPECT_EQ(r.leafIb, c.leaf) << std::hex << c.key;
    }
    EXPECT_EQ(FindLeafPage(s.stream, 5, TreeBbt, &s.inst->ndb).outcome, LeafSearch::RootIsLeaf);
    NodeEntry n{};
    for (uint32_t nid : {0x50u, 0x120u, 0x260u, 0x7777u})
      EXPECT_TRUE(LookupNode(s.stream, nid, &n, &s.inst->ndb)) << nid;
    EXPECT_FALSE(LookupNode(s.stream, 0x10, &n, &s.inst->ndb));
    EXPECT_EQ(s.inst->host.aborted, 0u);
    WatchAbort(s.inst);
    EXPECT_EQ(FindLeafPage(s.stream, 5, 2, &s.inst->ndb).outcome, LeafSearch::Failed);
    EXPECT_EQ(g_abortCode, 461u) << "an unknown tree is fatal";
    EXPECT_EQ(s.inst->host.aborted, 1u);
    EXPECT_FALSE(LookupNode(s.stream, 0x50, &n, &s.inst->ndb)) << "everything fails once aborted";
  }
}

TEST(NdbBTree, OneEntryPagesAreDescendedAtEveryLevel) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    SmallStore st(f);
    st.img.Header(P(2), P(1));
    st.img.Branch(P(2), 2, {{0x400, P(3)}});  // btkey above the key: still followed
    st.img.Branch(P(3), 1, {{0x400, P(4)}});
    st.img.NbtLeaf(P(4), {{0x21, 0x10, 0, 0}});
    st.img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}});
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    ASSERT_TRUE(s.opened);
    NodeEntry n{};
    EXPECT_TRUE(LookupNode(s.stream, 0x21, &n, &s.inst->ndb));
    EXPECT_EQ(s.inst->leafPath[2].pageIb, P(2));
    EXPECT_EQ(s.inst->leafPath[0].pageIb, P(4));
    EXPECT_EQ(s.inst->leafPath[0].upperKey, ~0ull);
  }
}

TEST(NdbBTree, DamagedPages) {
  struct Case {
    const char* what;
    uint32_t cEnt, cEntMax, cbEntDelta;  // cbEnt = the leaf's own + delta
    bool pageOk;
  };
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    const uint32_t cb = f == PST_FORMAT_ANSI ? 16 : 32;
    const uint32_t area = f == PST_FORMAT_ANSI ? 496 : f == PST_FORMAT_UNICODE ? 488 : 4056;
    const Case cases[] = {
        {"cEnt 0", 0, 3, 0, false},
        {"cbEnt x cEntMax one entry past the area", 3, area / cb + 1, 0, false},
        {"cbEnt x cEntMax exactly the area", 3, area / cb, 0, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SmallStore st(f);
      st.img.NbtLeaf(P(0), {{0x21, 0x10, 0, 0}, {0x22, 0x10, 0, 0}, {0x23, 0x10, 0, 0}});
      st.img.Meta(P(0), c.cEnt, c.cEntMax, cb + c.cbEntDelta, 0);
      st.img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}});
      NdbStore s;
      s.OpenBuffer(st.img.bytes(), f);
      EXPECT_EQ(s.opened, c.pageOk ? 1 : 0) << "a damaged root fails the open";
      BTreePage page{};
      EXPECT_EQ(ReadBTreePage(s.stream, P(0), &page, &s.inst->ndb), c.pageOk ? 1 : 0);
      if (!c.pageOk) {
        EXPECT_EQ(page.cEnt, 0u);
        EXPECT_EQ(page.cEntMax, 0u);
      }
    }
    // A page cut off by the end of the file.
    SmallStore st(f);
    st.img.NbtLeaf(P(0), {{0x21, 0x10, 0, 0}});
    st.img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}});
    st.img.bytes().resize(P(1) + area + 2);
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    EXPECT_EQ(s.opened, 0);
  }
}

TEST(NdbBTree, ScansStopAtCEntMax) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    SmallStore st(f);
    std::vector<NbtRow> rows;
    for (uint32_t i = 0; i < 6; ++i) rows.push_back({0x21 + 0x20 * i, 0x10, 0, 0});
    st.img.NbtLeaf(P(0), rows);
    const uint32_t cb = f == PST_FORMAT_ANSI ? 16 : 32;
    st.img.Meta(P(0), 6, 3, cb, 0);  // cEnt above cEntMax
    st.img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}, {0x14, 0x5100, 4, 4}});
    st.img.Meta(P(1), 2, 1, f == PST_FORMAT_ANSI ? 12 : 24, 0);
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    ASSERT_TRUE(s.opened);
    NodeEntry n{};
    EXPECT_TRUE(LookupNode(s.stream, 0x61, &n, &s.inst->ndb)) << "position 2 is below cEntMax";
    EXPECT_FALSE(LookupNode(s.stream, 0x81, &n, &s.inst->ndb)) << "position 3 is not";
    BlockEntry b{};
    EXPECT_TRUE(LookupBlock(s.stream, 0x10, &b, &s.inst->ndb));
    EXPECT_FALSE(LookupBlock(s.stream, 0x14, &b, &s.inst->ndb));

    // In a branch page the same bound: keys from position cEntMax on are not seen.
    SmallStore br(f);
    br.img.Header(P(2), P(1));
    br.img.Branch(P(2), 1, {{0x10, P(3)}, {0x20, P(4)}, {0x30, P(5)}});
    br.img.Meta(P(2), 3, 2, 3 * br.img.id(), 1);
    br.img.NbtLeaf(P(3), {{0x10, 0, 0, 0}});
    br.img.NbtLeaf(P(4), {{0x20, 0, 0, 0}});
    br.img.NbtLeaf(P(5), {{0x30, 0, 0, 0}});
    br.img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}});
    NdbStore t;
    t.OpenBuffer(br.img.bytes(), f);
    ASSERT_TRUE(t.opened);
    EXPECT_TRUE(LookupNode(t.stream, 0x20, &n, &t.inst->ndb));
    EXPECT_EQ(FindLeafPage(t.stream, 0x30, TreeNbt, &t.inst->ndb).outcome, LeafSearch::Failed);
  }
}

TEST(NdbBTree, ChildPointingBackUpEndsTheDescent) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    for (int variant = 0; variant < 2; ++variant) {
      SmallStore st(f);
      st.img.Header(P(2), P(1));
      st.img.Branch(P(2), 3, {{0x10, P(3)}});
      // The level-2 child points at the root again, or at itself.
      st.img.Branch(P(3), 2, {{0x10, variant == 0 ? P(2) : P(3)}});
      st.img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}});
      NdbStore s;
      s.OpenBuffer(st.img.bytes(), f);
      ASSERT_TRUE(s.opened) << "the roots themselves are sound";
      NodeEntry n{};
      EXPECT_FALSE(LookupNode(s.stream, 0x10, &n, &s.inst->ndb));
      EXPECT_EQ(s.inst->host.aborted, 0u);
    }
  }
}

TEST(NdbBTree, RootOfLevelSixteenLeavesTheWalkEmpty) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    SmallStore st(f);
    st.img.Branch(P(0), 16, {{0x21, P(3)}});
    st.img.NbtLeaf(P(3), {{0x21, 0x10, 0, 0}});
    st.img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}});
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    EXPECT_EQ(s.opened, 1);
    for (const LeafPathLevel& l : s.inst->leafPath) EXPECT_EQ(l.cEnt, 0u);
    EXPECT_EQ(s.inst->ndb.leafPage.cEnt, 0u);
    EXPECT_EQ(NextLeafPage(s.stream, &s.inst->ndb), 0);
  }
}

// Three levels: root P(2) (level 2) over branches P(3), P(4) (level 1) over
// leaves P(5) .. P(8).
struct ThreeLevel : SmallStore {
  explicit ThreeLevel(uint16_t f, uint64_t outOfOrderKey = 0) : SmallStore(f) {
    img.Header(P(2), P(1));
    img.Branch(P(2), 2, {{0x20, P(3)}, {0x200, P(4)}});
    img.Branch(P(3), 1, {{0x20, P(5)}, {outOfOrderKey ? outOfOrderKey : 0x100, P(6)}});
    img.Branch(P(4), 1, {{0x200, P(7)}, {0x300, P(8)}});
    img.NbtLeaf(P(5), {{0x20, 1, 0, 0}, {0x40, 2, 0, 0}});
    img.NbtLeaf(P(6), {{0x100, 3, 0, 0}});
    img.NbtLeaf(P(7), {{0x200, 4, 0, 0}, {0x220, 5, 0, 0}});
    img.NbtLeaf(P(8), {{0x300, 6, 0, 0}});
    img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}});
  }
};

TEST(NdbLeafWalk, VisitsEveryLeafLeftToRightThenStays) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    ThreeLevel st(f);
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(s.inst->leafPath[2].cEnt, 2u);
    EXPECT_EQ(s.inst->leafPath[1].upperKey, 0x200u);
    EXPECT_EQ(s.inst->leafPath[0].upperKey, 0x100u);
    std::vector<uint64_t> data;
    std::vector<uint64_t> pages;
    for (int guard = 0; guard < 10; ++guard) {
      pages.push_back(s.inst->leafPath[0].pageIb);
      for (uint32_t i = 0; i < s.inst->ndb.leafPage.cEnt; ++i)
        data.push_back(ReadNodeEntry(&s.inst->ndb.leafPage, i, &s.inst->ndb).bidData);
      if (!NextLeafPage(s.stream, &s.inst->ndb)) break;
    }
    EXPECT_EQ(pages, (std::vector<uint64_t>{P(5), P(6), P(7), P(8)}));
    EXPECT_EQ(data, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(s.inst->leafPath[0].upperKey, ~0ull);
    EXPECT_EQ(s.inst->ndb.nbtOutOfOrder, 0u);
    // At the end: 0 again and again, the position untouched.
    ASSERT_EQ(StreamSeek(s.stream, HOST_SEEK_SET, 1234), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NextLeafPage(s.stream, &s.inst->ndb), 0);
    EXPECT_EQ(StreamTell(s.stream), 1234u);
    EXPECT_EQ(s.inst->leafPath[2].index, 2u) << "an exhausted level stops at cEnt";
  }
}

TEST(NdbLeafWalk, NextLeafPageRestoresThePosition) {
  ThreeLevel st(PST_FORMAT_UNICODE);
  NdbStore s;
  s.OpenBuffer(st.img.bytes(), PST_FORMAT_UNICODE);
  ASSERT_EQ(StreamSeek(s.stream, HOST_SEEK_SET, 777), 0);
  ASSERT_TRUE(NextLeafPage(s.stream, &s.inst->ndb));
  EXPECT_EQ(StreamTell(s.stream), 777u);
}

TEST(NdbLeafWalk, OutOfOrderKeySetsTheFlagAndGoesOn) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    ThreeLevel st(f, 0x250);  // above the branch's upper key 0x200
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    ASSERT_TRUE(s.opened);
    ASSERT_TRUE(NextLeafPage(s.stream, &s.inst->ndb));
    EXPECT_EQ(s.inst->ndb.nbtOutOfOrder, 1u);
    EXPECT_EQ(s.inst->leafPath[0].pageIb, P(6));
    ASSERT_TRUE(NextLeafPage(s.stream, &s.inst->ndb));
    EXPECT_EQ(s.inst->leafPath[0].pageIb, P(7));
    EXPECT_EQ(s.inst->ndb.nbtOutOfOrder, 1u) << "never cleared";
  }
}

TEST(NdbLeafWalk, FailedPageOnTheWayDownIsFatal) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    ThreeLevel st(f);
    // The second branch points at a page past the end of the file.
    st.img.Branch(P(2), 2, {{0x20, P(3)}, {0x200, 0x7FFFFF00}});
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    ASSERT_TRUE(s.opened);
    WatchAbort(s.inst);
    ASSERT_TRUE(NextLeafPage(s.stream, &s.inst->ndb));  // P(6)
    EXPECT_EQ(NextLeafPage(s.stream, &s.inst->ndb), 0);
    EXPECT_EQ(g_abortCode, 461u);
    EXPECT_EQ(s.inst->host.aborted, 1u);
    EXPECT_EQ(s.inst->leafPath[0].pageIb, P(6))
        << "the leaf level is not moved onto the failed page";
  }
}

// ---------------------------------------------------------------- blocks

// Store with one block of `stored` bytes at BID 0x24 (plus an empty one at 0x28).
struct BlockStore : SmallStore {
  BlockStore(uint16_t f, const std::vector<uint8_t>& stored, uint8_t crypt, uint16_t cbInflated = 0)
      : SmallStore(f) {
    img.Header(P(0), P(1), crypt);
    img.NbtLeaf(P(0), {{0x21, 0x24, 0, 0}});
    img.BbtLeaf(P(1), {{0x24, BlockAt(0), static_cast<uint16_t>(stored.size()),
                        cbInflated ? cbInflated : static_cast<uint16_t>(stored.size())},
                       {0x28, BlockAt(20), 0, 0},
                       {0x2C, 0x7FFFFF00, 16, 16}});  // past the end of the file
    img.PutBytes(BlockAt(0), stored);
  }
};

TEST(NdbBlock, PermutativeDecodingMatchesTheTable) {
  // mpbbI[0..15] as [MS-PST] 5.1 prints it.
  const std::vector<uint8_t> expected = {0x47, 0xF1, 0xB4, 0xE6, 0x0B, 0x6A, 0x72, 0x48,
                                         0x85, 0x4E, 0x9E, 0xEB, 0xE2, 0xF8, 0x94, 0x53};
  std::vector<uint8_t> stored;
  for (int i = 0; i < 16; ++i) stored.push_back(static_cast<uint8_t>(i));
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    BlockStore st(f, stored, 1);
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    BlockBuffer buf{};
    ASSERT_TRUE(ReadBlock(s.stream, 0x24, &buf, &s.inst->ndb));
    EXPECT_EQ(std::vector<uint8_t>(buf.data, buf.data + buf.length), expected);
    ReleaseBlockBuffer(&buf);
  }
  // Every byte value, and the tables are inverse to each other.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(mpbbI[mpbbR[b]], b);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(mpbbS[mpbbS[b]], b);
}

TEST(NdbBlock, CyclicDecodingIsKeyedByTheRequestedBid) {
  // The store builder's own encoder makes the stored bytes for key 0x24.
  std::vector<uint8_t> plain(700);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> stored = plain;
  // Encoding = the inverse steps: mpbbR <-> mpbbI swapped, signs swapped.
  uint16_t w = static_cast<uint16_t>(0x24 ^ (0x24 >> 16));
  for (uint8_t& b : stored) {
    uint8_t x = static_cast<uint8_t>(b + static_cast<uint8_t>(w));
    x = static_cast<uint8_t>(mpbbR[x] + (w >> 8));
    x = static_cast<uint8_t>(mpbbS[x] - (w >> 8));
    x = static_cast<uint8_t>(mpbbI[x] - static_cast<uint8_t>(w));
    b = x;
    ++w;
  }
  // The cyclic transform is its own inverse.
  BlockStore st(PST_FORMAT_UNICODE, stored, 2);
  st.img.BbtLeaf(P(1), {{0x24, st.BlockAt(0), 700, 700},
                        {0x100000024ull, st.BlockAt(0), 700, 700},
                        {0x10024, st.BlockAt(0), 700, 700}});
  NdbStore s;
  s.OpenBuffer(st.img.bytes(), PST_FORMAT_UNICODE);
  BlockBuffer buf{};
  ASSERT_TRUE(ReadBlock(s.stream, 0x24, &buf, &s.inst->ndb));
  EXPECT_EQ(std::vector<uint8_t>(buf.data, buf.data + buf.length), plain);
  ASSERT_TRUE(ReadBlock(s.stream, 0x25, &buf, &s.inst->ndb));
  EXPECT_NE(std::vector<uint8_t>(buf.data, buf.data + buf.length), plain)
      << "bit 0 changes the key";
  ASSERT_TRUE(ReadBlock(s.stream, 0x100000024ull, &buf, &s.inst->ndb));
  EXPECT_EQ(std::vector<uint8_t>(buf.data, buf.data + buf.length), plain) << "bits above 31 do not";
  ASSERT_TRUE(ReadBlock(s.stream, 0x10024, &buf, &s.inst->ndb));
  EXPECT_NE(std::vector<uint8_t>(buf.data, buf.data + buf.length), plain) << "bit 16 folds into w";
  ReleaseBlockBuffer(&buf);
}

std::vector<uint8_t> Zlib(const std::vector<uint8_t>& in) {
  uLongf n = compressBound(in.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

TEST(NdbBlock, FourKiBlocksPlainAndCompressed) {
  std::vector<uint8_t> plain(5000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>((i / 40) & 0xFF);
  std::vector<uint8_t> encoded = plain;
  for (uint8_t& b : encoded) b = mpbbR[b];
  struct Case {
    const char* what;
    std::vector<uint8_t> stored;
    uint8_t crypt;
    uint16_t cbInflated;
    bool ok;
  } cases[] = {
      {"plain", plain, 0, 0, true},
      {"plain, permutative", encoded, 1, 0, true},
      {"compressed", Zlib(plain), 0, 5000, true},
      {"compressed, then decoded", Zlib(encoded), 1, 5000, true},
      {"compressed, cbInflated not compared", Zlib(plain), 0, 4000, true},
      {"not a zlib stream", std::vector<uint8_t>(300, 0x55), 0, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockStore st(PST_FORMAT_UNICODE4K, c.stored, c.crypt, c.cbInflated);
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), PST_FORMAT_UNICODE4K);
    BlockBuffer buf{};
    ASSERT_EQ(ReadBlock(s.stream, 0x24, &buf, &s.inst->ndb), c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(buf.data, buf.data + buf.length), plain);
    } else {
      EXPECT_EQ(buf.data, nullptr);
      EXPECT_EQ(buf.capacity, 0u);
    }
    ReleaseBlockBuffer(&buf);
  }
  // Sizes differing in a 512-byte variant mean nothing there.
  BlockStore st(PST_FORMAT_UNICODE, plain, 0, 4000);
  NdbStore s;
  s.OpenBuffer(st.img.bytes(), PST_FORMAT_UNICODE);
  BlockBuffer buf{};
  ASSERT_TRUE(ReadBlock(s.stream, 0x24, &buf, &s.inst->ndb));
  EXPECT_EQ(buf.length, 5000u);
  ReleaseBlockBuffer(&buf);
}

TEST(NdbBlock, InflatedSizeAboveTheBlockLimitFails) {
  std::vector<uint8_t> big(70000, 'a');
  BlockStore st(PST_FORMAT_UNICODE4K, Zlib(big), 0, 65000);
  NdbStore s;
  s.OpenBuffer(st.img.bytes(), PST_FORMAT_UNICODE4K);
  BlockBuffer buf{};
  EXPECT_FALSE(ReadBlock(s.stream, 0x24, &buf, &s.inst->ndb));
  EXPECT_EQ(buf.data, nullptr);
}

TEST(NdbBlock, BufferReuseZeroSizeAndFailedReads) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    BlockStore st(f, std::vector<uint8_t>(100, 0x41), 0);
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    BlockBuffer buf{};
    ASSERT_TRUE(ReadBlock(s.stream, 0x24, &buf, &s.inst->ndb));
    EXPECT_EQ(buf.length, 100u);
    EXPECT_EQ(buf.capacity, 100u);
    ASSERT_TRUE(ReadBlock(s.stream, 0x28, &buf, &s.inst->ndb)) << "a block of 0 bytes";
    EXPECT_EQ(buf.length, 0u);
    EXPECT_EQ(buf.capacity, 100u) << "never shrunk";
    EXPECT_FALSE(ReadBlock(s.stream, 0x30, &buf, &s.inst->ndb)) << "unknown BID";
    EXPECT_EQ(buf.capacity, 100u) << "untouched";
    EXPECT_FALSE(ReadBlock(s.stream, 0x2C, &buf, &s.inst->ndb)) << "short read";
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.length, 0u);
    EXPECT_EQ(buf.capacity, 0u);
    ASSERT_TRUE(ReadBlock(s.stream, 0x24, &buf, &s.inst->ndb)) << "allocates afresh";
    EXPECT_EQ(buf.data[99], 0x41);
    ReleaseBlockBuffer(&buf);
  }
}

// ---------------------------------------------------------------- data trees

TEST(NdbDataTree, SingleBlocksXBlocksAndXXBlocks) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    SmallStore st(f);
    st.img.NbtLeaf(P(0), {{0x21, 0x10, 0, 0}});
    // 300 XBLOCKs of 3 data BIDs each under one XXBLOCK (0x1002); further an
    // XBLOCK (0x2002) and data trees of level 0 and 3 (read as XBLOCKs).
    std::vector<BbtRow> rows;
    std::vector<uint64_t> children;
    std::vector<uint64_t> expected;
    uint64_t at = P(20);
    for (uint64_t i = 0; i < 300; ++i) {
      const uint64_t bid = 0x10006 + 4 * i;
      std::vector<uint64_t> data = {0x100000 + 12 * i, 0x100004 + 12 * i, 0x100008 + 12 * i};
      st.img.DataTree(at, 1, data);
      rows.push_back({bid, at, static_cast<uint16_t>(8 + 3 * st.img.id()),
                      static_cast<uint16_t>(8 + 3 * st.img.id())});
      children.push_back(bid);
      expected.insert(expected.end(), data.begin(), data.end());
      at += 64;
    }
    st.img.DataTree(at, 2, children);
    const uint16_t xxSize = static_cast<uint16_t>(8 + 300 * st.img.id());
    std::vector<BbtRow> all = {{0x1002, at, xxSize, xxSize}};
    at += 4096;
    st.img.DataTree(at, 1, {0x30, 0x34});
    all.push_back({0x2002, at, 24, 24});
    st.img.DataTree(at + 64, 0, {0x38});
    all.push_back({0x3002, at + 64, 16, 16});
    st.img.DataTree(at + 128, 3, {0x3C});
    all.push_back({0x4002, at + 128, 16, 16});
    st.img.PutBytes(at + 192, {0x05, 0x01, 0x01, 0x00});
    all.push_back({0x5002, at + 192, 16, 16});
    all.insert(all.end(), rows.begin(), rows.end());
    std::sort(all.begin(), all.end(),
              [](const BbtRow& a, const BbtRow& b) { return a.bid < b.bid; });
    // The BBT: a branch over leaves of 10 entries each.
    std::vector<BranchRow> leaves;
    for (size_t i = 0; i < all.size(); i += 20) {
      std::vector<BbtRow> part(all.begin() + i, all.begin() + std::min(all.size(), i + 20));
      const uint64_t ib = P(100) + 0x1000 * (i / 20);
      st.img.BbtLeaf(ib, part);
      leaves.push_back({part[0].bid, ib});
    }
    st.img.Branch(P(1), 1, leaves);
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    ASSERT_TRUE(s.opened);

    BidList list{};
    ASSERT_TRUE(GetDataBlockList(s.stream, 0x1002, &list, &s.inst->ndb));
    EXPECT_EQ(std::vector<uint64_t>(list.items, list.items + list.count), expected);
    ReleaseBidList(&list);
    struct Case {
      uint64_t bid;
      std::vector<uint64_t> bids;
    } cases[] = {
        {0x2002, {0x30, 0x34}}, {0x3002, {0x38}}, {0x4002, {0x3C}}, {0x25, {0x25}}, {0, {0}}};
    for (const Case& c : cases) {
      ASSERT_TRUE(GetDataBlockList(s.stream, c.bid, &list, &s.inst->ndb)) << c.bid;
      EXPECT_EQ(std::vector<uint64_t>(list.items, list.items + list.count), c.bids) << c.bid;
      ReleaseBidList(&list);
    }
    EXPECT_FALSE(GetDataBlockList(s.stream, 0x5002, &list, &s.inst->ndb)) << "btype 5";
    ReleaseBidList(&list);
    EXPECT_FALSE(GetDataBlockList(s.stream, 0x6002, &list, &s.inst->ndb)) << "not in the BBT";
    ReleaseBidList(&list);
  }
}

TEST(NdbDataTree, TreesPointingBackUpFail) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    SmallStore st(f);
    st.img.NbtLeaf(P(0), {{0x21, 0x10, 0, 0}});
    const uint64_t a = st.BlockAt(0), b = st.BlockAt(1);
    st.img.DataTree(a, 2, {0x1002});          // XXBLOCK whose child is itself
    st.img.DataTree(b, 2, {0x2006, 0x2006});  // XXBLOCK over an XXBLOCK
    st.img.DataTree(st.BlockAt(2), 2, {0x2006});
    st.img.BbtLeaf(P(1),
                   {{0x1002, a, 16, 16}, {0x2002, b, 24, 24}, {0x2006, st.BlockAt(2), 16, 16}});
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    BidList list{};
    EXPECT_FALSE(GetDataBlockList(s.stream, 0x1002, &list, &s.inst->ndb));
    ReleaseBidList(&list);
    EXPECT_FALSE(GetDataBlockList(s.stream, 0x2002, &list, &s.inst->ndb));
    ReleaseBidList(&list);
  }
}

// Children shared many times over (a damaged tree that reuses one block)
// multiply the work; the identifiers read are bounded by the file's size.
TEST(NdbDataTree, SharedChildrenUseUpTheReadBudget) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    SmallStore st(f);  // 128 KiB: room for 2 x 128 Ki / 64 BIDs and then some
    st.img.NbtLeaf(P(0), {{0x21, 0x10, 0x1012, 0}});
    std::vector<uint64_t> data(1000, 0x40);
    st.img.DataTree(st.BlockAt(0), 1, data);
    st.img.DataTree(P(12), 2, std::vector<uint64_t>(3, 0x1006));
    st.img.DataTree(P(13), 2, std::vector<uint64_t>(60, 0x1006));
    const uint32_t sl = st.img.SubnodeLeaf(P(14), std::vector<NbtRow>(1000, NbtRow{0x40, 1, 0, 0}));
    const uint32_t si = st.img.SubnodeBranch(
        st.BlockAt(1), std::vector<std::pair<uint64_t, uint64_t>>(60, {0x40, 0x1016}));
    st.img.BbtLeaf(P(1),
                   {{0x1002, P(12), 32, 32},
                    {0x1006, st.BlockAt(0), 8008, 8008},
                    {0x100A, P(13), 500, 500},
                    {0x1012, st.BlockAt(1), static_cast<uint16_t>(si), static_cast<uint16_t>(si)},
                    {0x1016, P(14), static_cast<uint16_t>(sl), static_cast<uint16_t>(sl)}});
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    BidList list{};
    EXPECT_TRUE(GetDataBlockList(s.stream, 0x1002, &list, &s.inst->ndb))
        << "3 x 1000: within the budget";
    EXPECT_EQ(list.count, 3000u);
    ReleaseBidList(&list);
    EXPECT_FALSE(GetDataBlockList(s.stream, 0x100A, &list, &s.inst->ndb)) << "60 x 1000: beyond it";
    ReleaseBidList(&list);
    SubnodeList subs{};
    const bool small =
        st.img.bytes().size() / 8 + 4096 + (f == PST_FORMAT_UNICODE4K ? 1u << 20 : 0) < 60000;
    EXPECT_EQ(LoadSubnodeList(s.stream, st.BlockAt(1), &subs, &s.inst->ndb), small ? 0 : 1);
    ReleaseSubnodeList(&subs);
  }
}

TEST(NdbDataTree, ListLimitsRefuseToWrap) {
  SmallStore st(PST_FORMAT_UNICODE);
  st.img.NbtLeaf(P(0), {{0x21, 0x10, 0, 0}});
  st.img.DataTree(st.BlockAt(0), 1, {0x30, 0x34});
  st.img.BbtLeaf(P(1), {{0x1002, st.BlockAt(0), 24, 24}});
  NdbStore s;
  s.OpenBuffer(st.img.bytes(), PST_FORMAT_UNICODE);
  uint64_t dummy[2] = {0, 0};
  // A list that claims to be nearly full: refused before any write or growth.
  BidList near{dummy, 0x1FFFFFFE, 0x1FFFFFFF - 1};
  EXPECT_FALSE(GetDataBlockList(s.stream, 0x1002, &near, &s.inst->ndb));
  EXPECT_EQ(near.items, dummy);
  BidList wrap{dummy, 0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_FALSE(GetDataBlockList(s.stream, 0x1002, &wrap, &s.inst->ndb));
  EXPECT_EQ(wrap.count, 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- subnode trees

TEST(NdbSubnode, LeavesBranchesAndTheirBounds) {
  for (uint16_t f : kAllFormats) {
    SCOPED_TRACE(Name(f));
    SmallStore st(f);
    st.img.NbtLeaf(P(0), {{0x21, 0x10, 0x1002, 0}});
    std::vector<BbtRow> bbt;
    // 300 SLBLOCKs of two entries (NIDs 0x40 + 0x40 i and + 0x20) under one SIBLOCK.
    std::vector<std::pair<uint64_t, uint64_t>> children;
    std::vector<uint32_t> expected;
    uint64_t at = P(20);
    for (uint32_t i = 0; i < 300; ++i) {
      const uint32_t nid = 0x40 + 0x40 * i;
      const uint64_t bid = 0x10002 + 4 * i;
      const uint32_t size =
          st.img.SubnodeLeaf(at, {{nid, 0x100 + i, 0, 0}, {nid + 0x20, 0x200 + i, 0x300 + i, 0}});
      bbt.push_back({bid, at, static_cast<uint16_t>(size), static_cast<uint16_t>(size)});
      children.push_back({nid, bid});
      expected.push_back(nid);
      expected.push_back(nid + 0x20);
      at += 128;
    }
    uint32_t size = st.img.SubnodeBranch(at, children);
    bbt.push_back({0x1002, at, static_cast<uint16_t>(size), static_cast<uint16_t>(size)});
    const uint64_t siblock = at;
    // An SIBLOCK over an SIBLOCK over an SLBLOCK; an SIBLOCK over itself; a data-tree block.
    at += 8192;
    size = st.img.SubnodeBranch(at, {{0x40, 0x1002}});
    bbt.push_back({0x1006, at, static_cast<uint16_t>(size), static_cast<uint16_t>(size)});
    const uint64_t nested = at;
    size = st.img.SubnodeBranch(at + 64, {{0x40, 0x1006}});
    bbt.push_back({0x100A, at + 64, static_cast<uint16_t>(size), static_cast<uint16_t>(size)});
    const uint64_t nested2 = at + 64;
    size = st.img.SubnodeBranch(at + 128, {{0x40, 0x100E}});
    bbt.push_back({0x100E, at + 128, static_cast<uint16_t>(size), static_cast<uint16_t>(size)});
    const uint64_t loop = at + 128;
    st.img.DataTree(at + 192, 0, {0x40});
    const uint64_t dataTree = at + 192;
    std::sort(bbt.begin(), bbt.end(),
              [](const BbtRow& a, const BbtRow& b) { return a.bid < b.bid; });
    std::vector<BranchRow> leaves;
    for (size_t i = 0; i < bbt.size(); i += 20) {
      std::vector<BbtRow> part(bbt.begin() + i, bbt.begin() + std::min(bbt.size(), i + 20));
      const uint64_t ib = P(100) + 0x1000 * (i / 20);
      st.img.BbtLeaf(ib, part);
      leaves.push_back({part[0].bid, ib});
    }
    st.img.Branch(P(1), 1, leaves);
    NdbStore s;
    s.OpenBuffer(st.img.bytes(), f);
    ASSERT_TRUE(s.opened);

    SubnodeList list{};
    ASSERT_TRUE(LoadSubnodeList(s.stream, siblock, &list, &s.inst->ndb));
    ASSERT_EQ(list.count, 600u);
    for (uint32_t i = 0; i < 600; ++i) EXPECT_EQ(list.items[i].nid, expected[i]) << i;
    EXPECT_EQ(list.items[599].bidSub, 0x300u + 299);
    ReleaseSubnodeList(&list);

    SubnodeEntry e{};
    ASSERT_TRUE(FindSubnode(s.stream, siblock, 0x40 + 0x40 * 299 + 0x20, &e, &s.inst->ndb))
        << "last child";
    EXPECT_EQ(e.bidData, 0x200u + 299);
    ASSERT_TRUE(FindSubnode(s.stream, siblock, 0x40 * 257 + 0x20, &e, &s.inst->ndb))
        << "past the batch boundary";
    EXPECT_EQ(e.bidData, 0x200u + 256);
    EXPECT_FALSE(FindSubnode(s.stream, siblock, 0x10, &e, &s.inst->ndb))
        << "below every entry: searches the first child";
    EXPECT_FALSE(FindSubnode(s.stream, siblock, 0x50, &e, &s.inst->ndb))
        << "between entries of one child";
    ASSERT_TRUE(FindSubnode(s.stream, bbt[0].ib, 0x60, &e, &s.inst->ndb))
        << "an SLBLOCK root is scanned";

    // A second SIBLOCK level: FindSubnode fails, LoadSubnodeList follows it.
    EXPECT_FALSE(FindSubnode(s.stream, nested, 0x40, &e, &s.inst->ndb));
    ASSERT_TRUE(LoadSubnodeList(s.stream, nested, &list, &s.inst->ndb));
    EXPECT_EQ(list.count, 600u);
    ReleaseSubnodeList(&list);
    // Three SIBLOCK levels: beyond the depth bound.
    EXPECT_FALSE(LoadSubnodeList(s.stream, nested2, &list, &s.inst->ndb));
    ReleaseSubnodeList(&list);
    EXPECT_FALSE(LoadSubnodeList(s.stream, loop, &list, &s.inst->ndb))
        << "an SIBLOCK over itself ends";
    ReleaseSubnodeList(&list);
    EXPECT_FALSE(LoadSubnodeList(s.stream, dataTree, &list, &s.inst->ndb)) << "btype 1";
    EXPECT_FALSE(FindSubnode(s.stream, dataTree, 0x40, &e, &s.inst->ndb));
    ReleaseSubnodeList(&list);
  }
}

TEST(NdbSubnode, ListByteSizeMustFit32Bits) {
  SmallStore st(PST_FORMAT_ANSI);
  st.img.NbtLeaf(P(0), {{0x21, 0x10, 0, 0}});
  st.img.BbtLeaf(P(1), {{0x10, 0x5000, 4, 4}});
  st.img.SubnodeLeaf(st.BlockAt(0), {{0x40, 1, 0, 0}, {0x60, 2, 0, 0}});
  NdbStore s;
  s.OpenBuffer(st.img.bytes(), PST_FORMAT_ANSI);
  SubnodeEntry dummy{};
  // 178,956,970 entries of 24 bytes fit 32 bits; two more do not.
  SubnodeList full{&dummy, 178956970, 178956970};
  EXPECT_FALSE(LoadSubnodeList(s.stream, st.BlockAt(0), &full, &s.inst->ndb));
  EXPECT_EQ(full.items, &dummy);
  SubnodeList wrap{&dummy, 0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_FALSE(LoadSubnodeList(s.stream, st.BlockAt(0), &wrap, &s.inst->ndb));
}

TEST(NdbSubnode, CompressedSubnodeBlockOfTheFourKiVariant) {
  SmallStore st(PST_FORMAT_UNICODE4K);
  st.img.NbtLeaf(P(0), {{0x21, 0x10, 0, 0}});
  Image leaf(PST_FORMAT_UNICODE4K, 0);
  const uint32_t size = leaf.SubnodeLeaf(0, {{0x40, 1, 0, 0}, {0x60, 2, 3, 0}});
  leaf.bytes().resize(size);
  const std::vector<uint8_t> packed = Zlib(leaf.bytes());
  st.img.PutBytes(st.BlockAt(0), packed);
  const uint32_t branch = st.img.SubnodeBranch(st.BlockAt(10), {{0x40, 0x1006}});
  st.img.BbtLeaf(
      P(1),
      {{0x1002, st.BlockAt(10), static_cast<uint16_t>(branch), static_cast<uint16_t>(branch)},
       {0x1006, st.BlockAt(0), static_cast<uint16_t>(packed.size()), static_cast<uint16_t>(size)}});
  NdbStore s;
  s.OpenBuffer(st.img.bytes(), PST_FORMAT_UNICODE4K);
  for (uint64_t root : {st.BlockAt(0), st.BlockAt(10)}) {
    SubnodeList list{};
    ASSERT_TRUE(LoadSubnodeList(s.stream, root, &list, &s.inst->ndb));
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.items[1].bidSub, 3u);
    ReleaseSubnodeList(&list);
    SubnodeEntry e{};
    ASSERT_TRUE(FindSubnode(s.stream, root, 0x60, &e, &s.inst->ndb));
    EXPECT_EQ(e.bidData, 2u);
  }
}

// ---------------------------------------------------------------- derived streams

TEST(NdbDerivedStreams, WindowAndInflate) {
  std::vector<uint8_t> text(3000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i % 251);
  std::vector<uint8_t> file(100, 0xEE);
  const std::vector<uint8_t> packed = Zlib(text);
  file.insert(file.end(), packed.begin(), packed.end());
  file.resize(file.size() + 50, 0xEE);
  HostStream* parent = OpenBufferStream(file.data(), file.size());

  HostStream* window = nullptr;
  HostWindowParams wp{parent, 100, 100 + packed.size()};
  ASSERT_EQ(parent->create(&window, HOST_CREATE_WINDOW, &wp, 9), 0);
  ASSERT_EQ(StreamSeek(window, HOST_SEEK_END, 0), 0);
  EXPECT_EQ(StreamTell(window), packed.size());
  ASSERT_EQ(StreamSeek(window, HOST_SEEK_SET, 2), 0);
  uint8_t two[2];
  EXPECT_EQ(StreamRead(window, two, 2), 2u);
  EXPECT_EQ(two[0], packed[2]);

  HostStream* inflated = nullptr;
  HostInflateParams ip{window, 0, 1, {0, 0, 0}};
  ASSERT_EQ(parent->create(&inflated, HOST_CREATE_INFLATE, &ip, 9), 0);
  ASSERT_EQ(StreamSeek(inflated, HOST_SEEK_END, 0), 0);
  EXPECT_EQ(StreamTell(inflated), text.size());
  ASSERT_EQ(StreamSeek(inflated, HOST_SEEK_SET, 0), 0);
  std::vector<uint8_t> out(4000);
  EXPECT_EQ(StreamRead(inflated, out.data(), 4000), 3000u);
  out.resize(3000);
  EXPECT_EQ(out, text);
  uint32_t put = 0;
  EXPECT_NE(inflated->write(inflated, out.data(), 1, &put), 0) << "read-only";
  inflated->close(inflated);
  window->close(window);

  // The window's bytes are not a zlib stream: no stream is made.
  HostWindowParams bad{parent, 0, 100};
  ASSERT_EQ(parent->create(&window, HOST_CREATE_WINDOW, &bad, 9), 0);
  HostInflateParams badIp{window, 0, 1, {0, 0, 0}};
  EXPECT_NE(parent->create(&inflated, HOST_CREATE_INFLATE, &badIp, 9), 0);
  window->close(window);
  HostStream* none = nullptr;
  EXPECT_NE(parent->create(&none, 77, nullptr, 9), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(StreamRead(parent, two, 2), 2u) << "the parent is still open";
  CloseHostStream(parent);
}

}  // namespace
