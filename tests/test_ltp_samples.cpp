// Every sample store read through the table and property layer and compared
// with what pff-tools (pypff, through tests/oracles/pff_summary.py) reads for
// the same objects: the message store's display name and record key, every
// normal folder's display name, and every contents-table row's subject,
// sender, class and times against the message's own properties.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/instance.h"
#include "streams/host_streams.h"
#include "ltp/ltp.h"
#include "ndb/ndb.h"
#include "platform/heap.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& h) {
  Bytes b;
  if (h == "-") return b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::u16string Text(const Bytes& raw, bool wide, size_t maxUnits) {
  std::u16string s;
  if (wide) {
    for (size_t i = 0; i + 1 < raw.size() && s.size() < maxUnits; i += 2)
      s.push_back(static_cast<char16_t>(raw[i] | (raw[i + 1] << 8)));
  } else {
    for (size_t i = 0; i < raw.size() && s.size() < maxUnits; ++i)
      s.push_back(static_cast<char16_t>(raw[i]));
  }
  // A value stored with its terminator ends there.
  size_t z = s.find(u'\0');
  if (z != std::u16string::npos) s.resize(z);
  return s;
}

std::u16string Units(const uint16_t* p) {
  std::u16string s;
  while (*p) s.push_back(static_cast<char16_t>(*p++));
  return s;
}

std::string Show(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      o.push_back(static_cast<char>(c));
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      o += buf;
    }
  }
  return o;
}

struct OracleMessage {
  uint32_t folder;
  uint32_t nid;
  std::map<uint32_t, std::pair<uint32_t, Bytes>> props;  // id -> (type, raw)
};

struct Oracle {
  bool ok = false;
  Bytes storeName, storeKey;
  bool haveNameMap = false;
  Bytes nameEntries, nameStrings;
  std::map<uint32_t, Bytes> folders;
  std::vector<OracleMessage> messages;
};

bool HavePypff() {
  static int have = -1;
  if (have < 0) have = std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") == 0;
  return have == 1;
}

Oracle RunOracle(const std::string& path) {
  Oracle o;
  std::string cmd = std::string("/usr/bin/python3 ") + PST_SOURCE_DIR +
                    "/tests/oracles/pff_summary.py '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  o.ok = pclose(p) == 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    if (kind == "STORE") {
      std::string a, b;
      ls >> a >> b;
      o.storeName = FromHex(a);
      o.storeKey = FromHex(b);
    } else if (kind == "NAMEMAP") {
      std::string a, b;
      ls >> a >> b;
      o.haveNameMap = true;
      o.nameEntries = FromHex(a);
      o.nameStrings = FromHex(b);
    } else if (kind == "FOLDER") {
      uint32_t nid;
      std::string name;
      ls >> nid >> name;
      o.folders[nid] = FromHex(name);
    } else if (kind == "MSG") {
      OracleMessage m;
      ls >> m.folder >> m.nid;
      std::string f;
      while (ls >> f) {
        uint32_t id = std::stoul(f.substr(0, 4), nullptr, 16);
        uint32_t type = std::stoul(f.substr(5, 4), nullptr, 16);
        m.props[id] = {type, FromHex(f.substr(10))};
      }
      o.messages.push_back(m);
    }
  }
  return o;
}

uint16_t FormatOf(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  uint8_t h[12] = {};
  size_t got = f ? std::fread(h, 1, sizeof h, f) : 0;
  if (f) std::fclose(f);
  if (got < 12 || std::memcmp(h, "!BDN", 4) != 0) return 0;
  uint16_t ver = static_cast<uint16_t>(h[10] | (h[11] << 8));
  if (ver == 14 || ver == 15) return PST_FORMAT_ANSI;
  if (ver == 23) return PST_FORMAT_UNICODE;
  if (ver == 36) return PST_FORMAT_UNICODE4K;
  return 0;
}

struct Opened {
  HostStream* stream = nullptr;
  FilterInstance* inst = nullptr;
  bool ok = false;
  explicit Opened(const std::string& path, uint16_t format) {
    std::string error;
    stream = OpenFileStream(path.c_str(), &error);
    if (stream == nullptr) return;
    inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
    InstanceBindLayers(inst);
    HeaderRoots roots = NdbReadHeader(stream, format, &inst->ndb);
    ok = NdbOpenTrees(stream, roots.nbtRootIb, roots.bbtRootIb, &inst->ndb) != 0;
  }
  ~Opened() {
    if (inst) PlatformFree(inst->ltp.namedPropMap);
    PlatformFree(inst);
    if (stream) CloseHostStream(stream);
  }
};

// Display name (PidTagDisplayName in the variant's string form) of a node's
// property context; false when the node, context or property is missing.
bool NodeDisplayName(Opened& s, uint32_t nid, std::u16string* name, Bytes* recordKey = nullptr) {
  NodeEntry node{};
  if (!LookupNode(s.stream, nid, &node, &s.inst->ndb)) return false;
  PropContext pc{};
  if (!PcOpen(s.stream, node.bidData, &pc, &s.inst->ndb)) return false;
  uint16_t buf[256] = {256};
  bool found = PcGetSelected(0x3001001E + s.inst->ndb.variant.wideIds, &pc, buf) != 0;
  if (found) *name = Units(buf);
  if (recordKey != nullptr) {
    uint8_t key[16] = {};
    if (PcGetSelected(0x0FF90102, &pc, key)) recordKey->assign(key, key + 16);
  }
  PcClose(&pc, &s.inst->ndb);
  return found;
}

struct Contents {
  bool opened = false;
  std::set<uint32_t> tags;  // column tags
  std::map<uint64_t, MessageSummary> rows;
};

// All rows of a folder's contents table by row ID.
Contents ContentsRows(Opened& s, uint32_t folder) {
  Contents c;
  auto& rows = c.rows;
  NodeEntry node{};
  if (!LookupNode(s.stream, (folder & ~0x1Fu) | 0x0E, &node, &s.inst->ndb)) return c;
  TableContext tc{};
  if (!TcOpen(s.stream, node.bidData, node.bidSub, &tc, &s.inst->ndb)) return c;
  c.opened = true;
  for (uint32_t i = 0; i < tc.columns.count; ++i) c.tags.insert(tc.columns.items[i].tag);
  MessageSummary m;
  for (uint32_t r = 0; r < 100000; ++r) {
    if (tc.rowBlocks.count != 0) {
      uint32_t b = r / tc.rowsPerBlock;
      if (b >= tc.rowBlocks.count || (tc.rowBlocks.items[b] & 2)) break;
      if (tc.rowBlocks.items[b] != tc.loadedBlock) {
        if (!ReadBlock(s.stream, tc.rowBlocks.items[b], &tc.rowData, &s.inst->ndb)) break;
        tc.loadedBlock = tc.rowBlocks.items[b];
      }
    }
    if (!TcReadSummary(s.stream, &tc, r, tc.rowData.data, tc.rowData.length, &m, &s.inst->ndb))
      break;
    rows[m.rowId] = m;
  }
  TcClose(&tc, &s.inst->ndb);
  return c;
}

void ExpectText(const OracleMessage& om, uint32_t prop, const uint16_t* ours, const char* what) {
  auto it = om.props.find(prop);
  std::u16string mine = Units(ours);
  if (it == om.props.end() || it->second.second.empty()) {
    EXPECT_EQ(Show(mine), "") << what << " of message " << om.nid << ": pff-tools has none";
    return;
  }
  std::u16string theirs = Text(it->second.second, it->second.first == 0x001F, 258);
  EXPECT_EQ(Show(mine), Show(theirs)) << what << " of message " << om.nid;
}

// A time the table carries no column for stays 0, whatever the message holds.
void ExpectTime(const OracleMessage& om, const Contents& table, uint32_t prop,
                const TimeRecord& ours, const char* what) {
  auto it = om.props.find(prop);
  double want = 0;
  if (table.tags.count((prop << 16) | 0x0040) && it != om.props.end() &&
      it->second.second.size() == 8) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | it->second.second[i];
    TicksToDouble(v, &want);
  }
  EXPECT_EQ(ours.ticks, want) << what << " of message " << om.nid;
  EXPECT_EQ(ours.extra, 0u);
}

}  // namespace

TEST(Samples, AgreeWithPffTools) {
  REQUIRE_SAMPLES();
  if (!HavePypff()) GTEST_SKIP() << "pypff not installed";
  int stores = 0, folders = 0, messages = 0, withoutModified = 0;
  for (const std::string& name : AllSampleNames()) {
    SCOPED_TRACE(name);
    const std::string path = SamplePath(name);
    const uint16_t format = FormatOf(path);
    Oracle o = RunOracle(path);
    if (format == 0 || !o.ok || o.storeName.empty()) continue;  // damaged or not a store
    Opened s(path, format);
    ASSERT_TRUE(s.ok);
    ++stores;
    const bool wide = format != PST_FORMAT_ANSI;

    std::u16string storeName;
    Bytes key;
    ASSERT_TRUE(NodeDisplayName(s, 0x21, &storeName, &key));
    EXPECT_EQ(Show(storeName), Show(Text(o.storeName, wide, 255)));
    Bytes want(o.storeKey.begin(), o.storeKey.begin() + std::min<size_t>(16, o.storeKey.size()));
    want.resize(16);
    EXPECT_EQ(key, want) << "record key";

    for (const auto& [nid, raw] : o.folders) {
      if ((nid & 0x1F) != 0x02) continue;
      std::u16string folderName;
      bool found = NodeDisplayName(s, nid, &folderName);
      if (raw.empty()) {
        EXPECT_TRUE(!found || folderName.empty()) << "folder " << nid;
        continue;
      }
      ++folders;
      EXPECT_TRUE(found) << "folder " << nid;
      EXPECT_EQ(Show(folderName), Show(Text(raw, wide, 255))) << "folder " << nid;
    }

    std::map<uint32_t, Contents> tables;
    for (const OracleMessage& om : o.messages) {
      if (!tables.count(om.folder)) {
        tables[om.folder] = ContentsRows(s, om.folder);
        EXPECT_TRUE(tables[om.folder].opened) << "contents table of folder " << om.folder;
        if (!tables[om.folder].tags.count(0x30080040)) ++withoutModified;
      }
      const Contents& table = tables[om.folder];
      const auto& rows = table.rows;
      auto it = rows.find(om.nid);
      if (it == rows.end()) {
        ADD_FAILURE() << "message " << om.nid << " of folder " << om.folder << " has no row";
        continue;
      }
      ++messages;
      const MessageSummary& m = it->second;
      ExpectText(om, 0x0037, m.subject, "subject");
      ExpectText(om, 0x0042, m.senderName, "sender");
      ExpectText(om, 0x001A, m.messageClass, "class");
      ExpectTime(om, table, 0x0E06, m.deliveryTime, "delivery time");
      ExpectTime(om, table, 0x0048, m.submitTime, "submit time");
      ExpectTime(om, table, 0x3008, m.modificationTime, "modification time");
    }
  }
  std::printf(
      "compared %d stores, %d folders, %d messages; %d tables without a modification-time column\n",
      stores, folders, messages, withoutModified);
  EXPECT_GT(stores, 20);
}

// The map read from each store's name-to-id node equals the map built from
// the two streams as pff-tools reads them.
TEST(Samples, NamedPropertyMapAgreesWithPffTools) {
  REQUIRE_SAMPLES();
  if (!HavePypff()) GTEST_SKIP() << "pypff not installed";
  int maps = 0, keywordMaps = 0;
  size_t entries = 0;
  for (const std::string& name : AllSampleNames()) {
    SCOPED_TRACE(name);
    const std::string path = SamplePath(name);
    const uint16_t format = FormatOf(path);
    Oracle o = RunOracle(path);
    if (format == 0 || !o.ok || !o.haveNameMap) continue;
    Opened s(path, format);
    ASSERT_TRUE(s.ok);
    NodeEntry node{};
    ASSERT_TRUE(LookupNode(s.stream, 0x61, &node, &s.inst->ndb));
    ASSERT_TRUE(NameMapLoad(s.stream, node.bidData, node.bidSub, &s.inst->ltp, &s.inst->ndb));
    std::vector<NamedPropEntry> ours(s.inst->ltp.namedPropMap,
                                     s.inst->ltp.namedPropMap + s.inst->ltp.namedPropCount);
    NameMapBuild(o.nameEntries.data(), static_cast<uint32_t>(o.nameEntries.size()),
                 o.nameStrings.empty() ? nullptr : o.nameStrings.data(),
                 static_cast<uint32_t>(o.nameStrings.size()), &s.inst->ltp, &s.inst->host);
    ASSERT_EQ(ours.size(), s.inst->ltp.namedPropCount);
    for (size_t i = 0; i < ours.size(); ++i) {
      const NamedPropEntry& t = s.inst->ltp.namedPropMap[i];
      EXPECT_EQ(ours[i].lid, t.lid) << i;
      EXPECT_EQ(ours[i].setIndex, t.setIndex) << i;
      EXPECT_EQ(ours[i].npidOffset, t.npidOffset) << i;
      if (i > 0) {
        EXPECT_LE(ours[i - 1].npidOffset, ours[i].npidOffset) << "ascending NPID offsets";
      }
    }
    // A string-named record called "Keywords" is always entered, also where
    // its name ends the string stream (three ANSI samples).
    bool keywords = false;
    const Bytes& e = o.nameEntries;
    const Bytes& st = o.nameStrings;
    for (size_t k = 0; k + 8 <= e.size(); k += 8) {
      uint32_t off = e[k] | (e[k + 1] << 8) | (e[k + 2] << 16) | (uint32_t(e[k + 3]) << 24);
      if ((e[k + 4] & 1) == 0 || off + 20 > st.size() || st[off] != 16) continue;
      keywords = keywords ||
                 Text(Bytes(st.begin() + off + 4, st.begin() + off + 20), true, 8) == u"Keywords";
    }
    bool haveKeywords = false;
    for (const NamedPropEntry& n : ours) haveKeywords = haveKeywords || n.setIndex == 8;
    EXPECT_EQ(haveKeywords, keywords);
    keywordMaps += keywords;
    entries += ours.size();
    ++maps;
  }
  EXPECT_GT(maps, 20);
  EXPECT_GT(entries, 100u);
  EXPECT_GT(keywordMaps, 20);
}
