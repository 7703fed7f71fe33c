// The node database over every real sample store: the whole NBT walked with
// NextLeafPage, every node looked up again, every data and subnode tree
// expanded and every block read and decoded.  Heap blocks must show the
// heap signature after decoding, which checks the permutative and cyclic
// decodings and the 4 KiB inflation on real data.  Header facts are compared
// with pffinfo, and the 4 KiB sample with the counts recorded for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "streams/store_header.h"
#include "test_ndb_support.h"
#include "test_support.h"

namespace {

struct Totals {
  size_t nodes = 0, lookups = 0, dataBlocks = 0, heapBlocks = 0, subnodes = 0, xblocks = 0;
  size_t failedReads = 0;
};

// NID types whose data is a heap-on-node: folders, messages, attachments and
// the three folder tables ([MS-PST] 2.2.2.1).
bool IsHeapNode(uint32_t nid) {
  switch (nid & 0x1F) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x0D:
    case 0x0E:
    case 0x0F: return true;
    default: return nid == 0x21 || nid == 0x692;
  }
}

// Reads every block of the data tree at `bid`; the first of a heap node must
// carry the heap signature 0xEC at offset 2.
void CheckData(NdbStore& s, uint32_t nid, uint64_t bid, Totals* t, BlockBuffer* buf) {
  if (bid == 0) return;
  BidList list{};
  ASSERT_TRUE(GetDataBlockList(s.stream, bid, &list, &s.inst->ndb))
      << std::hex << "nid " << nid << " bid " << bid;
  if (bid & 2) ++t->xblocks;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (!ReadBlock(s.stream, list.items[i], buf, &s.inst->ndb)) {
      ++t->failedReads;
      ADD_FAILURE() << std::hex << "nid " << nid << " block " << list.items[i];
      continue;
    }
    ++t->dataBlocks;
    if (i == 0 && IsHeapNode(nid) && buf->length >= 4) {
      EXPECT_EQ(buf->data[2], 0xEC) << std::hex << "nid " << nid << " block " << list.items[i];
      ++t->heapBlocks;
    }
  }
  ReleaseBidList(&list);
}

void CheckSubnodes(NdbStore& s, uint32_t nid, uint64_t bidSub, Totals* t, BlockBuffer* buf) {
  if (bidSub == 0) return;
  BlockEntry root{};
  ASSERT_TRUE(LookupBlock(s.stream, bidSub, &root, &s.inst->ndb)) << std::hex << "nid " << nid;
  SubnodeList subs{};
  EXPECT_TRUE(LoadSubnodeList(s.stream, root.ib, &subs, &s.inst->ndb)) << std::hex << "nid " << nid;
  for (uint32_t i = 0; i < subs.count; ++i) {
    const SubnodeEntry e = subs.items[i];
    if (i > 0) {
      EXPECT_LT(subs.items[i - 1].nid, e.nid) << "subnode list in NID order";
    }
    SubnodeEntry found{};
    ASSERT_TRUE(FindSubnode(s.stream, root.ib, e.nid, &found, &s.inst->ndb)) << std::hex << e.nid;
    EXPECT_EQ(found.bidData, e.bidData);
    EXPECT_EQ(found.bidSub, e.bidSub);
    ++t->subnodes;
    CheckData(s, e.nid, e.bidData, t, buf);
    CheckSubnodes(s, e.nid, e.bidSub, t, buf);
  }
  ReleaseSubnodeList(&subs);
}

// pffinfo's "File type" and "Encryption type" lines.
std::map<std::string, std::string> PffInfo(const std::string& path) {
  std::map<std::string, std::string> out;
  std::string cmd = "pffinfo '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string key = l.substr(0, colon);
    key.erase(0, key.find_first_not_of("\t "));
    std::string value = l.substr(colon + 1);
    value.erase(0, value.find_first_not_of("\t "));
    value.erase(value.find_last_not_of("\r\n\t ") + 1);
    out[key] = value;
  }
  pclose(p);
  return out;
}

bool HavePffinfo() { return std::system("command -v pffinfo >/dev/null 2>&1") == 0; }

class NdbSample : public ::testing::TestWithParam<std::string> {};

TEST_P(NdbSample, WalkLookUpAndReadEverything) {
  REQUIRE_SAMPLES();
  const std::string path = SamplePath(GetParam());
  StoreRecognition rec;
  std::string error;
  ASSERT_TRUE(RecognizeStore(path, &rec, &error)) << error;
  if (rec.format == 0) GTEST_SKIP() << "not a store";
  NdbStore s;
  ASSERT_TRUE(s.OpenFile(path, rec.format));
  const bool damaged = GetParam().rfind("bad-", 0) == 0;
  if (damaged) {
    // Only that it ends: walk what can be walked.
    if (s.opened) (void)WalkNbt(s, 1000);
    return;
  }
  ASSERT_TRUE(s.opened);
  EXPECT_EQ(s.inst->ndb.cryptMethod, rec.cryptMethod);

  if (HavePffinfo()) {
    auto info = PffInfo(path);
    const std::string type = info["File type"];
    const std::string enc = info["Encryption type"];
    const char* width = s.inst->ndb.variant.pageSize == 4096 ? "64-bit with 4k page"
                        : s.inst->ndb.variant.wideIds        ? "64-bit"
                                                             : "32-bit";
    EXPECT_EQ(type, width);
    const char* expected = s.inst->ndb.cryptMethod == 1   ? "compressible"
                           : s.inst->ndb.cryptMethod == 2 ? "high"
                                                          : "none";
    EXPECT_EQ(enc, expected);
  }

  std::vector<NodeEntry> nodes = WalkNbt(s);
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(s.inst->ndb.nbtOutOfOrder, 0u);
  EXPECT_EQ(NextLeafPage(s.stream, &s.inst->ndb), 0) << "the walk stays at its end";
  Totals t;
  t.nodes = nodes.size();
  BlockBuffer buf{};
  std::set<uint32_t> seen;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeEntry& n = nodes[i];
    if (i > 0) {
      EXPECT_LT(nodes[i - 1].nid, n.nid) << "NBT keys ascend across leaves";
    }
    NodeEntry again{};
    ASSERT_TRUE(LookupNode(s.stream, n.nid, &again, &s.inst->ndb)) << std::hex << n.nid;
    EXPECT_EQ(again.bidData, n.bidData);
    EXPECT_EQ(again.bidSub, n.bidSub);
    EXPECT_EQ(again.nidParent, n.nidParent);
    ++t.lookups;
    CheckData(s, n.nid, n.bidData, &t, &buf);
    CheckSubnodes(s, n.nid, n.bidSub, &t, &buf);
    if (HasFatalFailure()) break;
  }

  // Every BBT entry is readable; in the 4 KiB sample the counts recorded for it.
  std::vector<BlockEntry> blocks = WalkBbt(s);
  size_t compressed = 0;
  for (const BlockEntry& b : blocks) {
    BlockEntry found{};
    ASSERT_TRUE(LookupBlock(s.stream, b.bid, &found, &s.inst->ndb)) << std::hex << b.bid;
    EXPECT_EQ(found.ib, b.ib);
    ASSERT_TRUE(ReadBlock(s.stream, b.bid, &buf, &s.inst->ndb)) << std::hex << b.bid;
    EXPECT_EQ(buf.length, b.cbInflated);
    compressed += b.cb != b.cbInflated;
  }
  if (GetParam() == "ost4k-outlook-com.ost") {
    EXPECT_EQ(nodes.size(), 571u);
    EXPECT_EQ(blocks.size(), 1469u);
    EXPECT_EQ(compressed, 888u);
    EXPECT_EQ(t.xblocks, 9u);
  } else {
    EXPECT_EQ(compressed, 0u);
  }
  ReleaseBlockBuffer(&buf);
  EXPECT_GT(t.heapBlocks, 0u);
  EXPECT_EQ(t.failedReads, 0u);
  std::printf(
      "%s: %zu nodes, %zu blocks in the BBT, %zu data blocks read, %zu heaps, %zu subnodes, %zu "
      "data trees\n",
      GetParam().c_str(), t.nodes, blocks.size(), t.dataBlocks, t.heapBlocks, t.subnodes,
      t.xblocks);
}

std::vector<std::string> Names() {
  auto names = AllSampleNames();
  if (names.empty()) names.push_back("(none)");
  return names;
}

INSTANTIATE_TEST_SUITE_P(Samples, NdbSample, ::testing::ValuesIn(Names()), [](const auto& info) {
  std::string n = info.param;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
