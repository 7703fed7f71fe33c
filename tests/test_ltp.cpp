// Heap-on-node, property contexts, table contexts and the named-property map
// over small hand-made stores (test_ltp_store.h).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_ltp_store.h"

using namespace ltptest;

namespace {

uint16_t Get16At(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// A HeapBlock over caller bytes, as HnLoadBlock leaves a good block.
HeapBlock BlockOver(Bytes& b) {
  // The block borrows b's storage, so b must outlive it and must not grow while it is in use. The
  // page map pointer skips the allocation count and the 2-byte field after it, and so lands on the
  // first allocation offset.
  HeapBlock h{};
  h.data = {b.data(), static_cast<uint32_t>(b.size()), static_cast<uint32_t>(b.size())};
  h.ibHnpm = Get16At(b, 0);
  h.cAlloc = Get16At(b, h.ibHnpm);
  h.pageMap = b.data() + h.ibHnpm + 4;
  return h;
}

// Cycles through A to Z, so a copy cut short or shifted by a unit no longer matches. Repeat(28)
// ends in "AB".
std::u16string Repeat(size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(u'A' + i % 26));
  return s;
}

}  // namespace

// ---------------------------------------------------------------- heaps

TEST(Heap, AllocationRanges) {
  HeapBuilder h;
  h.Add({1, 2, 3, 4});
  h.Add({});
  h.Add({5, 6, 7, 8, 9, 10});
  Bytes b = h.Build(true, 0xBC, Hid(0, 1));  // allocations at 12, 16, 16..22; page map at 22
  HeapBlock blk = BlockOver(b);
  ASSERT_EQ(blk.cAlloc, 3);
  struct Case {
    uint32_t index;
    uint32_t start, end;
    bool usable;
  } cases[] = {
      {0, 0, 12, false},  // index 0 names no allocation
      {1, 12, 16, true},  //
      {2, 16, 16, true},  // empty allocation
      {3, 16, 22, true},  //
      {4, 22, 0, false},  // index cAlloc + 1: no end offset
      {5, 0, 0, false},   //
      {0x7FF, 0, 0, false},
  };
  for (const Case& c : cases) {
    AllocRange r = HnGetAlloc(&blk, c.index);
    EXPECT_EQ(r.start, c.start) << c.index;
    EXPECT_EQ(r.end, c.end) << c.index;
    AllocRange u{};
    EXPECT_EQ(HnAllocUsable(&blk, c.index, &u), c.usable) << c.index;
  }
  // End offset at the block's length: usable, but not under the strict rule.
  Bytes b2 = b;
  HeapBlock blk2 = BlockOver(b2);
  Put16(b2, blk2.ibHnpm + 4 + 2 * 3, static_cast<uint16_t>(b2.size()));
  AllocRange r{};
  EXPECT_TRUE(HnAllocUsable(&blk2, 3, &r));
  EXPECT_FALSE(HnAllocUsableStrict(&blk2, 3, &r));
  EXPECT_TRUE(HnAllocUsableStrict(&blk2, 1, &r));
  // Past the block, or start after end: not usable.
  Put16(b2, blk2.ibHnpm + 4 + 2 * 3, static_cast<uint16_t>(b2.size() + 1));
  EXPECT_FALSE(HnAllocUsable(&blk2, 3, &r));
  Put16(b2, blk2.ibHnpm + 4, 20);  // allocation 1 now starts after its end (16)
  EXPECT_FALSE(HnAllocUsable(&blk2, 1, &r));
}

TEST(Heap, LoadBlockChecks) {
  HeapBuilder h;
  h.Add({1, 2, 3, 4});
  const Bytes good = h.Build(true, 0xBC, Hid(0, 1));
  Bytes pastEnd = good;
  Put16(pastEnd, 0, static_cast<uint16_t>(good.size() - 4));  // page map header reaches the end
  Bytes bigCount = good;
  Put16(bigCount, Get16At(good, 0), 7);  // cAlloc 7: offsets run past the block
  Bytes other = h.Build(false);
  Bytes otherWithJunk = other;
  struct Case {
    const char* what;
    Bytes bytes;
    int first;
    bool ok;
    uint8_t clientSig;
    uint32_t userRoot;
  } cases[] = {
      {"first block", good, 1, true, 0xBC, Hid(0, 1)},
      {"same bytes as a later block: HNHDR fields not taken", good, 0, true, 0, 0},
      {"page map header at the end", pastEnd, 1, false, 0, 0},
      {"page map offsets past the end", bigCount, 1, false, 0, 0},
      {"later block", other, 0, true, 0, 0},
      {"2-byte later block", Bytes{2, 0}, 0, false, 0, 0},
      {"1-byte later block", Bytes{2}, 0, false, 0, 0},
      {"8-byte first block", Bytes{2, 0, 0xEC, 0xBC, 0, 0, 0, 0}, 1, false, 0, 0},
      {"empty block", Bytes{}, 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    MemStore s(PST_FORMAT_UNICODE);
    uint64_t bid = s.Data(c.bytes);
    uint64_t missing = s.Missing();
    s.Open();
    HeapBlock blk{};
    EXPECT_EQ(HnLoadBlock(s.S(), bid, c.first, &blk, &s.I()->ndb) != 0, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(blk.bid, bid) << c.what;
      EXPECT_EQ(blk.bClientSig, c.clientSig) << c.what;
      EXPECT_EQ(blk.hidUserRoot, c.userRoot) << c.what;
      EXPECT_EQ(blk.pageMap, blk.data.data + blk.ibHnpm + 4) << c.what;
    } else {
      EXPECT_EQ(blk.data.data, nullptr) << c.what << ": data released at once";
      EXPECT_EQ(blk.data.length, 0u) << c.what;
    }
    HnReleaseBlock(&blk);
    EXPECT_FALSE(HnLoadBlock(s.S(), missing, 1, &blk, &s.I()->ndb)) << "missing block";
    EXPECT_EQ(blk.data.data, nullptr);
  }
}

TEST(Heap, BlockCacheLoadsEachBlockOnce) {
  MemStore s(PST_FORMAT_UNICODE);
  HeapBuilder h;
  h.Add({9, 9});
  uint64_t b0 = s.Data(h.Build(true, 0xBC, Hid(0, 1)));
  uint64_t b1 = s.Data(h.Build(false));
  uint64_t b2 = s.Data(h.Build(false));
  uint64_t missing = s.Missing();
  uint64_t tiny = s.Data({4, 0});
  s.Open();
  uint64_t ids[] = {b0, b1, b2, missing, tiny};
  BidList list{ids, 5, 5};
  HeapCache cache{};
  HeapBlock* got = nullptr;
  ASSERT_TRUE(HnFindBlock(s.S(), &list, &cache, 1, &got, &s.I()->ndb));
  EXPECT_EQ(got->bid, b1);
  ASSERT_TRUE(HnFindBlock(s.S(), &list, &cache, 1, &got, &s.I()->ndb));
  EXPECT_EQ(cache.count, 1u) << "second HID naming block 1 uses the cache";
  ASSERT_TRUE(HnFindBlock(s.S(), &list, &cache, 2, &got, &s.I()->ndb));
  EXPECT_EQ(got->bid, b2);
  ASSERT_TRUE(HnFindBlock(s.S(), &list, &cache, 1, &got, &s.I()->ndb));
  EXPECT_EQ(got->bid, b1);
  EXPECT_EQ(cache.count, 2u);
  EXPECT_FALSE(HnFindBlock(s.S(), &list, &cache, 3, &got, &s.I()->ndb)) << "block not in the BBT";
  EXPECT_FALSE(HnFindBlock(s.S(), &list, &cache, 4, &got, &s.I()->ndb)) << "2-byte block";
  EXPECT_EQ(cache.count, 2u);
  EXPECT_EQ(cache.capacity, 3u) << "grown by one; the slot of a failed load is reused";
  EXPECT_FALSE(HnFindBlock(s.S(), &list, &cache, 5, &got, &s.I()->ndb)) << "index past the list";
  HnReleaseCache(&cache);
  EXPECT_EQ(cache.items, nullptr);
}

TEST(Heap, BlockCacheWithByteLimitDropsOldestAndReloads) {
  MemStore s(PST_FORMAT_UNICODE);
  HeapBuilder h;
  h.Add({9, 9});
  uint64_t b0 = s.Data(h.Build(true, 0xBC, Hid(0, 1)));
  uint64_t b1 = s.Data(h.Build(false));
  uint64_t b2 = s.Data(h.Build(false));
  s.Open();
  uint64_t ids[] = {b0, b1, b2};
  BidList list{ids, 3, 3};
  // Room for one block: each new block makes the older ones go.
  HeapCache cache{};
  cache.byteLimit = 1;
  HeapBlock* got = nullptr;
  ASSERT_TRUE(HnFindBlock(s.S(), &list, &cache, 1, &got, &s.I()->ndb));
  ASSERT_TRUE(HnFindBlock(s.S(), &list, &cache, 2, &got, &s.I()->ndb));
  EXPECT_EQ(cache.count, 1u);
  EXPECT_EQ(got->bid, b2);
  ASSERT_TRUE(HnFindBlock(s.S(), &list, &cache, 1, &got, &s.I()->ndb))
      << "a dropped block is read again";
  EXPECT_EQ(got->bid, b1);
  EXPECT_EQ(got->pageMap, got->data.data + got->ibHnpm + 4);
  AllocRange r;
  EXPECT_TRUE(HnAllocUsable(got, 1, &r));
  EXPECT_EQ(cache.count, 1u);
  EXPECT_EQ(cache.bytes, got->data.capacity);
  HnReleaseCache(&cache);
  // Without a limit nothing goes.
  ASSERT_TRUE(HnFindBlock(s.S(), &list, &cache, 1, &got, &s.I()->ndb));
  ASSERT_TRUE(HnFindBlock(s.S(), &list, &cache, 2, &got, &s.I()->ndb));
  EXPECT_EQ(cache.count, 2u);
  HnReleaseCache(&cache);
}

// ---------------------------------------------------------------- property contexts

namespace {

struct PcStore {
  MemStore store;
  uint64_t bid = 0;
  PropContext pc{};
  explicit PcStore(const Bytes& block, uint16_t format = PST_FORMAT_UNICODE) : store(format) {
    bid = store.Data(block);
    store.Open();
  }
  ~PcStore() { PcClose(&pc, &store.I()->ndb); }
  bool Open() { return PcOpen(store.S(), bid, &pc, &store.I()->ndb) != 0; }
};

// Compares raw bytes, so it covers each pointer and count in a struct, and padding as well. It
// holds only for a context that was cleared as a whole; n = 0 gives true.
bool IsZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace

TEST(PropContext, OpenChecksHeaderAndBth) {
  const Bytes good = PcBuilder().Value(0x67FF0003, 7).Build();
  // BTH header is allocation 1 at offset 12: hidRoot at 16.
  auto with = [&](size_t at, uint32_t v, int width) {
    Bytes b = good;
    Put(b, at, v, width);
    return b;
  };
  struct Case {
    const char* what;
    Bytes block;
    bool ok;
  } cases[] = {
      {"well formed", good, true},
      {"BTH with index levels is read as its records", with(15, 1, 1), true},
      {"table-context signature", with(3, 0x7C, 1), false},
      {"user root 0", with(4, 0, 4), false},
      {"user root in block 1", with(4, Hid(1, 1), 4), false},
      {"user root past the allocations", with(4, Hid(0, 9), 4), false},
      {"empty BTH: hidRoot 0", with(16, 0, 4), false},
      {"hidRoot past the allocations", with(16, Hid(0, 9), 4), false},
      {"hidRoot in a block the node lacks", with(16, Hid(1, 1), 4), false},
  };
  for (const Case& c : cases) {
    PcStore s(c.block);
    EXPECT_EQ(s.Open(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(IsZero(&s.pc, sizeof(s.pc))) << c.what << ": context released";
    }
  }
}

TEST(PropContext, RecordScanBounds) {
  PcStore one(PcBuilder().Value(0x67FF0003, 0x1234).Build());
  ASSERT_TRUE(one.Open());
  EXPECT_EQ(one.pc.recordsSize, 8);
  uint32_t v = 0;
  ASSERT_TRUE(PcGetSelected(0x67FF0003, &one.pc, &v));
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(one.store.I()->host.aborted, 0u);

  // The same record with its allocation cut to 7 bytes.
  Bytes b = PcBuilder().Value(0x67FF0003, 0x1234).Build();
  size_t pm = Get16At(b, 0);
  Put16(b, pm + 4 + 2 * 2, static_cast<uint16_t>(Get16At(b, pm + 4 + 2 * 2) - 1));
  PcStore seven(b);
  ASSERT_TRUE(seven.Open());
  EXPECT_EQ(seven.pc.recordsSize, 7);
  v = 0;
  EXPECT_FALSE(PcGetSelected(0x67FF0003, &seven.pc, &v));
  EXPECT_EQ(v, 0u);
}

TEST(PropContext, SelectedStrings) {
  Bytes e9 = Narrow("Caf");
  e9.push_back(0xE9);
  PcBuilder b;
  // Heap stores the bytes in an allocation and puts its HID in the record; Value writes the given
  // number straight into the record. That lets the Value lines below plant references whose text
  // the reader does not fetch.
  b.Heap(0x3001001F, Utf16(Repeat(300)))
      .Heap(0x001A001E, e9)
      .Value(0x3001001E, 0x21 | (5 << 5))  // an 8-bit name held in a subnode
      .Value(0x001A001F, Hid(1, 3))        // a UTF-16 class in heap block 1
      .Value(0x0E08001F, 0);               // a string tag the reader does not handle
  PcStore s(b.Build());
  ASSERT_TRUE(s.Open());
  // Three outcomes are told apart: text copied and cut to fit, the fallback "No Name" for a value
  // outside heap block 0, and not found. Capacity counts the terminator, so 256 leaves room for
  // 255 units.
  struct Case {
    const char* what;
    uint32_t tag;
    uint16_t capacity;
    bool found;
    std::u16string text;
  } cases[] = {
      {"300 units into 256", 0x3001001F, 256, true, Repeat(255)},
      {"300 units into 301", 0x3001001F, 301, true, Repeat(300)},
      {"capacity 1", 0x3001001F, 1, true, u""},
      {"capacity 0", 0x3001001F, 0, true, u""},
      {"8-bit byte 0xE9 is the unit 0x00E9", 0x001A001E, 100, true, u"Caf\u00E9"},
      {"8-bit value into 3 units", 0x001A001E, 3, true, u"Ca"},
      {"value in a subnode", 0x3001001E, 100, true, u"No Name"},
      {"value in another heap block", 0x001A001F, 100, true, u"No Name"},
      {"No Name within a small buffer", 0x001A001F, 4, true, u"No "},
      {"string tag not handled here", 0x0E08001F, 100, false, u""},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> buf(400, 0x5555);
    // The first unit of the buffer carries the capacity in and is overwritten by the text.
    // Capacity 0 still gets a terminator, so a caller must own at least one unit.
    buf[0] = c.capacity;
    EXPECT_EQ(PcGetSelected(c.tag, &s.pc, buf.data()) != 0, c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(Units(buf.data()), c.text) << c.what;
    } else {
      // A tag that isn't found leaves even the capacity in place, so the same buffer can be
      // offered again for another tag.
      EXPECT_EQ(buf[0], c.capacity) << c.what << ": buffer untouched";
      EXPECT_EQ(buf[1], 0x5555) << c.what;
    }
  }
  // 0x3001001E is held as 0x3001001F here: the UTF-16 record does not match.
  PcStore wide(PcBuilder().Heap(0x3001001F, Utf16(u"Inbox")).Build());
  ASSERT_TRUE(wide.Open());
  uint16_t buf[16] = {16};
  // The type is part of the match. This miss leaves buf[0] at 16, which is why the next call can
  // go ahead without setting the capacity again.
  EXPECT_FALSE(PcGetSelected(0x3001001E, &wide.pc, buf));
  EXPECT_TRUE(PcGetSelected(0x3001001F, &wide.pc, buf));
  EXPECT_EQ(Units(buf), u"Inbox");
  // A heap string whose HID has index 0 is passed over.
  PcStore zero(PcBuilder().Value(0x3001001F, 0).Build());
  ASSERT_TRUE(zero.Open());
  // The text "Inbox" has replaced the capacity in buf[0], so it has to be set again before another
  // call.
  buf[0] = 16;
  // HID 0 names no allocation, so the string counts as absent. A real HID in another heap block,
  // as in the cases above, gives "No Name" instead.
  EXPECT_FALSE(PcGetSelected(0x3001001F, &zero.pc, buf));
}

TEST(PropContext, SelectedValuesAndRecordKey) {
  Bytes key20(20);
  for (int i = 0; i < 20; ++i) key20[i] = static_cast<uint8_t>(0x10 + i);
  Bytes key12(key20.begin(), key20.begin() + 12);
  struct Case {
    const char* what;
    PcBuilder pc;
    uint32_t tag;
    bool found;
    Bytes expect;  // first bytes of the buffer, the rest stays 0xAA
  } cases[] = {
      {"password",
       PcBuilder().Value(0x67FF0003, 0xE61EB50F),
       0x67FF0003,
       true,
       {0x0F, 0xB5, 0x1E, 0xE6}},
      {"attach method", PcBuilder().Value(0x37050003, 6), 0x37050003, true, {6, 0, 0, 0}},
      {"entry stream HNID",
       PcBuilder().Value(0x00030102, 0x1234),
       0x00030102,
       true,
       {0x34, 0x12, 0, 0}},
      {"string stream HNID",
       PcBuilder().Value(0x00040102, 0x40),
       0x00040102,
       true,
       {0x40, 0, 0, 0}},
      {"record key of 12 bytes", PcBuilder().Heap(0x0FF90102, key12), 0x0FF90102, true, key12},
      {"record key of 20 bytes copies 16", PcBuilder().Heap(0x0FF90102, key20), 0x0FF90102, true,
       Bytes(key20.begin(), key20.begin() + 16)},
      {"record key in a subnode: found, nothing copied",
       PcBuilder().Value(0x0FF90102, 0x3F),
       0x0FF90102,
       true,
       {}},
      {"record key in block 1: found, nothing copied",
       PcBuilder().Value(0x0FF90102, Hid(1, 1)),
       0x0FF90102,
       true,
       {}},
      {"absent tag", PcBuilder().Value(0x67FF0003, 1), 0x37050003, false, {}},
      {"tag not handled here", PcBuilder().Value(0x0E080003, 1), 0x0E080003, false, {}},
  };
  for (const Case& c : cases) {
    PcStore s(c.pc.Build());
    ASSERT_TRUE(s.Open()) << c.what;
    Bytes buf(32, 0xAA);
    EXPECT_EQ(PcGetSelected(c.tag, &s.pc, buf.data()) != 0, c.found) << c.what;
    Bytes expect = c.expect;
    expect.resize(32, 0xAA);
    EXPECT_EQ(buf, expect) << c.what;
  }
}

TEST(PropContext, RecordsInLaterHeapBlock) {
  MemStore s(PST_FORMAT_UNICODE);
  // Block 0 holds the BTH header naming records in block 1.
  HeapBuilder h0;
  Bytes bth = {0xB5, 2, 6, 0, 0, 0, 0, 0};
  Put32(bth, 4, Hid(1, 2));
  h0.Add(bth);
  HeapBuilder h1;
  h1.Add(Utf16(u"unused"));
  Bytes recs;
  Put16(recs, 0, 0x67FF);
  Put16(recs, 2, 0x0003);
  Put32(recs, 4, 99);
  h1.Add(recs);
  uint64_t x = s.XBlock({s.Data(h0.Build(true, 0xBC, Hid(0, 1))), s.Data(h1.Build(false))});
  s.Open();
  PropContext pc{};
  ASSERT_TRUE(PcOpen(s.S(), x, &pc, &s.I()->ndb));
  EXPECT_EQ(pc.cache.count, 1u);
  uint32_t v = 0;
  EXPECT_TRUE(PcGetSelected(0x67FF0003, &pc, &v));
  EXPECT_EQ(v, 99u);
  PcClose(&pc, &s.I()->ndb);
  EXPECT_TRUE(IsZero(&pc, sizeof(pc)));
  PcClose(&pc, &s.I()->ndb);  // a released context can be released again
}

TEST(PropContext, SubnodeValues) {
  MemStore s(PST_FORMAT_UNICODE);
  uint64_t pcBid = s.Data(PcBuilder().Value(0x67FF0003, 1).Build());
  uint64_t d1 = s.Data(Narrow("first-"));
  uint64_t d3 = s.Data(Narrow("third"));
  uint64_t tree = s.XBlock({d1, s.Missing(), d3});
  uint64_t single = s.Data(Narrow("single block"));
  uint64_t subs = s.Subnodes({{0x801F, tree, 0}, {0x803F, single, 0}});
  s.Open();
  PropContext pc{};
  ASSERT_TRUE(PcOpen(s.S(), pcBid, &pc, &s.I()->ndb));
  BlockBuffer out{};
  EXPECT_FALSE(PcReadSubnodeValue(s.S(), 0x801F, &pc, &out, &s.I()->ndb)) << "no subnode tree set";
  pc.bidSub = subs;
  ASSERT_TRUE(PcReadSubnodeValue(s.S(), 0x801F, &pc, &out, &s.I()->ndb));
  EXPECT_EQ(std::string(out.data, out.data + out.length), "first-third")
      << "unreadable middle block left out";
  ReleaseBlockBuffer(&out);
  ASSERT_TRUE(PcReadSubnodeValue(s.S(), 0x803F, &pc, &out, &s.I()->ndb));
  EXPECT_EQ(std::string(out.data, out.data + out.length), "single block");
  ReleaseBlockBuffer(&out);
  EXPECT_FALSE(PcReadSubnodeValue(s.S(), 0x805F, &pc, &out, &s.I()->ndb)) << "absent subnode";
  pc.bidSub = s.Missing();
  EXPECT_FALSE(PcReadSubnodeValue(s.S(), 0x803F, &pc, &out, &s.I()->ndb))
      << "subnode tree not in the BBT";
  ReleaseBlockBuffer(&out);
  PcClose(&pc, &s.I()->ndb);
}

// ---------------------------------------------------------------- table contexts

namespace {

// Contents-table columns of these tests: cbRow 44, existence bitmap at 40
// (left all zero: the reader does not consult it).
std::vector<Column> StdColumns(bool wide) {
  const uint32_t t = wide ? 0x1F : 0x1E;
  return {{0x67F20003, 0, 4, 0},      {0x00370000 | t, 4, 4, 1}, {0x00420000 | t, 8, 4, 2},
          {0x001A0000 | t, 12, 4, 3}, {0x0E070003, 16, 4, 4},    {0x0E080003, 20, 4, 5},
          {0x0E060040, 24, 8, 6},     {0x30080040, 32, 8, 7}};
}
constexpr uint16_t kCbRow = 44;

struct RowSpec {
  uint32_t id;
  uint32_t subject = 0, sender = 0, cls = 0, flags = 0, size = 0;
  uint64_t delivery = 0, modified = 0;
};

// Writes rows back to back at the offsets StdColumns declares. Resizing fills with zeros, so bytes
// 40 to 43 of each row stay 0. Row r starts at r * 44, so row 2 starts at 88.
Bytes Rows(const std::vector<RowSpec>& rows) {
  Bytes b;
  for (const RowSpec& r : rows) {
    size_t at = b.size();
    b.resize(at + kCbRow);
    Put32(b, at, r.id);
    Put32(b, at + 4, r.subject);
    Put32(b, at + 8, r.sender);
    Put32(b, at + 12, r.cls);
    Put32(b, at + 16, r.flags);
    Put32(b, at + 20, r.size);
    Put64(b, at + 24, r.delivery);
    Put64(b, at + 32, r.modified);
  }
  return b;
}

// Block 0 of a table heap: allocation 1 is the TCINFO, the rest values.
struct TcHeap {
  HeapBuilder heap;
  TcHeap() { heap.Add({}); }
  uint32_t Add(const Bytes& b) { return Hid(0, heap.Add(b)); }
  Bytes Build(const std::vector<Column>& cols, uint16_t cbRow, uint32_t hnidRows,
              uint8_t sig = 0x7C) {
    heap.allocs[0] = TcInfo(cols, cbRow, hnidRows);
    return heap.Build(true, sig, Hid(0, 1));
  }
};

struct OpenTable {
  MemStore* store;
  TableContext tc{};
  bool ok;
  OpenTable(MemStore& s, uint64_t data, uint64_t sub) : store(&s) {
    ok = TcOpen(s.S(), data, sub, &tc, &s.I()->ndb) != 0;
  }
  ~OpenTable() { TcClose(&tc, &store->I()->ndb); }
  // Reads row r as the store walk does: the row-matrix block that holds it.
  bool Row(uint32_t r, MessageSummary* out) {
    if (tc.rowBlocks.count != 0) {
      uint32_t b = r / tc.rowsPerBlock;
      if (b >= tc.rowBlocks.count) return false;
      if (tc.rowBlocks.items[b] != tc.loadedBlock) {
        if (!ReadBlock(store->S(), tc.rowBlocks.items[b], &tc.rowData, &store->I()->ndb))
          return false;
        tc.loadedBlock = tc.rowBlocks.items[b];
      }
    }
    return TcReadSummary(store->S(), &tc, r, tc.rowData.data, tc.rowData.length, out,
                         &store->I()->ndb) != 0;
  }
};

// Clears the bits below the top 53 before converting, so the cast is exact and can't round up.
// 2^53 + 3 has 54 bits, loses the lowest and gives 2^53 + 2, where a plain cast would give 2^53 +
// 4. v must not be 0, for which the leading-zero count is undefined.
double Truncated53(uint64_t v) {
  int z = __builtin_clzll(v);
  uint64_t keep = 64 - z > 53 ? v & ~((uint64_t{1} << (64 - z - 53)) - 1) : v;
  return static_cast<double>(keep);
}

}  // namespace

TEST(TableContext, OpenRefuses) {
  using Setup = std::function<void(MemStore&, uint64_t*, uint64_t*)>;
  auto table = [](uint16_t cbRow, uint32_t rowsOverride, uint8_t sig) {
    return [=](MemStore& s, uint64_t* data, uint64_t*) {
      TcHeap t;
      uint32_t rows = t.Add(Rows({{0x24}}));
      *data =
          s.Data(t.Build(StdColumns(true), cbRow, rowsOverride == 1 ? rows : rowsOverride, sig));
    };
  };
  struct Case {
    const char* what;
    Setup setup;
    bool ok;
  } cases[] = {
      {"well formed", table(kCbRow, 1, 0x7C), true},
      {"no rows: hnidRows 0", table(kCbRow, 0, 0x7C), false},
      {"property-context signature", table(kCbRow, 1, 0xBC), false},
      {"cbRow 0", table(0, 1, 0x7C), false},
      {"a row wider than a block: 0 rows per block", table(8177, 1, 0x7C), false},
      {"widest row that fits a block", table(8176, 1, 0x7C), true},
      {"row matrix past the allocations", table(kCbRow, Hid(0, 9), 0x7C), false},
      {"row matrix HID with index 0", table(kCbRow, Hid(1, 0), 0x7C), false},
      {"row matrix in a block the node lacks", table(kCbRow, Hid(1, 1), 0x7C), false},
      {"descriptors run past the block",
       [](MemStore& s, uint64_t* data, uint64_t*) {
         TcHeap t;
         uint32_t rows = t.Add(Rows({{0x24}}));
         Bytes b = t.Build(StdColumns(true), kCbRow, rows);
         b[13] = 200;  // cCols of the TCINFO at offset 12
         *data = s.Data(b);
       },
       false},
      {"user root with a hidType",
       [](MemStore& s, uint64_t* data, uint64_t*) {
         TcHeap t;
         Bytes b = t.Build(StdColumns(true), kCbRow, t.Add(Rows({{0x24}})));
         Put32(b, 4, Hid(0, 1) | 1);
         *data = s.Data(b);
       },
       false},
      {"subnode tree not in the BBT",
       [](MemStore& s, uint64_t* data, uint64_t* sub) {
         TcHeap t;
         *data = s.Data(t.Build(StdColumns(true), kCbRow, t.Add(Rows({{0x24}}))));
         *sub = s.Missing();
       },
       false},
      {"row-matrix subnode absent",
       [](MemStore& s, uint64_t* data, uint64_t* sub) {
         TcHeap t;
         *data = s.Data(t.Build(StdColumns(true), kCbRow, 0x10F));
         *sub = s.Subnodes({{0x12F, s.Data(Rows({{0x24}})), 0}});
       },
       false},
      {"row-matrix NID without a subnode tree",
       [](MemStore& s, uint64_t* data, uint64_t*) {
         TcHeap t;
         *data = s.Data(t.Build(StdColumns(true), kCbRow, 0x10F));
       },
       false},
  };
  for (const Case& c : cases) {
    MemStore s(PST_FORMAT_UNICODE);
    uint64_t data = 0, sub = 0;
    c.setup(s, &data, &sub);
    s.Open();
    OpenTable t(s, data, sub);
    EXPECT_EQ(t.ok, c.ok) << c.what;
    if (!c.ok) {
      // Only a table without rows says so: it is sound, only empty.
      EXPECT_EQ(t.tc.withoutRows, std::string(c.what).rfind("no rows", 0) == 0 ? 1 : 0) << c.what;
      t.tc.withoutRows = 0;
      EXPECT_TRUE(IsZero(&t.tc, sizeof(t.tc))) << c.what << ": context released";
    }
  }
}

TEST(TableContext, RowsPerBlock) {
  struct Case {
    uint16_t format;
    uint16_t cbRow;
    uint32_t rowsPerBlock;  // 0: refused
  } cases[] = {
      {PST_FORMAT_UNICODE, 44, 185},    {PST_FORMAT_UNICODE, 40, 204},
      {PST_FORMAT_UNICODE, 8176, 1},    {PST_FORMAT_UNICODE, 8180, 0},
      {PST_FORMAT_ANSI, 44, 185},       {PST_FORMAT_ANSI, 40, 204},
      {PST_FORMAT_ANSI, 8180, 1},       {PST_FORMAT_ANSI, 8181, 0},
      {PST_FORMAT_UNICODE4K, 44, 1488}, {PST_FORMAT_UNICODE4K, 8180, 8},
      {PST_FORMAT_UNICODE4K, 65512, 1}, {PST_FORMAT_UNICODE4K, 65513, 0},
  };
  for (const Case& c : cases) {
    MemStore s(c.format);
    TcHeap t;
    uint64_t data =
        s.Data(t.Build(StdColumns(c.format != PST_FORMAT_ANSI), c.cbRow, t.Add(Rows({{0x24}}))));
    s.Open();
    OpenTable tab(s, data, 0);
    EXPECT_EQ(tab.ok, c.rowsPerBlock != 0) << c.format << " " << c.cbRow;
    EXPECT_EQ(tab.tc.rowsPerBlock, c.rowsPerBlock) << c.format << " " << c.cbRow;
  }
}

TEST(TableContext, HeapRowsIntoSummaries) {
  MemStore s(PST_FORMAT_UNICODE);
  TcHeap t;
  const uint64_t delivery = 130701323530000000ull;  // 57 significant bits: truncated
  const uint64_t modified = (uint64_t{1} << 53) + 3;
  uint32_t subject = t.Add(Utf16(u"Quarterly report"));
  uint32_t sender = t.Add(Utf16(u"Ann Smith"));
  uint32_t cls = t.Add(Utf16(u"IPM.Note"));
  uint32_t rows = t.Add(Rows({{0x200024, subject, sender, cls, 0x01, 1234, delivery, modified},
                              {0x200044, 0, 0, cls, 0x00},
                              {0x200064, 0, 0, 0, 0x41},
                              {0x200084, 0, 0, 0, 0x40}}));
  auto cols = StdColumns(true);
  cols.push_back({0x00170003, 1000, 4, 8});            // importance: past the row data
  cols.push_back({0x00360003, 4 * kCbRow - 2, 4, 9});  // sensitivity: only 2 bytes left in row 0
  uint64_t data = s.Data(t.Build(cols, kCbRow, rows));
  s.Open();
  OpenTable tab(s, data, 0);
  ASSERT_TRUE(tab.ok);
  EXPECT_EQ(tab.tc.cCols, cols.size());
  EXPECT_EQ(tab.tc.rowsPerBlock, 185u);
  EXPECT_EQ(tab.tc.rowBlocks.count, 0u);
  EXPECT_EQ(tab.tc.rowData.length, 4u * kCbRow);

  MessageSummary m;
  ASSERT_TRUE(tab.Row(0, &m));
  EXPECT_EQ(m.rowId, 0x200024u);
  EXPECT_EQ(Units(m.subject), u"Quarterly report");
  EXPECT_EQ(Units(m.senderName), u"Ann Smith");
  EXPECT_EQ(Units(m.messageClass), u"IPM.Note");
  EXPECT_EQ(m.messageSize, 1234u);
  EXPECT_EQ(m.deliveryTime.ticks, Truncated53(delivery));
  EXPECT_EQ(m.modificationTime.ticks, static_cast<double>((uint64_t{1} << 53) + 2));
  EXPECT_EQ(m.submitTime.ticks, 0.0) << "no column";
  EXPECT_EQ(m.importance, 0u);
  EXPECT_EQ(m.sensitivity, 0u);
  EXPECT_EQ(m.readState, 4u);
  ASSERT_TRUE(tab.Row(1, &m));
  EXPECT_EQ(Units(m.subject), u"") << "HNID 0";
  EXPECT_EQ(Units(m.messageClass), u"IPM.Note");
  EXPECT_EQ(m.readState, 11u);
  ASSERT_TRUE(tab.Row(2, &m));
  EXPECT_EQ(m.flags, 0x41u);
  EXPECT_EQ(m.readState, 0u) << "associated";
  ASSERT_TRUE(tab.Row(3, &m));
  EXPECT_EQ(m.readState, 0u);
  EXPECT_FALSE(tab.Row(4, &m));
  EXPECT_EQ(tab.tc.cache.count, 0u) << "block 0 never enters the cache";

  // Without a flags column the read state stays 0.
  MemStore s2(PST_FORMAT_UNICODE);
  TcHeap t2;
  auto noFlags = StdColumns(true);
  noFlags.erase(noFlags.begin() + 4);
  uint64_t data2 = s2.Data(t2.Build(noFlags, kCbRow, t2.Add(Rows({{0x24, 0, 0, 0, 0x01}}))));
  s2.Open();
  OpenTable tab2(s2, data2, 0);
  ASSERT_TRUE(tab2.ok);
  ASSERT_TRUE(tab2.Row(0, &m));
  EXPECT_EQ(m.readState, 0u);
  EXPECT_EQ(m.flags, 0u);
}

TEST(TableContext, EightBitTextLimits) {
  MemStore s(PST_FORMAT_ANSI);
  TcHeap t;
  Bytes subject(300);
  for (int i = 0; i < 300; ++i) subject[i] = static_cast<uint8_t>('a' + i % 26);
  Bytes sender = Narrow("Ren");
  sender.push_back(0xE9);
  uint32_t subj = t.Add(subject);
  uint32_t snd = t.Add(sender);
  uint64_t data = s.Data(t.Build(StdColumns(false), kCbRow, t.Add(Rows({{0x24, subj, snd}}))));
  s.Open();
  OpenTable tab(s, data, 0);
  ASSERT_TRUE(tab.ok);
  MessageSummary m;
  ASSERT_TRUE(tab.Row(0, &m));
  std::u16string want;
  // The subject of 300 bytes is cut at 258 units, and the row still reads successfully.
  for (int i = 0; i < 258; ++i) want.push_back(static_cast<char16_t>(subject[i]));
  EXPECT_EQ(Units(m.subject), want) << "first 258 bytes as units";
  EXPECT_EQ(Units(m.senderName), u"Ren\u00E9");
}

TEST(TableContext, RowMatrixInSubnodeBlocks) {
  MemStore s(PST_FORMAT_UNICODE);
  TcHeap t;
  HeapBuilder second;
  second.Add(Utf16(u"From block one"));
  std::vector<RowSpec> all;
  for (uint32_t r = 0; r < 380; ++r) all.push_back({0x10000 + r});
  all[0].subject = Hid(1, 1);
  all[186].subject = Hid(1, 1);
  all[1].subject = 0x13F;  // subnode over two blocks: the first only
  all[2].sender = 0x15F;   // subnode of one block
  Bytes m = Rows(all);
  uint64_t rb0 = s.Data(Bytes(m.begin(), m.begin() + 185 * kCbRow));
  uint64_t rb1 = s.Data(Bytes(m.begin() + 185 * kCbRow, m.begin() + 370 * kCbRow));
  uint64_t rb2 = s.Data(Bytes(m.begin() + 370 * kCbRow, m.end()));
  uint64_t text = s.XBlock({s.Data(Utf16(u"Part one")), s.Data(Utf16(u" part two"))});
  uint64_t sub = s.Subnodes({{0x10F, s.XBlock({rb0, rb1, rb2}), 0},
                             {0x13F, text, 0},
                             {0x15F, s.Data(Utf16(u"Subnode sender")), 0}});
  uint64_t data =
      s.XBlock({s.Data(t.Build(StdColumns(true), kCbRow, 0x10F)), s.Data(second.Build(false))});
  s.Open();
  OpenTable tab(s, data, sub);
  ASSERT_TRUE(tab.ok);
  EXPECT_EQ(tab.tc.rowsPerBlock, 185u);
  EXPECT_EQ(tab.tc.rowBlocks.count, 3u);
  MessageSummary sm;
  for (uint32_t r = 0; r < 380; ++r) {
    ASSERT_TRUE(tab.Row(r, &sm)) << r;
    ASSERT_EQ(sm.rowId, 0x10000 + r) << r;
    if (r == 185) {
      EXPECT_EQ(tab.tc.loadedBlock, rb1) << "row 185 opens the second block";
    }
    if (r == 0 || r == 186) {
      EXPECT_EQ(Units(sm.subject), u"From block one") << r;
    }
    if (r == 1) {
      EXPECT_EQ(Units(sm.subject), u"Part one");
    }
    if (r == 2) {
      EXPECT_EQ(Units(sm.senderName), u"Subnode sender");
    }
  }
  EXPECT_EQ(tab.tc.cache.count, 1u) << "heap block 1 loaded once for two rows";
  EXPECT_FALSE(tab.Row(380, &sm)) << "the last block ends after 10 rows";
  EXPECT_FALSE(tab.Row(555, &sm));
}

// In this format a block index can arrive multiplied by 8. With 18 blocks in the heap, 16 is read
// as 2 and 8 as 1, although blocks 16 and 8 exist; 17 is no multiple of 8 and stays; 20 is out of
// range and becomes 20 / 8 = 2.
TEST(TableContext, FourKiBBlockIndexAndAuxiliaryHeap) {
  for (bool withAux : {true, false}) {
    MemStore s(PST_FORMAT_UNICODE4K);
    TcHeap t;
    // The two text cells go to different heaps: subjects to the table's own, senders to the
    // auxiliary one. Hid(0, 1) as a sender is therefore "Aux sender one" and not allocation 1 of
    // the table heap, which holds the table header.
    uint32_t rows = t.Add(Rows({{0x24, Hid(16, 1), Hid(0, 1)},
                                {0x44, Hid(17, 1), Hid(0, 2)},
                                {0x64, Hid(8, 1), Hid(20, 1)},
                                {0x84, Hid(20, 1)}}));
    std::vector<uint64_t> bids = {s.Data(t.Build(StdColumns(true), kCbRow, rows))};
    for (int k = 1; k < 18; ++k) {
      HeapBuilder h;
      std::string label = "block " + std::to_string(k);
      h.Add(Utf16(std::u16string(label.begin(), label.end())));
      bids.push_back(s.Data(h.Build(false)));
    }
    HeapBuilder aux;
    aux.Add(Utf16(u"Aux sender one"));
    aux.Add(Utf16(u"Aux sender two"));
    // A subnode that is plain text and not a heap. On its own it must not be taken for the
    // auxiliary heap, which the second pass checks through a client signature of 0.
    std::vector<MemStore::Sub> subs = {{0x521, s.Data(Utf16(u"ignored")), 0}};
    if (withAux) subs.push_back({0x541, s.Data(aux.Build(true, 0xA5, 0)), 0});
    uint64_t sub = s.Subnodes(subs);
    uint64_t data = s.XBlock(bids);
    s.Open();
    OpenTable tab(s, data, sub);
    ASSERT_TRUE(tab.ok);
    EXPECT_EQ(tab.tc.rowsPerBlock, 1488u);
    // Without an auxiliary heap the table still opens; its senders just come out empty.
    EXPECT_EQ(tab.tc.auxHeap.firstBlock.bClientSig, withAux ? 0xA5 : 0);
    MessageSummary m;
    ASSERT_TRUE(tab.Row(0, &m));
    EXPECT_EQ(Units(m.subject), u"block 2") << "block index 16 is block 2";
    EXPECT_EQ(Units(m.senderName), withAux ? u"Aux sender one" : u"");
    ASSERT_TRUE(tab.Row(1, &m));
    EXPECT_EQ(Units(m.subject), u"block 17") << "block index 17 stays 17";
    EXPECT_EQ(Units(m.senderName), withAux ? u"Aux sender two" : u"");
    ASSERT_TRUE(tab.Row(2, &m));
    EXPECT_EQ(Units(m.subject), u"block 1");
    EXPECT_EQ(Units(m.senderName), u"") << "index 20 is 2 in a heap of one block";
    // The same Hid(20, 1) that finds nothing as a sender in row 2 works here as a subject, because
    // the table heap does have a block 2.
    ASSERT_TRUE(tab.Row(3, &m));
    EXPECT_EQ(Units(m.subject), u"block 2") << "20 / 8";
  }
}

TEST(TableContext, TicksToDouble) {
  struct Case {
    uint64_t ticks;
    bool written;
    uint64_t expectBits;
  } cases[] = {
      {0, false, 0},
      {(uint64_t{1} << 52) - 1, false, 0},
      {uint64_t{1} << 52, true, 0x4330000000000000ull},        // 2^52 exactly
      {(uint64_t{1} << 53) + 3, true, 0x4340000000000001ull},  // 2^53 + 2: truncated
      {~uint64_t{0}, true, 0xC3EFFFFFFFFFFFFFull},             // top bit: sign set too
      {0x01D0582948ADD680ull, true, 0x437D0582948ADD68ull},
  };
  for (const Case& c : cases) {
    uint64_t out = 0x1111;
    TicksToDouble(c.ticks, &out);
    EXPECT_EQ(out, c.written ? c.expectBits : 0x1111u) << std::hex << c.ticks;
  }
  double d = 0;
  TicksToDouble((uint64_t{1} << 53) + 3, &d);
  EXPECT_EQ(d, 9007199254740994.0);
}

// ---------------------------------------------------------------- named-property map

TEST(NamedProps, WellKnownLidTable) {
  const uint32_t perSet[8] = {21, 5, 19, 34, 3, 10, 60, 1};
  uint32_t counted[8] = {};
  for (int i = 0; i < kWellKnownLidCount; ++i) {
    ASSERT_LT(WellKnownLidTable[i].setIndex, 8u);
    ++counted[WellKnownLidTable[i].setIndex];
    if (i > 0) {
      EXPECT_LT(WellKnownLidTable[i - 1].lid, WellKnownLidTable[i].lid) << i;
    }
  }
  for (int s = 0; s < 8; ++s) {
    EXPECT_EQ(counted[s], perSet[s]) << "set " << s;
  }
  EXPECT_EQ(WellKnownLidTable[0].lid, 0u);
  EXPECT_EQ(WellKnownLidTable[0].setIndex, 7u);
  EXPECT_EQ(WellKnownLidTable[152].lid, 0x8B05u);
  const uint8_t common[16] = {0x08, 0x20, 0x06, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  const uint8_t meeting[16] = {0x90, 0xDA, 0xD8, 0x6E, 0x0B, 0x45, 0x1B, 0x10,
                               0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05};
  EXPECT_EQ(std::memcmp(PropertySetGuidTable[0], common, 16), 0);
  EXPECT_EQ(std::memcmp(PropertySetGuidTable[4], meeting, 16), 0);
  EXPECT_EQ(PropertySetGuidTable[6][0], 0x04);
}

namespace {

// One 8-byte record: id, a word with the GUID index above a string bit, and the property index.
// GUID index 1 with the string bit gives 3. For a string name, id is the byte offset of the name
// in the string stream.
Bytes NameId(uint32_t id, bool string, uint16_t propIdx, uint16_t guid = 1) {
  Bytes b(8);
  Put32(b, 0, id);
  Put16(b, 4, static_cast<uint16_t>((guid << 1) | (string ? 1 : 0)));
  Put16(b, 6, propIdx);
  return b;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// Byte length, UTF-16 text, then zeros up to a multiple of 4; the length leaves the padding out.
// "Categories" takes 4 + 20 = 24 bytes, which puts the next entry at offset 24.
Bytes NameEntry(const std::u16string& name) {
  Bytes b(4);
  Put32(b, 0, static_cast<uint32_t>(2 * name.size()));
  Bytes u = Utf16(name);
  b.insert(b.end(), u.begin(), u.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

struct Entry {
  uint32_t lid, set;
  uint16_t idx;
};

std::vector<Entry> MapOf(const FilterInstance* inst) {
  std::vector<Entry> out;
  for (uint32_t i = 0; i < inst->ltp.namedPropCount; ++i) {
    const NamedPropEntry& e = inst->ltp.namedPropMap[i];
    EXPECT_EQ(e.outputIndex, 0xFFFF);
    out.push_back({e.lid, e.setIndex, e.npidOffset});
  }
  return out;
}

bool operator==(const Entry& a, const Entry& b) {
  return a.lid == b.lid && a.set == b.set && a.idx == b.idx;
}
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << std::hex << e.lid << "," << e.set << "," << e.idx << "}";
}

}  // namespace

TEST(NamedProps, BuildFromStreams) {
  const Bytes strings = Concat(
      {NameEntry(u"Categories"), NameEntry(u"Keywords")});  // Keywords at 24, ends the stream
  struct Case {
    const char* what;
    Bytes entries;
    const Bytes* strings;
    std::vector<Entry> expect;
  } cases[] = {
      {"24-byte stream: two known LIDs around an unknown one",
       Concat({NameId(0x8501, false, 0), NameId(0x9999, false, 1), NameId(0x8B00, false, 2)}),
       nullptr,
       {{0x8501, 0, 0}, {0x8B00, 1, 2}}},
      {"Keywords at the end of the string stream; Categories skipped",
       Concat({NameId(0, true, 5), NameId(24, true, 6)}),
       &strings,
       {{0, 8, 6}}},
      {"LID 0", NameId(0, false, 3), nullptr, {{0, 7, 3}}},
      {"string names without a string stream; numeric ones kept",
       Concat({NameId(24, true, 6), NameId(0x8005, false, 7)}),
       nullptr,
       {{0x8005, 6, 7}}},
      {"LID named in another set keeps the table's set",
       NameId(0x8501, false, 9, 0x10),
       nullptr,
       {{0x8501, 0, 9}}},
      {"name offset outside the stream", NameId(4000, true, 1), &strings, {}},
      {"name offset with no room for the name", NameId(28, true, 1), &strings, {}},
      {"trailing partial record ignored",
       Concat({NameId(0x8503, false, 1), Bytes{1, 2, 3}}),
       nullptr,
       {{0x8503, 0, 1}}},
      {"empty entry stream", Bytes{}, nullptr, {}},
  };
  for (const Case& c : cases) {
    auto* inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
    InstanceBindLayers(inst);
    NameMapBuild(c.entries.data(), static_cast<uint32_t>(c.entries.size()),
                 c.strings ? c.strings->data() : nullptr,
                 c.strings ? static_cast<uint32_t>(c.strings->size()) : 0, &inst->ltp, &inst->host);
    EXPECT_EQ(MapOf(inst), c.expect) << c.what;
    EXPECT_NE(inst->ltp.namedPropMap, nullptr) << c.what;
    EXPECT_EQ(inst->host.aborted, 0u) << c.what;
    PlatformFree(inst->ltp.namedPropMap);
    PlatformFree(inst);
  }
}

TEST(NamedProps, GrowthAndShrink) {
  struct Case {
    uint32_t entries;
    uint32_t capacity;
  } cases[] = {{100, 100}, {152, 152}, {153, 153}, {154, 281}, {200, 281}, {282, 409}};
  for (const Case& c : cases) {
    Bytes stream;
    for (uint32_t i = 0; i < c.entries; ++i) {
      Bytes r =
          NameId(WellKnownLidTable[i % kWellKnownLidCount].lid, false, static_cast<uint16_t>(i));
      stream.insert(stream.end(), r.begin(), r.end());
    }
    auto* inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
    InstanceBindLayers(inst);
    NameMapBuild(stream.data(), static_cast<uint32_t>(stream.size()), nullptr, 0, &inst->ltp,
                 &inst->host);
    ASSERT_EQ(inst->ltp.namedPropCount, c.entries);
    EXPECT_EQ(inst->ltp.namedPropMap[c.entries - 1].npidOffset, c.entries - 1);
    size_t usable = malloc_usable_size(inst->ltp.namedPropMap);
    EXPECT_GE(usable, c.capacity * sizeof(NamedPropEntry)) << c.entries;
    EXPECT_LT(usable, c.capacity * sizeof(NamedPropEntry) + 32) << c.entries;
    PlatformFree(inst->ltp.namedPropMap);
    PlatformFree(inst);
  }
}

TEST(NamedProps, LoadFromMapNode) {
  const Bytes entries =
      Concat({NameId(0x8501, false, 0), NameId(0, true, 1), NameId(0x8B00, false, 2)});
  const Bytes strings = NameEntry(u"Keywords");
  struct Case {
    const char* what;
    int layout;  // 0 both in the heap, 1 entries in a subnode, 2 no string stream, 3 entry HNID index 0
    bool loaded;
    std::vector<Entry> expect;
  } cases[] = {
      {"both streams in the heap", 0, true, {{0x8501, 0, 0}, {0, 8, 1}, {0x8B00, 1, 2}}},
      {"entry stream in a subnode", 1, true, {{0x8501, 0, 0}, {0, 8, 1}, {0x8B00, 1, 2}}},
      {"no string stream", 2, true, {{0x8501, 0, 0}, {0x8B00, 1, 2}}},
      {"entry stream HNID without an index", 3, false, {}},
  };
  for (const Case& c : cases) {
    MemStore s(PST_FORMAT_UNICODE);
    PcBuilder pc;
    uint64_t sub = 0;
    if (c.layout == 1) {
      pc.Value(0x00030102, 0x60F);
      sub = s.Subnodes({{0x60F,
                         s.XBlock({s.Data(Bytes(entries.begin(), entries.begin() + 8)),
                                   s.Data(Bytes(entries.begin() + 8, entries.end()))}),
                         0}});
    } else if (c.layout == 3) {
      pc.Value(0x00030102, Hid(1, 0));
    } else {
      pc.Heap(0x00030102, entries);
    }
    if (c.layout != 2) pc.Heap(0x00040102, strings);
    uint64_t data = s.Data(pc.Build());
    s.Open();
    EXPECT_EQ(NameMapLoad(s.S(), data, sub, &s.I()->ltp, &s.I()->ndb) != 0, c.loaded) << c.what;
    EXPECT_EQ(MapOf(s.I()), c.expect) << c.what;
  }
}
