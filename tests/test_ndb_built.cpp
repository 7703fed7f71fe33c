// Node database over stores from the store builder, in every variant and
// encoding: the NBT walk and every lookup agree with the builder's
// description, every block is found where the builder put it and reads to
// its inflated size, data and subnode trees expand to the bytes written, and
// damaged trees (children pointing back up) fail without hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/instance.h"
#include "hostcall/host_calls.h"
#include "storebuild.h"
#include "test_ndb_support.h"

namespace {

using pstbuild::Encoding;
using pstbuild::Variant;

uint16_t FormatOf(Variant v) {
  return v == Variant::kAnsi      ? PST_FORMAT_ANSI
         : v == Variant::kUnicode ? PST_FORMAT_UNICODE
                                  : PST_FORMAT_UNICODE4K;
}

struct Config {
  Variant variant;
  Encoding encoding;
  bool smallBlocks;  // 256-byte blocks and B-tree fan-out 3: deep trees, XXBLOCKs, SIBLOCKs
};

std::string ConfigName(const Config& c) {
  std::string n = c.variant == Variant::kAnsi      ? "Ansi"
                  : c.variant == Variant::kUnicode ? "Unicode"
                                                   : "Unicode4k";
  n += c.encoding == Encoding::kNone      ? "_None"
       : c.encoding == Encoding::kPermute ? "_Permute"
                                          : "_Cyclic";
  n += c.smallBlocks ? "_SmallBlocks" : "_LargeBody";
  return n;
}

// A body long enough for several data blocks (an XXBLOCK with small blocks),
// and compressible for the 4 KiB variant.
std::string Body(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i)
    s += "line " + std::to_string(i) + " of the node database body. ";
  s.resize(n);
  return s;
}

pstbuild::StoreDesc Describe(const Config& c, std::string* body) {
  pstbuild::StoreDesc d;
  d.options.variant = c.variant;
  d.options.encoding = c.encoding;
  if (c.smallBlocks) {
    d.options.maxBlockData = 256;
    d.options.btreeFanout = 3;
  }
  *body = Body(c.smallBlocks ? 30000 : 200000);
  for (int f = 0; f < 2; ++f) {
    pstbuild::Folder folder;
    folder.name = "Folder " + std::to_string(f);
    for (int m = 0; m < 6; ++m) {
      pstbuild::Message msg;
      msg.subject = "Message " + std::to_string(f) + "." + std::to_string(m);
      msg.body = (f == 1 && m == 2) ? *body : "short body";
      pstbuild::Recipient ann;
      ann.displayName = "Ann";
      ann.email = "ann@example.com";
      msg.recipients.push_back(ann);
      if (m == 3) {
        for (int a = 0; a < 24; ++a) {
          pstbuild::Attachment att;
          att.filename = "a" + std::to_string(a) + ".bin";
          att.data.assign(300 + 17 * a, static_cast<uint8_t>(a));
          msg.attachments.push_back(att);
        }
      }
      folder.messages.push_back(msg);
    }
    d.folders.push_back(folder);
  }
  return d;
}

// The body as the store holds it: UTF-16LE in the 64-bit variants.
std::vector<uint8_t> StoredText(const std::string& s, Variant v) {
  std::vector<uint8_t> out;
  for (char ch : s) {
    out.push_back(static_cast<uint8_t>(ch));
    if (v != Variant::kAnsi) out.push_back(0);
  }
  return out;
}

bool IsHeapNode(uint32_t nid) {
  switch (nid & 0x1F) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x0D:
    case 0x0E:
    case 0x0F: return true;
    default: return nid == 0x21;
  }
}

// Decoded bytes of a node's whole data, blocks concatenated in list order.
bool ReadData(NdbStore& s, uint64_t bid, std::vector<uint8_t>* out, size_t* blocks = nullptr) {
  out->clear();
  BidList list{};
  if (!GetDataBlockList(s.stream, bid, &list, &s.inst->ndb)) {
    ReleaseBidList(&list);
    return false;
  }
  BlockBuffer buf{};
  bool ok = true;
  for (uint32_t i = 0; i < list.count && ok; ++i) {
    ok = ReadBlock(s.stream, list.items[i], &buf, &s.inst->ndb);
    if (ok) out->insert(out->end(), buf.data, buf.data + buf.length);
  }
  if (blocks != nullptr) *blocks = list.count;
  ReleaseBlockBuffer(&buf);
  ReleaseBidList(&list);
  return ok;
}

class NdbBuilt : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pstbuild::BuildStore(Describe(GetParam(), &body_), &bytes_, &info_, &error))
        << error;
  }
  std::string body_;
  std::vector<uint8_t> bytes_;
  pstbuild::BuildInfo info_;
};

TEST_P(NdbBuilt, TreesBlocksAndDataAgreeWithTheDescription) {
  const Config c = GetParam();
  NdbStore s;
  s.OpenBuffer(bytes_, FormatOf(c.variant));
  ASSERT_TRUE(s.opened);
  EXPECT_EQ(s.roots.nbtRootIb, info_.nbtRoot);
  EXPECT_EQ(s.roots.bbtRootIb, info_.bbtRoot);
  EXPECT_EQ(s.inst->ndb.cryptMethod, static_cast<uint16_t>(c.encoding));
  EXPECT_EQ(s.inst->ndb.variant.pageSize, c.variant == Variant::kUnicode4k ? 4096u : 512u);
  // The leaf path spans the NBT's levels.
  ASSERT_GE(info_.nbtLevels, 1u);
  EXPECT_GT(s.inst->leafPath[info_.nbtLevels - 1].cEnt, 0u);
  EXPECT_EQ(s.inst->leafPath[info_.nbtLevels].cEnt, 0u);
  if (c.smallBlocks) {
    EXPECT_GE(info_.nbtLevels, 3u);
    EXPECT_GE(info_.bbtLevels, 3u);
  }

  // The walk meets exactly the builder's nodes, in NID order.
  std::vector<NodeEntry> walked = WalkNbt(s);
  ASSERT_EQ(walked.size(), info_.nodes.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    const pstbuild::NodeInfo& n = info_.nodes[i];
    EXPECT_EQ(walked[i].nid, n.nid);
    EXPECT_EQ(walked[i].bidData, n.bidData);
    EXPECT_EQ(walked[i].bidSub, n.bidSub);
    EXPECT_EQ(walked[i].nidParent, n.nidParent);
    NodeEntry found{};
    ASSERT_TRUE(LookupNode(s.stream, n.nid, &found, &s.inst->ndb)) << std::hex << n.nid;
    EXPECT_EQ(found.bidData, n.bidData);
  }
  EXPECT_EQ(s.inst->ndb.nbtOutOfOrder, 0u);
  NodeEntry none{};
  EXPECT_FALSE(LookupNode(s.stream, 0x7FFFFFE4, &none, &s.inst->ndb));
  EXPECT_FALSE(LookupNode(s.stream, 1, &none, &s.inst->ndb));

  // Every block where the builder put it, read to its inflated size.
  BlockBuffer buf{};
  size_t compressed = 0, xxblocks = 0, siblocks = 0;
  for (const pstbuild::Landmark& b : info_.blocks) {
    BlockEntry e{};
    ASSERT_TRUE(LookupBlock(s.stream, b.id | 1, &e, &s.inst->ndb)) << std::hex << b.id;
    EXPECT_EQ(e.ib, b.offset);
    EXPECT_EQ(e.cb, b.dataSize);
    EXPECT_EQ(e.cbInflated, b.cbInflated);
    ASSERT_TRUE(ReadBlock(s.stream, b.id, &buf, &s.inst->ndb)) << std::hex << b.id;
    EXPECT_EQ(buf.length, b.cbInflated);
    compressed += b.dataSize != b.cbInflated;
    xxblocks += b.btype == 1 && b.cLevel == 2;
    siblocks += b.btype == 2 && b.cLevel == 1;
  }
  ReleaseBlockBuffer(&buf);
  // Cyclic encoding leaves nothing to compress.
  if (c.variant == Variant::kUnicode4k && !c.smallBlocks && c.encoding != Encoding::kCyclic) {
    EXPECT_GT(compressed, 0u);
  }
  if (c.smallBlocks) {
    EXPECT_GT(xxblocks, 0u);
    EXPECT_GT(siblocks, 0u);
  }

  // Node data decodes to heaps; subnode trees list and find every subnode;
  // one subnode holds the long body exactly.
  const std::vector<uint8_t> wantBody = StoredText(body_, c.variant);
  size_t bodiesFound = 0, subnodes = 0;
  std::vector<uint8_t> data;
  for (const pstbuild::NodeInfo& n : info_.nodes) {
    if (n.bidData != 0) {
      ASSERT_TRUE(ReadData(s, n.bidData, &data)) << std::hex << n.nid;
      if (IsHeapNode(n.nid)) {
        ASSERT_GE(data.size(), 4u);
        EXPECT_EQ(data[2], 0xEC) << std::hex << n.nid;
      }
    }
    if (n.bidSub == 0) continue;
    BlockEntry root{};
    ASSERT_TRUE(LookupBlock(s.stream, n.bidSub, &root, &s.inst->ndb));
    SubnodeList list{};
    ASSERT_TRUE(LoadSubnodeList(s.stream, root.ib, &list, &s.inst->ndb)) << std::hex << n.nid;
    for (uint32_t i = 0; i < list.count; ++i) {
      SubnodeEntry e{};
      ASSERT_TRUE(FindSubnode(s.stream, root.ib, list.items[i].nid, &e, &s.inst->ndb))
          << std::hex << list.items[i].nid;
      EXPECT_EQ(e.bidData, list.items[i].bidData);
      ++subnodes;
      ASSERT_TRUE(ReadData(s, e.bidData, &data));
      bodiesFound += data == wantBody;
    }
    SubnodeEntry e{};
    EXPECT_FALSE(FindSubnode(s.stream, root.ib, 0x7FFFFFFF, &e, &s.inst->ndb));
    ReleaseSubnodeList(&list);
  }
  EXPECT_EQ(bodiesFound, 1u);
  EXPECT_GT(subnodes, 24u);
}

std::vector<Config> AllConfigs() {
  std::vector<Config> out;
  for (Variant v : {Variant::kAnsi, Variant::kUnicode, Variant::kUnicode4k})
    for (Encoding e : {Encoding::kNone, Encoding::kPermute, Encoding::kCyclic})
      for (bool small : {true, false}) out.push_back({v, e, small});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Stores, NdbBuilt, ::testing::ValuesIn(AllConfigs()),
                         [](const auto& info) { return ConfigName(info.param); });

// ---------------------------------------------------------------- damaged trees

void PutLe(std::vector<uint8_t>* b, uint64_t at, uint64_t v, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class NdbBuiltDamage : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    std::string error;
    std::string body;
    ASSERT_TRUE(pstbuild::BuildStore(Describe({GetParam(), Encoding::kPermute, true}, &body),
                                     &bytes_, &info_, &error))
        << error;
    id_ = GetParam() == Variant::kAnsi ? 4 : 8;
  }
  const pstbuild::Landmark* FirstBlock(uint8_t btype, uint8_t cLevel) const {
    for (const auto& b : info_.blocks)
      if (b.btype == btype && b.cLevel == cLevel && b.dataSize == b.cbInflated) return &b;
    return nullptr;
  }
  std::vector<uint8_t> bytes_;
  pstbuild::BuildInfo info_;
  uint32_t id_ = 8;
};

TEST_P(NdbBuiltDamage, BTreeChildPointingBackUp) {
  // Every entry of the NBT root points at the root itself.
  const uint32_t area = GetParam() == Variant::kAnsi      ? 496
                        : GetParam() == Variant::kUnicode ? 488
                                                          : 4056;
  const uint64_t root = info_.nbtRoot;
  const uint32_t cEnt = GetParam() == Variant::kUnicode4k
                            ? bytes_[root + area] | (bytes_[root + area + 1] << 8)
                            : bytes_[root + area];
  ASSERT_GT(cEnt, 1u);
  for (uint32_t i = 0; i < cEnt; ++i) PutLe(&bytes_, root + i * 3 * id_ + 2 * id_, root, id_);
  NdbStore s;
  s.OpenBuffer(bytes_, FormatOf(GetParam()));
  ASSERT_TRUE(s.opened) << "the root pages themselves are whole";
  for (const auto& n : info_.nodes) {
    NodeEntry e{};
    EXPECT_FALSE(LookupNode(s.stream, n.nid, &e, &s.inst->ndb));
  }
  (void)WalkNbt(s, 10000);  // ends
}

TEST_P(NdbBuiltDamage, SubnodeAndDataTreesPointingBackUp) {
  const pstbuild::Landmark* si = FirstBlock(2, 1);
  const pstbuild::Landmark* xx = FirstBlock(1, 2);
  ASSERT_NE(si, nullptr);
  ASSERT_NE(xx, nullptr);
  // Entry 0 of the SIBLOCK names the SIBLOCK; child 0 of the XXBLOCK the XXBLOCK.
  PutLe(&bytes_, si->offset + (id_ == 8 ? 8 : 4) + id_, si->id, id_);
  PutLe(&bytes_, xx->offset + 8, xx->id, id_);
  NdbStore s;
  s.OpenBuffer(bytes_, FormatOf(GetParam()));
  ASSERT_TRUE(s.opened);
  SubnodeList list{};
  EXPECT_FALSE(LoadSubnodeList(s.stream, si->offset, &list, &s.inst->ndb));
  ReleaseSubnodeList(&list);
  SubnodeEntry e{};
  EXPECT_FALSE(FindSubnode(s.stream, si->offset, 0, &e, &s.inst->ndb))
      << "the chosen child is an SIBLOCK";
  BidList bids{};
  EXPECT_FALSE(GetDataBlockList(s.stream, xx->id, &bids, &s.inst->ndb));
  ReleaseBidList(&bids);
}

TEST_P(NdbBuiltDamage, TruncatedStoreFailsTheOpen) {
  // The builder writes the B-tree pages after the blocks: a store cut inside
  // its blocks has lost its roots.
  std::vector<uint64_t> starts;
  for (const auto& b : info_.blocks) starts.push_back(b.offset);
  std::sort(starts.begin(), starts.end());
  bytes_.resize(starts[starts.size() / 2] + 1);
  NdbStore s;
  s.OpenBuffer(bytes_, FormatOf(GetParam()));
  EXPECT_EQ(s.opened, 0);
  EXPECT_EQ(s.inst->host.aborted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, NdbBuiltDamage,
                         ::testing::Values(Variant::kAnsi, Variant::kUnicode, Variant::kUnicode4k),
                         [](const auto& info) {
                           return std::string(info.param == Variant::kAnsi      ? "Ansi"
                                              : info.param == Variant::kUnicode ? "Unicode"
                                                                                : "Unicode4k");
                         });

// ---------------------------------------------------------------- offsets past 4 GiB

TEST(NdbBuiltLarge, PagesAndBlocksPastFourGiB) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ndb-above-4g-" + std::to_string(getpid()) + ".pst"))
                               .string();
  pstbuild::StoreDesc d;
  d.options.variant = Variant::kUnicode;
  d.options.placeAbove = uint64_t{1} << 32;
  d.options.growToAMapReach = false;
  pstbuild::Folder f;
  f.name = "Far";
  pstbuild::Message m;
  m.subject = "far away";
  m.body = Body(20000);
  f.messages.push_back(m);
  d.folders.push_back(f);
  pstbuild::BuildInfo info;
  std::string error;
  if (!pstbuild::BuildStoreFile(d, path, &info, &error)) {
    std::filesystem::remove(path);
    GTEST_SKIP() << "no sparse file here: " << error;
  }
  ASSERT_GT(info.nbtRoot, uint64_t{1} << 32);
  {
    NdbStore s;
    ASSERT_TRUE(s.OpenFile(path, PST_FORMAT_UNICODE));
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(WalkNbt(s).size(), info.nodes.size());
    std::vector<uint8_t> data;
    for (const auto& n : info.nodes)
      if (n.bidData != 0) {
        EXPECT_TRUE(ReadData(s, n.bidData, &data)) << std::hex << n.nid;
      }
  }
  {
    // Without the 64-bit slots offsets are cut to 32 bits: the roots are not found.
    HostStream* stream = OpenFileStream(path.c_str(), nullptr);
    ASSERT_NE(stream, nullptr);
    SetStreamSeek64(stream, false);
    NdbStore s;
    s.Attach(stream, PST_FORMAT_UNICODE);
    EXPECT_EQ(s.opened, 0);
  }
  std::filesystem::remove(path);
}

}  // namespace
