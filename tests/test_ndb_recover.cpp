// The recovery scan over built stores of the three variants: blocks and node
// B-tree pages placed past the store's end as a delete leaves them (a block
// whose BID the block B-tree no longer holds, a leaf page no tree reaches)
// are found with their BID, place, size and entries; a block or page whose
// CRC or signature is wrong, a BID the block B-tree still holds and a BID
// met intact at two places are not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ndb/recover.h"
#include "platform/crc32.h"
#include "recover_layouts.h"
#include "storebuild.h"
#include "test_ndb_support.h"

namespace {

using pstbuild::Variant;

using Layout = RecoverLayout;

uint16_t Sig(uint64_t ib, uint64_t bid) {
  const uint64_t x = ib ^ bid;
  return static_cast<uint16_t>((x >> 16) ^ x);
}

void Put16(std::vector<uint8_t>* b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutId(std::vector<uint8_t>* b, size_t at, uint64_t v, bool wide) {
  for (int i = 0; i < (wide ? 8 : 4); ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// What is done to the copy placed past the end.
enum class Fault { kNone, kCrc, kSignature, kLiveBid, kTwice };

struct Store {
  std::vector<uint8_t> bytes;
  pstbuild::BuildInfo info;
};

Store Build(const Layout& l) {
  pstbuild::StoreDesc d;
  d.options.variant = l.variant;
  pstbuild::Folder inbox;
  inbox.name = "Inbox";
  for (int i = 0; i < 2; ++i) {
    pstbuild::Message m;
    m.subject = "Message " + std::to_string(i);
    m.body = "body of message " + std::to_string(i);
    inbox.messages.push_back(m);
  }
  d.folders.push_back(inbox);
  Store s;
  std::string error;
  EXPECT_TRUE(pstbuild::BuildStore(d, &s.bytes, &s.info, &error)) << error;
  return s;
}

// Appends a copy of the block `from` at the end (one allocation unit
// aligned) under `bid`, with the fault; returns where it went.
uint64_t AppendBlock(Store* s, const Layout& l, const pstbuild::Landmark& from, uint64_t bid,
                     Fault fault) {
  const uint64_t ib = (s->bytes.size() + l.pageSize - 1) / l.pageSize * l.pageSize;
  s->bytes.resize(ib, 0);
  s->bytes.insert(s->bytes.end(), s->bytes.begin() + from.offset,
                  s->bytes.begin() + from.offset + from.size);
  const size_t t = ib + from.size - l.blockTrailer;
  if (l.wide)
    PutId(&s->bytes, t + 8, bid, true);
  else
    PutId(&s->bytes, t + 4, bid, false);
  Put16(&s->bytes, t + 2, fault == Fault::kSignature ? Sig(ib, bid) ^ 1 : Sig(ib, bid));
  if (fault == Fault::kCrc) s->bytes[ib] ^= 0x40;
  s->bytes.resize(s->bytes.size() + l.pageSize, 0);  // room after it, as a store has
  return ib;
}

// Appends a copy of the NBT leaf page `from` under a later page BID, the
// entry of `nid` given `bidData`, with its trailer made right for its new
// place (or its CRC left wrong).
uint64_t AppendPage(Store* s, const Layout& l, const pstbuild::Landmark& from, uint32_t nid,
                    uint64_t bidData, bool badCrc) {
  const uint64_t ib = (s->bytes.size() + l.pageSize - 1) / l.pageSize * l.pageSize;
  s->bytes.resize(ib, 0);
  s->bytes.insert(s->bytes.end(), s->bytes.begin() + from.offset,
                  s->bytes.begin() + from.offset + l.pageSize);
  const size_t meta = ib + l.entryArea;
  const uint32_t cEnt =
      l.pageSize == 4096 ? s->bytes[meta] | s->bytes[meta + 1] << 8 : s->bytes[meta];
  const uint32_t cbEnt = s->bytes[meta + (l.pageSize == 4096 ? 4 : 2)];
  for (uint32_t i = 0; i < cEnt; ++i) {
    const size_t e = ib + i * cbEnt;
    const uint32_t at = s->bytes[e] | s->bytes[e + 1] << 8 | s->bytes[e + 2] << 16 |
                        uint32_t{s->bytes[e + 3]} << 24;
    if (at == nid) PutId(&s->bytes, e + (l.wide ? 8 : 4), bidData, l.wide);
  }
  const size_t t = ib + l.pageTrailerAt;
  const uint64_t pageBid = from.id + 0x1000;
  PutId(&s->bytes, t + (l.wide ? 8 : 4), pageBid, l.wide);
  Put16(&s->bytes, t + 2, Sig(ib, pageBid));
  const uint32_t crc = StoreCrc32(s->bytes.data() + ib, l.pageTrailerAt) ^ (badCrc ? 1u : 0u);
  Put32(&s->bytes, t + (l.wide ? 4 : 8), crc);
  return ib;
}

std::vector<RecoveredBlock> Blocks(const RecoveryIndex& x) {
  return std::vector<RecoveredBlock>(x.blocks, x.blocks + x.blockCount);
}

class RecoverScan : public ::testing::TestWithParam<Layout> {};

TEST_P(RecoverScan, BlocksFoundOnlyWhenIntactAndNoLongerLive) {
  const Layout& l = GetParam();
  const struct {
    const char* what;
    Fault fault;
    bool found;
  } kCases[] = {
      {"an intact block no tree holds", Fault::kNone, true},
      {"its CRC fails", Fault::kCrc, false},
      {"its signature is not that of its place", Fault::kSignature, false},
      {"its BID is still live", Fault::kLiveBid, false},
      {"its BID is intact at two places", Fault::kTwice, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Store s = Build(l);
    const pstbuild::NodeInfo* msg = s.info.FindNode(s.info.messages.at(0));
    ASSERT_NE(msg, nullptr);
    const pstbuild::Landmark* data = s.info.FindBlock(msg->bidData);
    ASSERT_NE(data, nullptr);
    uint64_t top = 0;
    for (const auto& b : s.info.blocks) top = std::max(top, b.id);
    const uint64_t bid = c.fault == Fault::kLiveBid ? data->id : (top + 0x100) | (data->id & 3);
    const uint64_t ib = AppendBlock(&s, l, *data, bid, c.fault);
    if (c.fault == Fault::kTwice) AppendBlock(&s, l, *data, bid, Fault::kNone);

    NdbStore store;
    store.OpenBuffer(s.bytes, l.format);
    ASSERT_TRUE(store.opened);
    RecoveryIndex index{};
    ASSERT_TRUE(NdbScanForRecovery(store.stream, &index, &store.inst->ndb));
    EXPECT_EQ(index.bytesScanned, s.bytes.size());
    // The built store itself leaves nothing outside its trees.
    std::vector<RecoveredBlock> found = Blocks(index);
    EXPECT_EQ(found.size(), c.found ? 1u : 0u);
    if (c.found && found.size() == 1) {
      EXPECT_EQ(found[0].bid, bid & ~uint64_t{1});
      EXPECT_EQ(found[0].ib, ib);
      EXPECT_EQ(found[0].cb, data->dataSize);
      EXPECT_EQ(found[0].cbInflated, data->cbInflated);
      // A lookup of the BID reaches it only while the index is consulted.
      BlockEntry e{};
      EXPECT_FALSE(LookupBlock(store.stream, bid, &e, &store.inst->ndb));
      store.inst->ndb.recovered = &index;
      EXPECT_TRUE(LookupBlock(store.stream, bid, &e, &store.inst->ndb));
      EXPECT_EQ(e.ib, ib);
      store.inst->ndb.recovered = nullptr;
    }
    NdbReleaseRecovery(&index);
  }
}

TEST_P(RecoverScan, NodeEntriesOfLeftOverLeafPages) {
  const Layout& l = GetParam();
  for (bool badCrc : {false, true}) {
    SCOPED_TRACE(badCrc ? "page CRC fails" : "intact page");
    Store s = Build(l);
    const pstbuild::Landmark* leaf = nullptr;
    for (const auto& p : s.info.pages)
      if (p.kind == "nbt-page" && p.level == 0) leaf = &p;
    ASSERT_NE(leaf, nullptr);
    const uint32_t nid = s.info.messages.at(1);
    const uint64_t live = s.info.FindNode(nid)->bidData;
    const uint64_t older = live + 0x4000;
    (void)AppendPage(&s, l, *leaf, nid, older, badCrc);

    NdbStore store;
    store.OpenBuffer(s.bytes, l.format);
    ASSERT_TRUE(store.opened);
    RecoveryIndex index{};
    ASSERT_TRUE(NdbScanForRecovery(store.stream, &index, &store.inst->ndb));
    // The live leaf pages are read too (every entry of the store is there),
    // each version of a node once, the one of the latest page first; the
    // copy adds its other version of the message only when intact.
    const RecoveredNode* n = NdbFindRecoveredNode(&index, nid);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->entry.bidData, badCrc ? live : older);
    EXPECT_EQ(n->entry.nidParent, s.info.FindNode(nid)->nidParent);
    uint32_t versions = 0;
    for (uint32_t i = 0; i < index.nodeCount; ++i) versions += index.nodes[i].entry.nid == nid;
    EXPECT_EQ(versions, badCrc ? 1u : 2u);
    size_t kept = 0;  // the entries of messages and folders
    for (const auto& node : s.info.nodes)
      kept += (node.nid & 0x1F) == 0x02 || (node.nid & 0x1F) == 0x04;
    EXPECT_EQ(index.nodeCount, kept + (badCrc ? 0 : 1));
    NdbReleaseRecovery(&index);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, RecoverScan, ::testing::ValuesIn(kRecoverLayouts),
                         RecoverLayoutName());

}  // namespace
