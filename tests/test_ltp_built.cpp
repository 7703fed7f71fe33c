// Contents tables and the name-to-id map of stores written by the store
// builder (tools/storebuild) in every variant and encoding: a folder of 400
// messages whose row matrix spans several subnode blocks, read back row by
// row as the store walk reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frame/instance.h"
#include "streams/host_streams.h"
#include "ltp/ltp.h"
#include "ndb/ndb.h"
#include "platform/heap.h"
#include "storebuild.h"

namespace {

using pstbuild::Encoding;
using pstbuild::Variant;

std::u16string Units(const uint16_t* p) {
  std::u16string s;
  while (*p) s.push_back(static_cast<char16_t>(*p++));
  return s;
}
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Opened {
  std::vector<uint8_t> bytes;
  HostStream* stream = nullptr;
  FilterInstance* inst = nullptr;
  Opened(std::vector<uint8_t> b, Variant v) : bytes(std::move(b)) {
    stream = OpenBufferStream(bytes.data(), bytes.size());
    inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
    InstanceBindLayers(inst);
    uint16_t format = v == Variant::kAnsi      ? PST_FORMAT_ANSI
                      : v == Variant::kUnicode ? PST_FORMAT_UNICODE
                                               : PST_FORMAT_UNICODE4K;
    HeaderRoots roots = NdbReadHeader(stream, format, &inst->ndb);
    EXPECT_TRUE(NdbOpenTrees(stream, roots.nbtRootIb, roots.bbtRootIb, &inst->ndb));
  }
  ~Opened() {
    PlatformFree(inst->ltp.namedPropMap);
    PlatformFree(inst);
    CloseHostStream(stream);
  }
};

std::string Subject(int i) {
  if (i == 7) return std::string(300, 'L');  // longer than a summary field
  char buf[32];
  std::snprintf(buf, sizeof buf, "Message %03d", i);
  return buf;
}

constexpr int kMessages = 400;
const uint64_t kBase = pstbuild::FileTime(2021, 3, 4, 5, 6, 7);

pstbuild::StoreDesc BulkStore(Variant v, Encoding e) {
  pstbuild::StoreDesc d;
  d.options.variant = v;
  d.options.encoding = e;
  d.options.auxSenderHeap = v == Variant::kUnicode4k;
  d.options.displayName = "Built store";
  pstbuild::Folder f;
  f.name = "Bulk";
  for (int i = 0; i < kMessages; ++i) {
    pstbuild::Message m;
    m.messageClass = i % 5 == 0 ? "IPM.Contact" : "IPM.Note";
    m.subject = Subject(i);
    m.senderName = "Sender " + std::to_string(i);
    m.deliveryTime = kBase + uint64_t(i) * 10000000;
    m.submitTime = kBase + uint64_t(i) * 10000000 - 5;
    m.modificationTime = kBase + uint64_t(i) * 10000000 + 16;
    m.flags = i % 3 == 0 ? 0 : 1;
    m.importance = i % 3;
    f.messages.push_back(m);
  }
  d.folders.push_back(f);
  return d;
}

double Ticks(uint64_t v) {
  double d = 0;
  TicksToDouble(v, &d);
  return d;
}

}  // namespace

TEST(BuiltStores, ContentsTableOfEveryVariant) {
  struct Case {
    Variant variant;
    Encoding encoding;
    uint32_t maxBlockData;  // small: heaps of several blocks
  } cases[] = {
      {Variant::kAnsi, Encoding::kPermute, 0},    {Variant::kAnsi, Encoding::kNone, 0},
      {Variant::kUnicode, Encoding::kPermute, 0}, {Variant::kUnicode, Encoding::kCyclic, 0},
      {Variant::kUnicode4k, Encoding::kNone, 0},  {Variant::kUnicode4k, Encoding::kPermute, 0},
      {Variant::kAnsi, Encoding::kPermute, 1024}, {Variant::kUnicode, Encoding::kNone, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.variant) * 10 + static_cast<int>(c.encoding) +
                 100 * (c.maxBlockData != 0));
    std::vector<uint8_t> bytes;
    pstbuild::BuildInfo info;
    std::string error;
    pstbuild::StoreDesc desc = BulkStore(c.variant, c.encoding);
    desc.options.maxBlockData = c.maxBlockData;
    ASSERT_TRUE(pstbuild::BuildStore(desc, &bytes, &info, &error)) << error;
    Opened s(std::move(bytes), c.variant);
    const uint32_t text = 0x3001001E + s.inst->ndb.variant.wideIds;

    // The store's name, then the folder called "Bulk" among the normal folders.
    NodeEntry node{};
    ASSERT_TRUE(LookupNode(s.stream, 0x21, &node, &s.inst->ndb));
    PropContext pc{};
    ASSERT_TRUE(PcOpen(s.stream, node.bidData, &pc, &s.inst->ndb));
    uint16_t name[256] = {256};
    ASSERT_TRUE(PcGetSelected(text, &pc, name));
    EXPECT_EQ(Units(name), u"Built store");
    PcClose(&pc, &s.inst->ndb);
    uint32_t bulk = 0;
    for (const pstbuild::NodeInfo& n : info.nodes) {
      if ((n.nid & 0x1F) != 0x02 || !PcOpen(s.stream, n.bidData, &pc, &s.inst->ndb)) continue;
      name[0] = 256;
      if (PcGetSelected(text, &pc, name) && Units(name) == u"Bulk") bulk = n.nid;
      PcClose(&pc, &s.inst->ndb);
    }
    ASSERT_NE(bulk, 0u);

    ASSERT_TRUE(LookupNode(s.stream, (bulk & ~0x1Fu) | 0x0E, &node, &s.inst->ndb));
    TableContext tc{};
    ASSERT_TRUE(TcOpen(s.stream, node.bidData, node.bidSub, &tc, &s.inst->ndb));
    if (c.maxBlockData != 0) {
      EXPECT_GT(tc.blocks.count, 1u) << "a heap of several blocks";
    }
    if (c.variant != Variant::kUnicode4k) {
      EXPECT_GE(tc.rowBlocks.count, 2u) << "400 rows of " << tc.cbRow << " bytes";
    }
    std::map<int, MessageSummary> seen;
    MessageSummary m;
    uint32_t r = 0;
    for (;; ++r) {
      if (tc.rowBlocks.count != 0) {
        uint32_t b = r / tc.rowsPerBlock;
        if (b >= tc.rowBlocks.count) break;
        if (tc.rowBlocks.items[b] != tc.loadedBlock) {
          ASSERT_TRUE(ReadBlock(s.stream, tc.rowBlocks.items[b], &tc.rowData, &s.inst->ndb));
          tc.loadedBlock = tc.rowBlocks.items[b];
        }
      }
      if (!TcReadSummary(s.stream, &tc, r, tc.rowData.data, tc.rowData.length, &m, &s.inst->ndb))
        break;
      std::u16string subject = Units(m.subject);
      int i =
          subject.size() == 258 ? 7 : std::stoi(std::string(subject.begin() + 8, subject.end()));
      seen[i] = m;
    }
    if (c.maxBlockData != 0) {
      EXPECT_GT(tc.cache.count, 0u) << "texts found in later heap blocks";
    }
    TcClose(&tc, &s.inst->ndb);
    ASSERT_EQ(r, static_cast<uint32_t>(kMessages));
    ASSERT_EQ(seen.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) {
      const MessageSummary& got = seen[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(Units(got.subject), Wide(Subject(i).substr(0, 258)));
      EXPECT_EQ(Units(got.senderName), Wide("Sender " + std::to_string(i)));
      EXPECT_EQ(Units(got.messageClass), Wide(i % 5 == 0 ? "IPM.Contact" : "IPM.Note"));
      EXPECT_EQ(got.deliveryTime.ticks, Ticks(kBase + uint64_t(i) * 10000000));
      EXPECT_EQ(got.readState, i % 3 == 0 ? 11u : 4u);
      EXPECT_EQ(got.importance, static_cast<uint32_t>(i % 3));
      EXPECT_NE(got.rowId, 0u);
    }
  }
}

TEST(BuiltStores, NameToIdMap) {
  pstbuild::StoreDesc d;
  pstbuild::Folder f;
  f.name = "Named";
  pstbuild::Message m;
  m.subject = "with named properties";
  pstbuild::NamedProp common{pstbuild::PsetidCommon(), false, 0x8501, "",
                             pstbuild::Prop::Int32(0, 15)};
  pstbuild::NamedProp unknown{pstbuild::PsetidCommon(), false, 0x9999, "",
                              pstbuild::Prop::Int32(0, 1)};
  pstbuild::NamedProp keywords{pstbuild::PsPublicStrings(), true, 0, "Keywords",
                               pstbuild::Prop::MvString(0, {"a", "b"})};
  pstbuild::NamedProp categories{pstbuild::PsPublicStrings(), true, 0, "Categories",
                                 pstbuild::Prop::MvString(0, {"c"})};
  pstbuild::NamedProp address{pstbuild::PsetidAddress(), false, 0x8005, "",
                              pstbuild::Prop::String(0, "x")};
  // A well-known LID that the store files under another set keeps the table's set.
  pstbuild::NamedProp elsewhere{pstbuild::PsPublicStrings(), false, 0x8502, "",
                                pstbuild::Prop::Int32(0, 2)};
  m.named = {common, unknown, keywords, categories, address, elsewhere};
  f.messages.push_back(m);
  d.folders.push_back(f);
  for (Variant v : {Variant::kAnsi, Variant::kUnicode, Variant::kUnicode4k}) {
    d.options.variant = v;
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(pstbuild::BuildStore(d, &bytes, nullptr, &error)) << error;
    Opened s(std::move(bytes), v);
    NodeEntry node{};
    ASSERT_TRUE(LookupNode(s.stream, 0x61, &node, &s.inst->ndb));
    ASSERT_TRUE(NameMapLoad(s.stream, node.bidData, node.bidSub, &s.inst->ltp, &s.inst->ndb));
    std::set<std::pair<uint32_t, uint32_t>> got;  // (set index, LID)
    for (uint32_t i = 0; i < s.inst->ltp.namedPropCount; ++i) {
      const NamedPropEntry& e = s.inst->ltp.namedPropMap[i];
      got.insert({e.setIndex, e.lid});
      EXPECT_EQ(e.outputIndex, 0xFFFF);
      if (i > 0) {
        EXPECT_LT(s.inst->ltp.namedPropMap[i - 1].npidOffset, e.npidOffset);
      }
    }
    // The builder may add named properties of its own; ours are all there,
    // each with the table's set, and the unknown LID and "Categories" are not.
    for (auto want :
         std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x8501}, {0, 0x8502}, {6, 0x8005}, {8, 0}})
      EXPECT_EQ(got.count(want), 1u) << want.first << " " << want.second;
    size_t strings = 0;
    for (auto [set, lid] : got) {
      EXPECT_NE(lid, 0x9999u);
      if (set == 8) {
        ++strings;
        continue;
      }
      bool inTable = false;
      for (const WellKnownLid& w : WellKnownLidTable)
        inTable = inTable || (w.lid == lid && w.setIndex == set);
      EXPECT_TRUE(inTable) << std::hex << lid;
    }
    EXPECT_EQ(strings, 1u) << "Keywords only";
  }
}
