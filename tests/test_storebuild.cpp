// Store builder: its stores verify structurally (every CRC and signature recomputed, B-tree order,
// NID layout, heaps, property and table contexts), independent peers (pff-tools, pst-utils) read
// the described content, and each damage changes exactly the structure it names.  A store with
// deleted, orphaned and overwritten items holds what its ground truth says, its live items read as
// before, and the filter's recovery (list --recovered) is measured against that truth.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "storebuild.h"
#include "storebuild_check.h"

using namespace pstbuild;
namespace fs = std::filesystem;

namespace {

const char* VariantName(Variant v) {
  return v == Variant::kAnsi ? "ansi" : v == Variant::kUnicode ? "unicode" : "4k";
}
const char* EncodingName(Encoding e) {
  return e == Encoding::kNone ? "none" : e == Encoding::kPermute ? "permute" : "cyclic";
}

std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

bool HaveTool(const char* name) {
  return Shell(std::string("command -v ") + name + " >/dev/null 2>&1 && echo y") == "y\n";
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "sbtest-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream i(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(i)),
                              std::istreambuf_iterator<char>());
}

Message Msg(const std::string& cls, const std::string& subject) {
  Message m;
  m.messageClass = cls;
  m.subject = subject;
  m.senderName = "Alice Archer";
  m.senderEmail = "alice@example.com";
  m.submitTime = FileTime(2024, 5, 1, 10, 0, 0);
  m.deliveryTime = FileTime(2024, 5, 1, 10, 0, 7);
  m.modificationTime = FileTime(2024, 5, 2, 8, 30, 0);
  Recipient r;
  r.displayName = "Bob Baker";
  r.email = "bob@example.com";
  m.recipients.push_back(r);
  m.body = "Body of " + subject;
  return m;
}

Attachment ByValue(const std::string& name, size_t size) {
  Attachment a;
  a.filename = name;
  a.longFilename = name;
  a.data.resize(size);
  for (size_t i = 0; i < size; ++i) a.data[i] = static_cast<uint8_t>(i * 7 + 3);
  return a;
}

// Nested folders, every item kind the listing classifies, attachments by value, OLE and
// embedded messages nested three levels, a search folder beside the IPM subtree.
StoreDesc AllKinds(Variant v, Encoding e) {
  StoreDesc d;
  d.options.variant = v;
  d.options.encoding = e;
  d.options.wVerClient = v == Variant::kUnicode4k ? 12 : 19;
  d.options.ostMagic = v == Variant::kUnicode4k;  // an OST-like store: "SO", wVerClient 12
  d.options.displayName = "Builder test store";
  d.options.password = "secret";
  Folder inbox;
  inbox.name = "Inbox";
  inbox.containerClass = "IPF.Note";
  Message note = Msg("IPM.Note", "Two attachments");
  note.attachments.push_back(ByValue("small.bin", 100));
  note.attachments.push_back(ByValue("large.bin", 20000));
  inbox.messages.push_back(note);
  Message marked = Msg("IPM.Note", "Marked subject");
  marked.markSubject = true;
  marked.subjectPrefix = "RE: ";
  inbox.messages.push_back(marked);
  inbox.messages.push_back(Msg("REPORT.IPM.Note.NDR", "Undeliverable: hello"));
  Message level3 = Msg("IPM.Note", "Level three");
  Message level2 = Msg("IPM.Note", "Level two");
  Attachment a3;
  a3.method = Attachment::kEmbedded;
  a3.embedded = std::make_shared<Message>(level3);
  a3.filename = "level3";
  level2.attachments.push_back(a3);
  Message outer = Msg("IPM.Note", "Embedded outer");
  Attachment a2;
  a2.method = Attachment::kEmbedded;
  a2.embedded = std::make_shared<Message>(level2);
  a2.filename = "level2";
  outer.attachments.push_back(a2);
  inbox.messages.push_back(outer);
  Message ole = Msg("IPM.Note", "OLE attachment");
  Attachment ao;
  ao.method = Attachment::kOle;
  ao.filename = "object.bin";
  ole.attachments.push_back(ao);
  inbox.messages.push_back(ole);
  inbox.messages.push_back(Msg("IPM", "Bare class"));
  inbox.messages.push_back(
      Msg("IPM.Note", "Caf\u00e9 \u00fc \u65e5\u672c\u8a9e"));  // 8-bit stores keep Latin-1 only
  inbox.messages.push_back(Msg("IPM.Schedule.Meeting.Request", "Meeting request"));
  Message named = Msg("IPM.Note", "Named properties");
  NamedProp kw;
  kw.guid = PsPublicStrings();
  kw.byName = true;
  kw.name = "Keywords";
  kw.value = Prop::MvString(0, {"alpha", "beta"});
  named.named.push_back(kw);
  NamedProp lid;
  lid.guid = PsetidCommon();
  lid.lid = 0x8580;
  lid.value = Prop::String(0, "account");
  named.named.push_back(lid);
  named.rtf = "{\\rtf1 hello}";
  named.html = "<p>hello</p>";
  inbox.messages.push_back(named);
  Folder projects;
  projects.name = "Projects";
  projects.messages.push_back(Msg("IPM.Note", "Project one"));
  projects.messages.push_back(Msg("IPM.Note", "Project two"));
  Folder archive;
  archive.name = "Archive";
  archive.messages.push_back(Msg("IPM.Note", "Archived"));
  projects.subfolders.push_back(archive);
  inbox.subfolders.push_back(projects);
  d.folders.push_back(inbox);
  auto single = [&](const char* name, const char* cls, const char* subject) {
    Folder f;
    f.name = name;
    Message m = Msg(cls, subject);
    m.displayName = subject;
    f.messages.push_back(m);
    d.folders.push_back(f);
  };
  single("Contacts", "IPM.Contact", "Carol Chen");
  d.folders.back().messages.push_back(Msg("IPM.DistList", "Team list"));
  single("Calendar", "IPM.Appointment", "Team meeting");
  for (uint32_t lid : {0x820Du, 0x820Eu}) {  // PidLidAppointmentStartWhole / EndWhole
    NamedProp t;
    t.guid = PsetidAppointment();
    t.lid = lid;
    t.value = Prop::Time(0, FileTime(2024, 5, 6, lid == 0x820D ? 9 : 10));
    d.folders.back().messages.back().named.push_back(t);
  }
  single("Tasks", "IPM.Task", "Renew domain");
  single("Notes", "IPM.StickyNote", "Buy milk");
  single("Journal", "IPM.Activity", "Phone call");
  Folder search;
  search.name = "Finder";
  search.search = true;
  d.rootFolders.push_back(search);
  return d;
}

struct Expected {
  std::map<std::string, std::vector<std::pair<std::string, int>>> byFolder;  // subject, attachments
};

std::string ShownSubject(const Message& m) {
  return m.markSubject ? m.subjectPrefix + m.subject : m.subject;
}

// Text as an 8-bit store holds it, read back as UTF-8: Latin-1 kept, everything else '?'.
std::string AsAnsi(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : n == 2 ? ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F) : 0x10000;
    if (cp <= 0xFF)
      out += utf8.substr(i, n);
    else
      out += '?';
    i += n;
  }
  return out;
}

void Collect(const Folder& f, const std::string& path, Expected* e, bool ansi) {
  std::string p = path + "/" + f.name;
  e->byFolder[p];
  for (auto& m : f.messages)
    e->byFolder[p].push_back(
        {ansi ? AsAnsi(ShownSubject(m)) : ShownSubject(m), static_cast<int>(m.attachments.size())});
  for (auto& s : f.subfolders) Collect(s, p, e, ansi);
}

Expected ExpectedOf(const StoreDesc& d) {
  Expected e;
  Folder top;
  top.name = d.options.ipmSubtreeName;
  top.subfolders = d.folders;
  Collect(top, "", &e, d.options.variant == Variant::kAnsi);
  return e;
}

struct Built {
  std::vector<uint8_t> bytes;
  BuildInfo info;
  sbcheck::Store store;
};

void BuildAndLoad(const StoreDesc& d, Built* b) {
  std::string error;
  ASSERT_TRUE(BuildStore(d, &b->bytes, &b->info, &error)) << error;
  b->store.Load(b->bytes);
  std::string problems;
  for (auto& p : b->store.problems) problems += p + "; ";
  ASSERT_TRUE(b->store.problems.empty()) << problems;
}

// ----- format primitives -------------------------------------------------------------------------

TEST(StoreBuildFormat, CrcIsTheUnreflectedStartZeroVariantOfZlibs) {
  // [MS-PST] 5.3 starts from 0 and never inverts: ~crc32(~0) in zlib terms.
  const char* cases[] = {"", "123456789", "!BDN", "The quick brown fox jumps over the lazy dog"};
  for (const char* c : cases) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c);
    uint32_t z = ~static_cast<uint32_t>(crc32(0xFFFFFFFFu, p, static_cast<uInt>(std::strlen(c))));
    EXPECT_EQ(Crc32(p, std::strlen(c)), z) << c;
  }
}

TEST(StoreBuildFormat, EncodingsInvert) {
  std::vector<uint8_t> all(256), b;
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  b = all;
  EncodePermute(b.data(), b.size());
  EXPECT_NE(b, all);
  EXPECT_EQ(std::set<uint8_t>(b.begin(), b.end()).size(), 256u);  // a permutation
  DecodePermute(b.data(), b.size());
  EXPECT_EQ(b, all);
  for (uint32_t key : {0u, 4u, 0x12345678u, 0xFFFFFFFFu}) {
    b = all;
    CryptCyclic(b.data(), b.size(), key);
    EXPECT_NE(b, all);
    CryptCyclic(b.data(), b.size(), key);
    EXPECT_EQ(b, all) << key;
  }
}

// The tables are checked against real stores: every node's first data block, decoded with them,
// is a heap-on-node (signature 0xEC at offset 2); the password checksums match the known passwords.
TEST(StoreBuildFormat, TablesDecodeRealPermutativeAndCyclicStores) {
  fs::path dir = PST_SAMPLES_DIR;
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no sample stores beside the checkout";
  struct Sample {
    const char* name;
    const char* password;
  } samples[] = {{"unicode-17-messages.pst", nullptr},
                 {"unicode-cyclic-password.pst", "quickquick"},
                 {"ansi-294-messages-password.pst", "pass12345"}};
  for (const Sample& sample : samples) {
    const char* name = sample.name;
    sbcheck::Store s;
    s.Load(ReadFile(dir / name));
    if (sample.password) {
      // The password checksum is the same CRC-32 over the 8-bit password.
      sbcheck::Pc store;
      ASSERT_TRUE(store.Open(s, s.nbt[0x21].data, s.nbt[0x21].sub)) << name;
      EXPECT_EQ(store.Int(0x67FF), Crc32(reinterpret_cast<const uint8_t*>(sample.password),
                                         std::strlen(sample.password)))
          << name;
    }
    ASSERT_GT(s.nbt.size(), 20u) << name;
    ASSERT_NE(s.crypt, 0) << name;
    size_t heaps = 0;
    for (auto& [nid, n] : s.nbt) {
      if (n.data == 0 || (n.data & 2)) continue;
      std::vector<uint8_t> b;
      if (!s.Block(n.data, &b) || b.size() < 4) continue;
      uint8_t t = nid & 0x1F;
      if (t == 0x02 || t == 0x04 || t == 0x0D || t == 0x0E) {
        EXPECT_EQ(b[2], 0xEC) << name << " nid " << nid;
        ++heaps;
      }
    }
    EXPECT_GT(heaps, 10u) << name;
  }
}

// ----- structure of built stores -------------------------------------------------------------------

struct VariantCase {
  Variant v;
  Encoding e;
};
const VariantCase kAllCases[] = {
    {Variant::kUnicode, Encoding::kNone},     {Variant::kUnicode, Encoding::kPermute},
    {Variant::kUnicode, Encoding::kCyclic},   {Variant::kAnsi, Encoding::kNone},
    {Variant::kAnsi, Encoding::kPermute},     {Variant::kAnsi, Encoding::kCyclic},
    {Variant::kUnicode4k, Encoding::kNone},   {Variant::kUnicode4k, Encoding::kPermute},
    {Variant::kUnicode4k, Encoding::kCyclic},
};

TEST(StoreBuildStructure, EveryVariantAndEncodingVerifiesAndHoldsTheDescription) {
  for (const VariantCase& c : kAllCases) {
    SCOPED_TRACE(std::string(VariantName(c.v)) + "/" + EncodingName(c.e));
    StoreDesc d = AllKinds(c.v, c.e);
    Built b;
    BuildAndLoad(d, &b);
    sbcheck::Store& s = b.store;
    EXPECT_EQ(s.wVer, c.v == Variant::kAnsi ? 14 : c.v == Variant::kUnicode ? 23 : 36);
    EXPECT_EQ(s.crypt, static_cast<uint8_t>(c.e));
    EXPECT_EQ(s.f[9], c.v == Variant::kUnicode4k ? 'O' : 'M');
    // NBT order: store, name map, root folder first; every folder before every message; user
    // folders at index 0x400 or above.
    ASSERT_GE(s.nbtOrder.size(), 3u);
    EXPECT_EQ(s.nbtOrder[0], 0x21u);
    EXPECT_EQ(s.nbtOrder[1], 0x61u);
    EXPECT_EQ(s.nbtOrder[2], 0x122u);
    uint32_t lastFolder = 0, firstMessage = UINT32_MAX;
    size_t messages = 0;
    for (uint32_t nid : s.nbtOrder) {
      if ((nid & 0x1F) == 0x02 && nid != 0x122) {
        lastFolder = nid;
        EXPECT_GE(nid >> 5, 0x400u);
      }
      if ((nid & 0x1F) == 0x04) {
        firstMessage = std::min(firstMessage, nid);
        ++messages;
      }
    }
    EXPECT_LT(lastFolder, firstMessage);
    EXPECT_EQ(messages, 18u);
    // Message store: display name, record key, password checksum.
    sbcheck::Pc store;
    ASSERT_TRUE(store.Open(s, s.nbt[0x21].data, s.nbt[0x21].sub));
    EXPECT_EQ(store.Text(0x3001), "Builder test store");
    EXPECT_EQ(store.props[0x0FF9].second.size(), 16u);
    EXPECT_EQ(store.Int(0x67FF), Crc32(reinterpret_cast<const uint8_t*>("secret"), 6));
    // The Inbox contents table lists its messages with the columns the listing reads.
    uint32_t inbox = b.info.FolderNid("Top of Personal Folders/Inbox");
    ASSERT_NE(inbox, 0u);
    EXPECT_EQ(s.nbt[inbox].parent, 0x8022u);
    EXPECT_NE(b.info.FolderNid("Top of Personal Folders/Inbox/Projects/Archive"), 0u);
    EXPECT_EQ(b.info.messages.size(), 18u);
    sbcheck::Tc tc;
    const auto& ct = s.nbt[(inbox & ~0x1Fu) | 0x0E];
    ASSERT_TRUE(tc.Open(s, ct.data, ct.sub));
    ASSERT_EQ(tc.rows.size(), d.folders[0].messages.size());
    uint16_t st = c.v == Variant::kAnsi ? 0x001E : 0x001F;
    std::set<std::string> subjects, senders;
    std::set<std::pair<std::string, std::string>> classes, wantClasses;
    for (auto& m : d.folders[0].messages)
      wantClasses.insert({m.messageClass, c.v == Variant::kAnsi ? AsAnsi(m.subject) : m.subject});
    for (auto& r : tc.rows) {
      std::string subject = sbcheck::Pc::Decode(st, r[(0x0037u << 16) | st]);
      if (subject.size() > 2 && subject[0] == '\x01') subject = subject.substr(2 + subject[1]);
      classes.insert({sbcheck::Pc::Decode(st, r[(0x001Au << 16) | st]), subject});
      subjects.insert(sbcheck::Pc::Decode(st, r[(0x0037u << 16) | st]));
      senders.insert(sbcheck::Pc::Decode(st, r[(0x0042u << 16) | st]));
      EXPECT_EQ(r[0x0E060040].size(), 8u);
      EXPECT_TRUE(r.count(0x0E070003) && r.count(0x0E080003) && r.count(0x00170003));
      EXPECT_TRUE(r.count((0x001Au << 16) | st) && r.count((0x0E04u << 16) | st));
    }
    EXPECT_TRUE(subjects.count("Two attachments"));
    EXPECT_TRUE(subjects.count(std::string("\x01\x04") + "RE: Marked subject"));
    EXPECT_EQ(senders, std::set<std::string>{"Alice Archer"});
    EXPECT_EQ(classes, wantClasses);
    // The 4 KiB variant compresses where that saves a unit, and only there.  Blocks are encoded
    // before they are compressed, so cyclic-encoded blocks (no longer redundant) stay plain.
    if (c.v == Variant::kUnicode4k) {
      size_t compressed = 0;
      for (auto& [bid, blk] : s.bbt)
        if (blk.cb != blk.cbInflated) {
          ++compressed;
          EXPECT_LT(s.DiskSize(blk.cb), s.DiskSize(blk.cbInflated));
        }
      if (c.e != Encoding::kCyclic) {
        EXPECT_GT(compressed, 0u);
      }
    }
  }
}

TEST(StoreBuildStructure, SmallFanoutGivesDeepBTrees) {
  for (Variant v : {Variant::kAnsi, Variant::kUnicode, Variant::kUnicode4k}) {
    SCOPED_TRACE(VariantName(v));
    StoreDesc d = AllKinds(v, Encoding::kPermute);
    d.options.btreeFanout = 3;
    Built b;
    BuildAndLoad(d, &b);
    EXPECT_GE(b.info.nbtLevels, 3u);
    EXPECT_GE(b.info.bbtLevels, 3u);
    EXPECT_EQ(b.store.nbtDepth, b.info.nbtLevels);
    EXPECT_EQ(b.store.nbt.size(), b.info.nodes.size());
    EXPECT_EQ(b.store.bbt.size(), b.info.blocks.size());
  }
}

// Large tables put the row matrix in a subnode spanning several blocks and the heap over several
// blocks; small block limits force XBLOCK, XXBLOCK and SIBLOCK trees.
TEST(StoreBuildStructure, LargeValuesAndTablesSpanBlocks) {
  for (Variant v : {Variant::kAnsi, Variant::kUnicode, Variant::kUnicode4k}) {
    SCOPED_TRACE(VariantName(v));
    StoreDesc d;
    d.options.variant = v;
    d.options.encoding = Encoding::kCyclic;
    Folder big;
    big.name = "Big";
    // 4 KiB: past 2,047 rows the auxiliary sender heap needs a second block.
    const size_t rows = v == Variant::kUnicode4k ? 2100 : 1500;
    for (size_t i = 0; i < rows; ++i)
      big.messages.push_back(Msg("IPM.Note", "Row " + std::to_string(i)));
    d.folders.push_back(big);
    Folder small;
    small.name = "Small blocks";
    Message many = Msg("IPM.Note", "Many attachments");
    for (int i = 0; i < 40; ++i) many.attachments.push_back(ByValue("a" + std::to_string(i), 10));
    many.attachments.push_back(ByValue("huge.bin", 300000));
    small.messages.push_back(many);
    d.folders.push_back(small);
    Built b;
    BuildAndLoad(d, &b);
    sbcheck::Store& s = b.store;
    uint32_t bigNid = 0x8042;
    sbcheck::Tc tc;
    ASSERT_TRUE(
        tc.Open(s, s.nbt[(bigNid & ~0x1Fu) | 0x0E].data, s.nbt[(bigNid & ~0x1Fu) | 0x0E].sub));
    ASSERT_EQ(tc.rows.size(), rows);
    EXPECT_GE(tc.rowBlocks, 3u);
    uint16_t st = v == Variant::kAnsi ? 0x001E : 0x001F;
    EXPECT_EQ(sbcheck::Pc::Decode(st, tc.rows[rows - 1][(0x0037u << 16) | st]),
              "Row " + std::to_string(rows - 1));
    EXPECT_EQ(sbcheck::Pc::Decode(st, tc.rows[rows - 1][(0x0042u << 16) | st]), "Alice Archer");
    std::vector<sbcheck::Bytes> heapBlocks;
    ASSERT_TRUE(s.DataBlocks(s.nbt[(bigNid & ~0x1Fu) | 0x0E].data, &heapBlocks));
    EXPECT_GT(heapBlocks.size(), 1u);
    if (v != Variant::kUnicode4k) {
      EXPECT_GT(heapBlocks.size(), 8u);  // block 8 opens with an HNBITMAPHDR
    }
    // The 300,000-byte attachment: a subnode-held value in a data tree, read back byte for byte.
    size_t internal = 0;
    for (auto& l : b.info.blocks) internal += l.btype == 1;
    EXPECT_GT(internal, 0u);
    const auto& msg = s.nbt.rbegin()->second;
    std::map<uint32_t, sbcheck::NodeRef> subs;
    ASSERT_TRUE(s.Subnodes(msg.sub, &subs));
    bool found = false;
    for (auto& [nid, r] : subs) {
      if ((nid & 0x1F) != 0x05) continue;
      sbcheck::Pc att;
      ASSERT_TRUE(att.Open(s, r.data, r.sub));
      if (att.Text(0x3704) != "huge.bin") continue;
      found = true;
      EXPECT_EQ(att.props[0x3701].second, many.attachments.back().data);
    }
    EXPECT_TRUE(found);
  }
  // With 512-byte blocks, the same message needs an XXBLOCK and an SIBLOCK.
  StoreDesc d;
  d.options.variant = Variant::kUnicode;
  d.options.maxBlockData = 512;
  Folder f;
  f.name = "Tiny blocks";
  Message many = Msg("IPM.Note", "Many attachments");
  for (int i = 0; i < 40; ++i) many.attachments.push_back(ByValue("a" + std::to_string(i), 10));
  many.attachments.push_back(ByValue("huge.bin", 100000));
  f.messages.push_back(many);
  d.folders.push_back(f);
  Built b;
  BuildAndLoad(d, &b);
  bool xx = false, si = false;
  for (auto& l : b.info.blocks) {
    xx |= l.btype == 1 && l.cLevel == 2;
    si |= l.btype == 2 && l.cLevel == 1;
  }
  EXPECT_TRUE(xx);
  EXPECT_TRUE(si);
  const auto& node = b.store.nbt.rbegin()->second;
  std::map<uint32_t, sbcheck::NodeRef> subs;
  ASSERT_TRUE(b.store.Subnodes(node.sub, &subs));
  size_t attachments = 0;
  for (auto& [nid, r] : subs) attachments += (nid & 0x1F) == 0x05;
  EXPECT_EQ(attachments, 41u);
}

// ----- peers -------------------------------------------------------------------------------------------

std::map<std::string, std::vector<std::pair<std::string, int>>> PypffTree(const fs::path& store,
                                                                          int* status) {
  std::string script = std::string(PST_SOURCE_DIR) + "/tests/fixtures/storebuild/pff_tree.py";
  std::string out =
      Shell("/usr/bin/python3 '" + script + "' '" + store.string() + "' 2>/dev/null", status);
  std::map<std::string, std::vector<std::pair<std::string, int>>> tree;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("FOLDER ", 0) == 0) tree[line.substr(7)];
    if (line.rfind("MSG ", 0) == 0) {
      // MSG <path> <n> <subject>; folder names here hold no digits-only words, so split from the
      // known folder paths.
      std::string rest = line.substr(4);
      for (auto& [p, v] : tree) {
        if (rest.rfind(p + " ", 0) == 0) {
          std::string tail = rest.substr(p.size() + 1);
          size_t sp = tail.find(' ');
          int n = std::atoi(tail.substr(0, sp).c_str());
          std::string subject = sp == std::string::npos ? "" : tail.substr(sp + 1);
          bool longer = false;
          for (auto& [q, w] : tree) longer |= q.size() > p.size() && rest.rfind(q + " ", 0) == 0;
          if (!longer) v.push_back({subject, n});
        }
      }
    }
  }
  return tree;
}

// readpst -S writes one file per exported item and "N-name" per attachment, in a folder tree.
struct ReadpstFolder {
  int items = 0;
  int attachments = 0;
  std::set<std::string> subjects;
  std::set<std::string> rtf;  // contents of the RTF bodies readpst decompressed
};
std::map<std::string, ReadpstFolder> ReadpstTree(const fs::path& store, const fs::path& out) {
  fs::create_directories(out);
  Shell("readpst -S -D -j 0 -o '" + out.string() + "' '" + store.string() + "' >/dev/null 2>&1");
  std::map<std::string, ReadpstFolder> tree;
  for (auto& e : fs::recursive_directory_iterator(out)) {
    std::string rel = fs::relative(e.path().parent_path(), out).string();
    if (e.is_directory()) {
      tree[fs::relative(e.path(), out).string()];
      continue;
    }
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      ++tree[rel].items;
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line) && !line.empty())
        if (line.rfind("Subject: ", 0) == 0) tree[rel].subjects.insert(line.substr(9));
    } else if (name.find('-') != std::string::npos) {
      ++tree[rel].attachments;
      if (name.size() > 12 && name.compare(name.size() - 12, 12, "rtf-body.rtf") == 0) {
        std::ifstream in(e.path(), std::ios::binary);
        tree[rel].rtf.insert(
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
      }
    }
  }
  return tree;
}

// Classes pst-utils exports (others, such as tasks, sticky notes, journal entries and
// distribution lists, it passes over).
bool ReadpstExports(const std::string& cls) {
  for (const char* p : {"IPM.Note", "REPORT.", "IPM.Schedule", "IPM.Appointment", "IPM.Contact"})
    if (cls.rfind(p, 0) == 0) return true;
  return cls == "IPM";
}

void CollectReadpst(const Folder& f, const std::string& path,
                    std::map<std::string, std::pair<int, std::set<std::string>>>* e) {
  std::string p = path + "/" + f.name;
  auto& slot = (*e)[p];
  for (auto& m : f.messages)
    if (ReadpstExports(m.messageClass)) {
      ++slot.first;
      bool ascii = std::all_of(m.subject.begin(), m.subject.end(),
                               [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
      if (ascii &&
          (m.messageClass.rfind("IPM.Note", 0) == 0 || m.messageClass.rfind("REPORT.", 0) == 0))
        slot.second.insert(ShownSubject(m));
    }
  for (auto& s : f.subfolders) CollectReadpst(s, p, e);
}

TEST(StoreBuildPeers, PffAndReadpstReadEveryVariantAndEncoding) {
  if (!HaveTool("readpst") || !HaveTool("pffexport") ||
      Shell("/usr/bin/python3 -c 'import pypff; print(1)' 2>/dev/null") != "1\n")
    GTEST_SKIP() << "peer readers not installed";
  TempDir tmp;
  for (const VariantCase& c : kAllCases) {
    std::string tag = std::string(VariantName(c.v)) + "-" + EncodingName(c.e);
    SCOPED_TRACE(tag);
    StoreDesc d = AllKinds(c.v, c.e);
    fs::path file = tmp.path / (tag + ".pst");
    std::string error;
    ASSERT_TRUE(BuildStoreFile(d, file.string(), nullptr, &error)) << error;
    // pff-tools: folders, messages per folder, subjects and attachment counts as described.
    int status = 0;
    auto tree = PypffTree(file, &status);
    ASSERT_EQ(status, 0);
    Expected want = ExpectedOf(d);
    for (auto& [path, msgs] : want.byFolder) {
      ASSERT_TRUE(tree.count(path)) << path;
      auto got = tree[path];
      auto exp = msgs;
      std::sort(got.begin(), got.end());
      std::sort(exp.begin(), exp.end());
      EXPECT_EQ(got, exp) << path;
    }
    std::string info = Shell("pffinfo '" + file.string() + "' 2>&1");
    EXPECT_NE(info.find("Message store"), std::string::npos) << info;
    EXPECT_NE(info.find(c.v == Variant::kAnsi      ? "32-bit"
                        : c.v == Variant::kUnicode ? "64-bit"
                                                   : "4k page"),
              std::string::npos)
        << info;
    const char* encName = c.e == Encoding::kNone      ? "none"
                          : c.e == Encoding::kPermute ? "compressible"
                                                      : "high";
    EXPECT_NE(info.find(std::string("Encryption type:\t") + encName), std::string::npos) << info;
    // pffexport runs through without a read error.
    std::string log = Shell("cd '" + tmp.path.string() + "' && pffexport -q -t '" + tag + "' '" +
                            file.string() + "' 2>&1");
    EXPECT_EQ(log.find("unable to read"), std::string::npos) << log.substr(0, 2000);
    // pst-utils: the exported items per folder, e-mail subjects, attachments.
    auto rp = ReadpstTree(file, tmp.path / ("rp-" + tag));
    std::map<std::string, std::pair<int, std::set<std::string>>> rwant;
    for (auto& f : d.folders) CollectReadpst(f, "", &rwant);
    for (auto& [path, w] : rwant) {
      std::string key = d.options.displayName + path;
      ASSERT_TRUE(rp.count(key)) << key;
      EXPECT_EQ(rp[key].items, w.first) << key;
      for (auto& s : w.second) EXPECT_TRUE(rp[key].subjects.count(s)) << key << ": " << s;
    }
    // The two by-value files, the OLE object's data and the RTF body, which readpst writes as a
    // file of its own; embedded messages stay inside their parent's file.
    EXPECT_EQ(rp[d.options.displayName + "/Inbox"].attachments, 4);
    EXPECT_TRUE(
        rp[d.options.displayName + "/Inbox"].rtf.count("{\\rtf1 hello}"));  // LZFu decompressed
    // lspst lists every e-mail subject.
    std::string ls = Shell("lspst '" + file.string() + "' 2>/dev/null");
    for (auto& [path, w] : rwant)
      for (auto& subject : w.second)
        EXPECT_NE(ls.find("Subject: " + subject), std::string::npos) << subject;
  }
}

TEST(StoreBuildPeers, SyntheticStoresCountAlike) {
  // 600 messages keep this test quick; the 100,000-message runs are measured by hand (pffinfo
  // alone takes minutes on them).  Each variant also with every seventh message deleted.
  if (!HaveTool("pffinfo") || !HaveTool("pffexport")) GTEST_SKIP() << "pff-tools not installed";
  TempDir tmp;
  for (const char* v : {"unicode", "ansi", "4k"})
    for (unsigned every : {0u, 7u}) {
      std::string tag = std::string(v) + "-" + std::to_string(every);
      SCOPED_TRACE(tag);
      fs::path out = tmp.path / (tag + ".pst");
      int st = 0;
      std::string log =
          Shell(std::string(PST_BINARY_DIR) + "/pststore synth --variant " + v +
                    " --encoding cyclic --folders 3 --messages 600 --attachments-per-message 1"
                    " --recipients 2 --seed 7 --delete-every " +
                    std::to_string(every) + " '" + out.string() + "' 2>&1",
                &st);
      ASSERT_EQ(st, 0) << log;
      EXPECT_NE(Shell("pffinfo '" + out.string() + "' 2>&1").find("Message store"),
                std::string::npos);
      Shell("cd '" + tmp.path.string() + "' && pffexport -q -t x" + tag + " '" + out.string() +
            "' >/dev/null 2>&1");
      size_t n = 0;
      for (auto& e : fs::recursive_directory_iterator(tmp.path / ("x" + tag + ".export")))
        if (e.is_directory() && e.path().parent_path().filename().string().rfind("Folder ", 0) == 0)
          ++n;
      // Every fifteenth synthetic message has the bare class "IPM", which pffexport passes over;
      // the deleted ones (every seventh) are gone, five of them among those.
      EXPECT_EQ(n, 600u - 600u / 15 - (every ? 600u / 7 - 600u / 105 : 0u));
      EXPECT_EQ(fs::exists(tmp.path / (tag + ".pst.truth.json")), every > 0);
    }
}

// 4 KiB blocks are encoded, then compressed, and readpst inflates, then decodes.  A permutative
// 4 KiB store with a large compressed contents-table heap (1,200 rows) is read by readpst; pff-tools
// fail on that table (from about 1,000 rows; smaller compressed permutative blocks they read), so
// for such stores readpst is the peer.
TEST(StoreBuildPeers, CompressedPermutative4kTablesReadByReadpst) {
  if (!HaveTool("readpst")) GTEST_SKIP() << "pst-utils not installed";
  StoreDesc d;
  d.options.variant = Variant::kUnicode4k;
  d.options.encoding = Encoding::kPermute;
  Folder f;
  f.name = "Big";
  for (int i = 0; i < 1200; ++i) f.messages.push_back(Msg("IPM.Note", "Row " + std::to_string(i)));
  d.folders.push_back(f);
  TempDir tmp;
  fs::path file = tmp.path / "4k-permute.pst";
  BuildInfo info;
  std::string error;
  ASSERT_TRUE(BuildStoreFile(d, file.string(), &info, &error)) << error;
  size_t compressed = 0;
  for (auto& b : info.blocks) compressed += b.dataSize < b.cbInflated;
  EXPECT_GT(compressed, 1200u);  // the messages' property contexts and the table's heap blocks
  auto rp = ReadpstTree(file, tmp.path / "rp");
  auto& folder = rp[d.options.displayName + "/Big"];
  EXPECT_EQ(folder.items, 1200);
  EXPECT_TRUE(folder.subjects.count("Row 1199"));
}

// An OLE attachment (method 6) holds a compound file that an independent reader (olefile) opens.
TEST(StoreBuildPeers, OleAttachmentHoldsACompoundFile) {
  if (Shell("/usr/bin/python3 -c 'import olefile; print(1)' 2>/dev/null") != "1\n")
    GTEST_SKIP() << "olefile not installed";
  StoreDesc d = AllKinds(Variant::kUnicode, Encoding::kCyclic);
  Built b;
  BuildAndLoad(d, &b);
  sbcheck::Store& s = b.store;
  TempDir tmp;
  size_t checked = 0;
  for (auto& [nid, n] : s.nbt) {
    if ((nid & 0x1F) != 0x04) continue;
    std::map<uint32_t, sbcheck::NodeRef> subs;
    ASSERT_TRUE(s.Subnodes(n.sub, &subs));
    for (auto& [anid, r] : subs) {
      if ((anid & 0x1F) != 0x05) continue;
      sbcheck::Pc att;
      ASSERT_TRUE(att.Open(s, r.data, r.sub));
      if (att.Int(0x3705) != 6) continue;
      // PtypObject: a heap value holding the subnode NID and the object's size.
      const auto& obj = att.props[0x3701];
      ASSERT_EQ(obj.first, 0x000D);
      ASSERT_EQ(obj.second.size(), 8u);
      sbcheck::Heap h;
      ASSERT_TRUE(h.Open(s, r.data, r.sub));
      sbcheck::Bytes cf;
      ASSERT_TRUE(h.Hnid(static_cast<uint32_t>(sbcheck::Le(obj.second.data(), 4)), &cf));
      EXPECT_EQ(cf.size(), sbcheck::Le(obj.second.data() + 4, 4));
      fs::path file = tmp.path / "object.cfb";
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(cf.data()), static_cast<std::streamsize>(cf.size()));
      std::string out = Shell(
          "/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
          "print(o.listdir()[0][0], len(o.openstream('Contents').read()))\" '" +
          file.string() + "' 2>&1");
      EXPECT_EQ(out, "Contents 64\n");
      ++checked;
    }
  }
  EXPECT_EQ(checked, 1u);
}

// A store whose B-tree pages and blocks all lie past 4 GiB, in a sparse file.
TEST(StoreBuildPeers, StorePastFourGiB) {
  if (!HaveTool("pffexport")) GTEST_SKIP() << "pff-tools not installed";
  TempDir tmp;
  SynthOptions o;
  o.store.variant = Variant::kUnicode;
  o.store.placeAbove = uint64_t(1) << 32;
  o.folders = 2;
  o.messages = 40;
  fs::path out = tmp.path / "big.pst";
  BuildInfo info;
  std::string error;
  ASSERT_TRUE(BuildSynth(o, out.string(), &info, &error)) << error;
  EXPECT_GT(info.nbtRoot, uint64_t(1) << 32);
  EXPECT_GT(info.bbtRoot, uint64_t(1) << 32);
  for (auto& b : info.blocks) ASSERT_GE(b.offset, uint64_t(1) << 32);
  struct stat sb;
  ASSERT_EQ(stat(out.c_str(), &sb), 0);
  // Sparse: the data and one AMap page per 253,952 bytes are written, not the 4 GiB between.
  EXPECT_LT(uint64_t(sb.st_blocks) * 512, uint64_t(160) << 20);
  Shell("cd '" + tmp.path.string() + "' && pffexport -q -t x '" + out.string() +
        "' >/dev/null 2>&1");
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(tmp.path / "x.export"))
    if (e.is_directory() && e.path().parent_path().filename().string().rfind("Folder ", 0) == 0)
      ++n;
  EXPECT_EQ(n, 40u - 2);  // less the two of the bare class "IPM"
}

// ----- deletions ---------------------------------------------------------------------------------

// Live messages around deleted ones (whole; recipients, attachments, properties or the subnode
// tree overwritten by the writes that follow), an orphan, attachments deleted from a live message (one of them
// overwritten), a deleted folder with a subfolder and an orphaned subfolder it left behind, an
// orphaned folder under the IPM subtree, a message with two copies sharing its blocks (one of
// them deleted), and a message whose earlier version an edit superseded.
StoreDesc Deletions(Variant v, Encoding e, bool compact) {
  StoreDesc d;
  d.options.variant = v;
  d.options.encoding = e;
  d.options.compact = compact;
  auto gone = [](Message m, uint32_t overwrite) {
    m.removal = Removal::kDeleted;
    m.overwrite = overwrite;
    return m;
  };
  Folder inbox;
  inbox.name = "Inbox";
  inbox.messages.push_back(Msg("IPM.Note", "Kept before"));
  Message whole = Msg("IPM.Note", "Gone whole");
  whole.body = std::string(6000, 'w');  // too large for the heap: a subnode of its own
  whole.recipients.push_back({"Cy Cole", "cy@example.com", "SMTP", 2, {}});
  whole.attachments.push_back(ByValue("whole.bin", 300));
  whole.attachments.push_back(ByValue("large.bin", 9000));
  inbox.messages.push_back(gone(whole, 0));
  inbox.messages.push_back(gone(Msg("IPM.Note", "Gone, recipients overwritten"), kPartRecipients));
  Message att = Msg("IPM.Note", "Gone, attachment overwritten");
  att.attachments.push_back(ByValue("lost.bin", 2000));
  inbox.messages.push_back(gone(att, kPartAttachments));
  inbox.messages.push_back(gone(Msg("IPM.Note", "Gone, properties overwritten"), kPartProperties));
  inbox.messages.push_back(gone(Msg("IPM.Note", "Gone, subnode tree overwritten"), kPartSubnodes));
  Message orphan = Msg("IPM.Note", "Orphaned");
  orphan.removal = Removal::kOrphan;
  inbox.messages.push_back(orphan);
  Message trimmed = Msg("IPM.Note", "Attachments deleted");
  trimmed.attachments.push_back(ByValue("kept.bin", 100));
  trimmed.attachments.push_back(ByValue("dropped.bin", 500));
  trimmed.attachments.back().deleted = true;
  trimmed.attachments.push_back(ByValue("reused.bin", 700));
  trimmed.attachments.back().deleted = true;
  trimmed.attachments.back().overwritten = true;
  inbox.messages.push_back(trimmed);
  for (int i = 1; i <= 4; ++i)
    inbox.messages.push_back(Msg("IPM.Note", "Kept after " + std::to_string(i)));
  Message copied = Msg("IPM.Note", "Copied");
  inbox.messages.push_back(copied);
  Message edited = Msg("IPM.Note", "Final subject");
  edited.earlier = std::make_shared<Message>(Msg("IPM.Note", "Draft subject"));
  edited.earlier->senderName = "Dora Draft";
  inbox.messages.push_back(edited);
  auto folder = [](const char* name, Removal removal, const char* subject) {
    Folder f;
    f.name = name;
    f.removal = removal;
    f.messages.push_back(Msg("IPM.Note", subject));
    return f;
  };
  Folder old = folder("Old", Removal::kDeleted, "In the old folder");
  old.subfolders = {folder("Older", Removal::kNone, "In the older folder"),
                    folder("Left behind", Removal::kOrphan, "In the folder left behind")};
  Folder hidden = folder("Hidden", Removal::kOrphan, "In the hidden folder");
  Folder sent = folder("Sent Items", Removal::kNone, "Sent and kept");
  copied.copyOf = "Copied";
  sent.messages.push_back(copied);
  sent.messages.push_back(gone(copied, 0));
  d.folders = {inbox, old, hidden, sent};
  return d;
}

// The description as its live items alone would have it (orphan messages kept when asked: readers
// that place messages by their NBT parent find them).
void StripRemoved(std::vector<Folder>* folders, bool keepOrphanMessages) {
  folders->erase(std::remove_if(folders->begin(), folders->end(),
                                [](const Folder& f) { return f.removal != Removal::kNone; }),
                 folders->end());
  for (Folder& f : *folders) {
    f.messages.erase(std::remove_if(f.messages.begin(), f.messages.end(),
                                    [&](const Message& m) {
                                      return m.removal == Removal::kDeleted ||
                                             (m.removal == Removal::kOrphan && !keepOrphanMessages);
                                    }),
                     f.messages.end());
    for (Message& m : f.messages) {
      m.removal = Removal::kNone;
      m.attachments.erase(std::remove_if(m.attachments.begin(), m.attachments.end(),
                                         [](const Attachment& a) { return a.deleted; }),
                          m.attachments.end());
    }
    StripRemoved(&f.subfolders, keepOrphanMessages);
  }
}
StoreDesc LiveOnly(StoreDesc d, bool keepOrphanMessages = false) {
  StripRemoved(&d.folders, keepOrphanMessages);
  d.options.compact = false;
  return d;
}

const RemovedItem* FindRemoved(const BuildInfo& info, const std::string& kind,
                               const std::string& what) {
  for (const RemovedItem& r : info.removed)
    if (r.kind == kind &&
        (r.kind == "folder" || r.kind == "attachment" ? r.name : r.message->subject) == what)
      return &r;
  return nullptr;
}

// Whether the AMap marks the 64-byte (4 KiB: 512-byte) unit at off as allocated.
bool Allocated(const sbcheck::Store& s, uint64_t off) {
  uint64_t first = s.k4 ? 0x22000 : 0x4400, unit = s.k4 ? 512 : 64;
  uint64_t reach = uint64_t(s.k4 ? 4072 : 496) * 8 * unit;
  uint64_t a = first + (off - first) / reach * reach, u = (off - a) / unit;
  return (s.f[a + u / 8] >> (7 - u % 8)) & 1;
}

// A freed block still as written: the trailer at the end of its extent names it, with a size
// that fills the extent and a CRC that holds.
bool StillWritten(const sbcheck::Store& s, const RemovedBlock& b) {
  uint32_t trailer = s.k4 ? 24 : s.wide ? 16 : 12;
  if (b.size < trailer || b.offset > s.f.size() || b.size > s.f.size() - b.offset) return false;
  const uint8_t* t = &s.f[b.offset + b.size - trailer];
  uint32_t cb = static_cast<uint32_t>(sbcheck::Le(t, 2));
  uint64_t bid = s.wide ? sbcheck::Le(t + 8, 8) : sbcheck::Le(t + 4, 4);
  uint32_t crc = static_cast<uint32_t>(s.wide ? sbcheck::Le(t + 4, 4) : sbcheck::Le(t + 8, 4));
  return bid == b.bid && s.DiskSize(cb) == b.size && cb <= b.size - trailer &&
         crc == Crc32(&s.f[b.offset], cb);
}

struct DeletionCase {
  Variant v;
  Encoding e;
  bool compact;
};
const DeletionCase kDeletionCases[] = {
    {Variant::kUnicode, Encoding::kPermute, false}, {Variant::kAnsi, Encoding::kCyclic, false},
    {Variant::kUnicode4k, Encoding::kNone, false},  {Variant::kUnicode, Encoding::kNone, true},
    {Variant::kAnsi, Encoding::kNone, true},
};
std::string CaseName(const DeletionCase& c) {
  return std::string(VariantName(c.v)) + "-" + EncodingName(c.e) + (c.compact ? "-compact" : "");
}

void BuildCaseFile(const DeletionCase& c, const fs::path& file, BuildInfo* info) {
  std::string error;
  ASSERT_TRUE(BuildStoreFile(Deletions(c.v, c.e, c.compact), file.string(), info, &error)) << error;
}

TEST(StoreBuildDelete, DeletedItemsLeaveTheTreesAndTheirBytesStay) {
  for (const DeletionCase& c : kDeletionCases) {
    SCOPED_TRACE(CaseName(c));
    StoreDesc d = Deletions(c.v, c.e, c.compact);
    Built b;
    BuildAndLoad(d, &b);  // every live structure verifies, the AMap marks each of them
    const sbcheck::Store& s = b.store;
    ASSERT_EQ(b.info.removed.size(), 18u);
    for (const RemovedItem& r : b.info.removed) {
      SCOPED_TRACE(r.kind + " " + (r.message ? r.message->subject : r.name));
      const bool orphan = r.removal == Removal::kOrphan;
      if (r.kind != "attachment") {
        EXPECT_EQ(s.nbt.count(r.nid), orphan || r.superseded ? 1u : 0u);
      }
      if (orphan && r.kind == "folder") {
        EXPECT_EQ(s.nbt.count(s.nbt.at(r.nid).parent), 0u);  // left behind by its parent
      }
      if (orphan && r.kind == "message") {
        EXPECT_EQ(s.nbt.at(r.nid).parent, r.parentNid);
      }
      const bool copy = r.message && !r.message->copyOf.empty();
      ASSERT_EQ(r.blocks.empty(), copy && c.compact);  // compaction: the copy never was
      for (const RemovedBlock& blk : r.blocks) {
        SCOPED_TRACE(blk.part + " " + std::to_string(blk.bid));
        if (orphan) {
          EXPECT_TRUE(blk.intact);
          EXPECT_EQ(s.bbt.count(blk.bid & ~uint64_t(1)), 1u);
        } else if (blk.part == "shared") {
          // The deleted copy's blocks: still the original's and the live copy's (cRef 3).
          EXPECT_TRUE(blk.intact);
          EXPECT_EQ(s.bbt.at(blk.bid & ~uint64_t(1)).cRef, 3u);
        } else if (c.compact) {
          EXPECT_FALSE(blk.intact);
          EXPECT_EQ(blk.size, 0u);  // never written
        } else {
          EXPECT_EQ(s.bbt.count(blk.bid & ~uint64_t(1)), 0u);  // out of the BBT
          // The truth says what the file holds: an intact block is still there, free in the
          // AMap; one a later write reused is not.
          EXPECT_EQ(StillWritten(s, blk), blk.intact);
          if (blk.intact) {
            for (uint64_t o = blk.offset; o < blk.offset + blk.size; o += s.k4 ? 512 : 64)
              EXPECT_FALSE(Allocated(s, o));
          }
        }
      }
    }
    // What recovery can find of each, by the truth.
    struct Want {
      const char* kind;
      const char* what;
      const char* recoverable;
      std::set<std::string> mayMiss;
    } wants[] = {
        {"message", "Gone whole", "whole", {}},
        {"message", "Gone, recipients overwritten", "partial", {"recipients"}},
        {"message", "Gone, attachment overwritten", "partial", {"attachments", "attachment 0"}},
        {"message", "Gone, properties overwritten", "none", {"properties"}},
        // Without its subnode tree nothing below it can be found from the message.
        {"message", "Gone, subnode tree overwritten", "partial", {"subnodes", "recipients"}},
        {"message", "Orphaned", "whole", {}},
        {"message", "Copied", "whole", {}},
        {"message", "Draft subject", "whole", {}},
        {"attachment", "dropped.bin", "whole", {}},
        {"attachment", "reused.bin", "none", {"attachment"}},
        {"message", "In the old folder", "whole", {}},
        {"message", "In the older folder", "whole", {}},
        {"message", "In the folder left behind", "whole", {}},
        {"message", "In the hidden folder", "whole", {}},
        {"folder", "Old", "whole", {}},
        {"folder", "Older", "whole", {}},
        {"folder", "Left behind", "whole", {}},
        {"folder", "Hidden", "whole", {}},
    };
    for (const Want& w : wants) {
      SCOPED_TRACE(w.what);
      const RemovedItem* r = FindRemoved(b.info, w.kind, w.what);
      ASSERT_NE(r, nullptr);
      const bool deleted = r->removal == Removal::kDeleted;
      EXPECT_EQ(r->Recoverable(), c.compact && deleted ? "none" : w.recoverable);
      if (c.compact && deleted) continue;
      std::vector<std::string> missing = r->MissingParts();
      EXPECT_EQ(missing.empty(), w.mayMiss.empty());
      for (const std::string& m : missing) EXPECT_TRUE(w.mayMiss.count(m)) << m;
    }
    // The B-trees before the deletes stay in freed pages (copy on write), marked free in the AMap
    // and, where the variant has one, in the PMap.
    size_t stale = 0;
    for (const Landmark& p : b.info.pages)
      if (p.kind.rfind("stale-", 0) == 0) {
        ++stale;
        EXPECT_FALSE(Allocated(s, p.offset));
        if (!s.k4) {
          uint64_t pmap = 0x4600 + (p.offset - 0x4400) / (496 * 8 * 512) * (496 * 8 * 512);
          uint64_t u = (p.offset - (pmap - 512)) / 512;
          EXPECT_FALSE((s.f[pmap + u / 8] >> (7 - u % 8)) & 1);
        }
      }
    EXPECT_EQ(stale > 0, !c.compact);
    if (c.compact) {
      // Nothing of a deleted item is in the file (unencoded, so its text would show).
      auto stored = [&](const std::string& ascii) {
        std::string o;
        for (char ch : ascii)
          o += c.v == Variant::kAnsi ? std::string(1, ch) : std::string{ch, '\0'};
        return o;
      };
      std::string bytes(s.f.begin(), s.f.end());
      EXPECT_EQ(bytes.find(stored("Gone whole")), std::string::npos);
      EXPECT_NE(bytes.find(stored("Kept before")), std::string::npos);
    }
  }
}

// The filter's listing as comparable lines: what it says of each item, less its number, key and
// entry ID (NIDs differ between two stores with the same live items).
std::vector<std::string> ListingLines(const fs::path& store, const std::vector<std::string>& skip,
                                      const std::string& option = "") {
  std::string out = Shell(std::string(PST_BINARY_DIR) + "/pstfilter list " + option +
                          " --format jsonl '" + store.string() + "' 2>/dev/null");
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      lines.push_back("unparsed: " + line);
      continue;
    }
    if (std::find(skip.begin(), skip.end(), j.value("subject", "")) != skip.end()) continue;
    for (const char* k : {"item", "key", "entry_id"}) j.erase(k);
    lines.push_back(j.dump());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Subjects of the messages an orphaned folder holds: the filter lists every folder node of the
// NBT, reachable or not, so these show in its listing (under "No Name").
std::vector<std::string> OrphanFolderMessages(const BuildInfo& info) {
  std::vector<std::string> out;
  for (const RemovedItem& r : info.removed)
    if (r.kind == "message" && r.removal == Removal::kOrphan &&
        r.message->removal == Removal::kNone)
      out.push_back(r.message->subject);
  return out;
}

bool HavePeers() {
  return HaveTool("readpst") && HaveTool("lspst") &&
         Shell("/usr/bin/python3 -c 'import pypff; print(1)' 2>/dev/null") == "1\n";
}

// The live items read as before the deletes: pypff (through the folders' tables) sees the live
// tree; readpst, which places messages by their NBT parent, the live items and the orphaned
// message; lspst no deleted subject; and the filter lists what it lists of the store that holds
// the live items alone.
TEST(StoreBuildDelete, PeersAndTheFilterReadTheLiveItemsAsBefore) {
  if (!HavePeers()) GTEST_SKIP() << "peer readers not installed";
  TempDir tmp;
  for (const DeletionCase& c : kDeletionCases) {
    SCOPED_TRACE(CaseName(c));
    StoreDesc d = Deletions(c.v, c.e, c.compact);
    fs::path file = tmp.path / (CaseName(c) + ".pst"),
             live = tmp.path / (CaseName(c) + "-live.pst");
    BuildInfo info;
    std::string error;
    ASSERT_TRUE(BuildStoreFile(d, file.string(), &info, &error)) << error;
    ASSERT_TRUE(BuildStoreFile(LiveOnly(d), live.string(), nullptr, &error)) << error;
    int status = 0;
    auto tree = PypffTree(file, &status);
    ASSERT_EQ(status, 0);
    Expected want = ExpectedOf(LiveOnly(d));
    std::set<std::string> gotFolders, wantFolders;
    for (auto& [path, msgs] : tree) gotFolders.insert(path);
    for (auto& [path, msgs] : want.byFolder) {
      wantFolders.insert(path);
      auto got = tree[path], exp = msgs;
      std::sort(got.begin(), got.end());
      std::sort(exp.begin(), exp.end());
      EXPECT_EQ(got, exp) << path;
    }
    EXPECT_EQ(gotFolders, wantFolders);
    auto rp = ReadpstTree(file, tmp.path / ("rp-" + CaseName(c)));
    std::map<std::string, std::pair<int, std::set<std::string>>> rwant;
    for (auto& f : LiveOnly(d, true).folders) CollectReadpst(f, "", &rwant);
    std::set<std::string> rpFolders, rwantFolders = {d.options.displayName};
    for (auto& [path, f] : rp) rpFolders.insert(path);
    for (auto& [path, w] : rwant) {
      std::string key = d.options.displayName + path;
      rwantFolders.insert(key);
      EXPECT_EQ(rp[key].items, w.first) << key;
      for (auto& subject : w.second) EXPECT_TRUE(rp[key].subjects.count(subject)) << subject;
    }
    EXPECT_EQ(rpFolders, rwantFolders);
    std::string ls = Shell("lspst '" + file.string() + "' 2>/dev/null");
    EXPECT_NE(ls.find("Subject: Kept after 4"), std::string::npos);
    for (const RemovedItem& r : info.removed)
      if (r.kind == "message" && r.removal == Removal::kDeleted && r.message->copyOf.empty()) {
        EXPECT_EQ(ls.find("Subject: " + r.message->subject), std::string::npos)
            << r.message->subject;
      }
    EXPECT_EQ(ListingLines(file, OrphanFolderMessages(info)), ListingLines(live, {}));
  }
}

struct PffFound {
  std::string subject;
  bool recipients = false;
};
// What `pffexport -m recovered` writes: a folder per recovered item under TARGET.recovered.
std::vector<PffFound> PffRecovered(const fs::path& store, const fs::path& dir,
                                   const std::string& target) {
  Shell("cd '" + dir.string() + "' && pffexport -q -m recovered -t '" + target + "' '" +
        store.string() + "' >/dev/null 2>&1");
  std::vector<PffFound> found;
  fs::path root = dir / (target + ".recovered");
  if (!fs::is_directory(root)) return found;
  for (auto& e : fs::directory_iterator(root)) {
    if (!fs::exists(e.path() / "OutlookHeaders.txt")) continue;
    PffFound f;
    std::ifstream in(e.path() / "OutlookHeaders.txt");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Subject:", 0) == 0) f.subject = line.substr(line.find_first_not_of("\t ", 8));
    f.recipients = fs::exists(e.path() / "Recipients.txt");
    found.push_back(f);
  }
  return found;
}

// libpff's recovery reads the NBT pages left in free space.  Against the truth: it never finds
// an item other than a deleted message whose properties survive, and in Unicode stores it finds
// every one but the deleted copy (whose blocks, shared with live messages, are not in free
// space) and the one whose subnode tree was overwritten (it wants every block of the node).  It gives up on ANSI stores ("unable to retrieve number of unallocated data blocks";
// pffinfo shows no unallocated blocks for any ANSI store, the real samples included) and in
// 4 KiB stores misses some messages with compressed heap blocks; where the truth says a recipient
// table was overwritten, it shows the recipients of the block now in its place (it checks neither
// the trailer's BID nor the CRC).  Those are printed, not asserted.
TEST(StoreBuildDelete, PffexportRecoversWhatTheTruthSays) {
  if (!HaveTool("pffexport")) GTEST_SKIP() << "pff-tools not installed";
  TempDir tmp;
  for (const DeletionCase& c : kDeletionCases) {
    SCOPED_TRACE(CaseName(c));
    fs::path file = tmp.path / (CaseName(c) + ".pst");
    BuildInfo info;
    ASSERT_NO_FATAL_FAILURE(BuildCaseFile(c, file, &info));
    std::vector<PffFound> found = PffRecovered(file, tmp.path, CaseName(c));
    std::set<std::string> subjects;
    std::string summary;
    for (const PffFound& f : found) {
      const RemovedItem* r = FindRemoved(info, "message", f.subject);
      EXPECT_TRUE(r && r->removal == Removal::kDeleted && r->Recoverable() != "none")
          << "pffexport recovered \"" << f.subject << "\"";
      if (!r) continue;
      subjects.insert(f.subject);
      std::vector<std::string> missing = r->MissingParts();
      bool recipientsLost = std::count(missing.begin(), missing.end(), "recipients") > 0;
      if (!recipientsLost && c.v == Variant::kUnicode) {
        EXPECT_TRUE(f.recipients) << f.subject;
      } else if (recipientsLost && f.recipients) {
        summary += " recipients shown though overwritten: " + f.subject + ";";
      }
    }
    for (const RemovedItem& r : info.removed) {
      if (r.kind != "message" || r.removal != Removal::kDeleted || r.Recoverable() == "none")
        continue;
      std::vector<std::string> missing = r.MissingParts();
      bool subnodesLost = std::count(missing.begin(), missing.end(), "subnodes") > 0;
      if (c.v == Variant::kUnicode && r.message->copyOf.empty() && !subnodesLost) {
        EXPECT_TRUE(subjects.count(r.message->subject)) << r.message->subject;
      }
      summary += (subjects.count(r.message->subject) ? " found: " : " missed: ") +
                 r.message->subject + ";";
    }
    std::printf("[ pffexport ] %s: %zu found;%s\n", CaseName(c).c_str(), subjects.size(),
                summary.c_str());
  }
}

// ----- recovery against the ground truth ---------------------------------------------------------

// The listing's `recovered` field: "orphan" or "deleted", then ";missing=" and the parts that
// could not be read (recipients, attachments, body, properties).
struct RecoveredMark {
  std::string state;
  std::set<std::string> missing;
};
RecoveredMark ParseRecoveredMark(const std::string& text) {
  RecoveredMark m;
  m.state = text.substr(0, text.find(';'));
  size_t at = text.find("missing=");
  if (at == std::string::npos) return m;
  std::string list = text.substr(at + 8, text.find(';', at) - at - 8);
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, ','))
    if (!part.empty()) m.missing.insert(part);
  return m;
}

// The listing's name of a part the truth names (the subnode tree is no part of its own: what
// hangs from it is named).
std::string ListedPart(const std::string& part) {
  if (part == "values") return "body";  // the only value too large for the heap here
  if (part.rfind("attachment", 0) == 0) return "attachments";
  return part == "subnodes" ? "" : part;
}

// `list --recovered` on stores with known deletions: every deleted message whose blocks all
// survive recovered whole, every partly overwritten one partial with its surviving fields right
// and named under Recovered/ by its former folder, nothing from a compacted store, no live item
// among them; the live lines as without the option.
TEST(StoreBuildRecovery, ListRecoveredAgainstTheTruth) {
  TempDir tmp;
  {
    fs::path probe = tmp.path / "probe.pst";
    BuildInfo info;
    ASSERT_NO_FATAL_FAILURE(BuildCaseFile(kDeletionCases[0], probe, &info));
    int st = 0;
    std::string out =
        Shell(std::string(PST_BINARY_DIR) + "/pstfilter list --recovered --format jsonl '" +
                  probe.string() + "' 2>&1",
              &st);
    if (st != 0 && out.find("unknown option '--recovered'") != std::string::npos)
      GTEST_SKIP() << "pstfilter has no list --recovered yet: " << out.substr(0, 200);
    ASSERT_EQ(st, 0) << out.substr(0, 2000);
  }
  size_t truePositives = 0, reported = 0, recoverable = 0, found = 0;
  for (const DeletionCase& c : kDeletionCases) {
    SCOPED_TRACE(CaseName(c));
    fs::path file = tmp.path / (CaseName(c) + ".pst");
    BuildInfo info;
    ASSERT_NO_FATAL_FAILURE(BuildCaseFile(c, file, &info));
    std::string plain = Shell(std::string(PST_BINARY_DIR) + "/pstfilter list --format jsonl '" +
                              file.string() + "' 2>/dev/null");
    std::string asked =
        Shell(std::string(PST_BINARY_DIR) + "/pstfilter list --recovered --format jsonl '" +
              file.string() + "' 2>/dev/null");
    std::string liveLines;
    std::set<std::string> recovered, listed;
    std::set<const RemovedItem*> matched;  // each removed item answers one recovered line
    std::istringstream in(asked);
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << line;
      const std::string subject = j.value("subject", "");
      if (!j.contains("recovered") || j["recovered"].is_null()) {
        liveLines += line + "\n";
        listed.insert(subject);
        continue;
      }
      ++reported;
      RecoveredMark mark =
          ParseRecoveredMark(j["recovered"].is_string() ? j["recovered"].get<std::string>() : "");
      const RemovedItem* r = FindRemoved(info, "message", subject);
      bool right = r && r->Recoverable() != "none" && matched.insert(r).second &&
                   mark.state == (r->removal == Removal::kOrphan ? "orphan"
                                  : r->superseded                ? "superseded"
                                                                 : "deleted");
      EXPECT_TRUE(right) << "reported recovered: " << line;
      if (!right) continue;
      ++truePositives;
      recovered.insert(subject);
      const Message& m = *r->message;
      EXPECT_EQ(j.value("sender", ""), m.senderName) << subject;
      for (auto [key, type] : {std::pair<const char*, int32_t>{"to", 1}, {"cc", 2}}) {
        std::string names;  // the display lists, kept in the properties
        for (const Recipient& rc : m.recipients)
          if (rc.type == type) names += (names.empty() ? "" : "; ") + rc.displayName;
        EXPECT_EQ(j.value(key, ""), names) << subject << " " << key;
      }
      // Named under Recovered/, then its former folder.
      std::string path;
      bool below = false;
      for (const nlohmann::json& p : j["path"]) {
        if (below) path += (path.empty() ? "" : "/") + p.get<std::string>();
        below |= p == "Recovered";
      }
      EXPECT_EQ(path, r->folder) << line;
      nlohmann::json truth = nlohmann::json::parse(GroundTruthJson(info));
      for (const nlohmann::json& t : truth["items"]) {
        if (t["kind"] != "message" || t["subject"] != subject) continue;
        for (const char* k : {"delivered", "submitted", "modified"}) {
          EXPECT_EQ(j[k], t[k]) << subject << " " << k;
        }
      }
      std::set<std::string> want;
      for (const std::string& p : r->MissingParts())
        if (!ListedPart(p).empty()) want.insert(ListedPart(p));
      EXPECT_EQ(mark.missing, want) << subject << ": " << line;
    }
    // The live items are listed as without the option, byte for byte.
    EXPECT_EQ(liveLines, plain);
    std::string summary;
    for (const RemovedItem& r : info.removed) {
      if (r.kind != "message" || r.Recoverable() == "none") continue;
      ++recoverable;
      // An orphaned folder's messages are in the listing already (see OrphanFolderMessages).
      bool got = recovered.count(r.message->subject) ||
                 (r.message->removal == Removal::kNone && listed.count(r.message->subject));
      found += got;
      if (!got) summary += " missed: " + r.message->subject + ";";
    }
    std::printf("[ recovery ] %s:%s\n", CaseName(c).c_str(),
                summary.empty() ? " all found" : summary.c_str());
  }
  std::printf("[ recovery ] recall %zu/%zu, precision %zu/%zu\n", found, recoverable, truePositives,
              reported);
  EXPECT_EQ(truePositives, reported);  // precision 100%
  EXPECT_EQ(found, recoverable);
}

// ----- damage -------------------------------------------------------------------------------------------

// Each damage is applied to a fresh copy of one store and must leave exactly its fault: the strict
// reader reports the named problem (and no CRC problem where the damage is not to a CRC), or a
// read through the damaged structure fails.
TEST(StoreBuildDamage, EachDamageLeavesItsNamedFault) {
  for (Variant v : {Variant::kAnsi, Variant::kUnicode, Variant::kUnicode4k}) {
    SCOPED_TRACE(VariantName(v));
    StoreDesc d = AllKinds(v, v == Variant::kUnicode4k ? Encoding::kPermute : Encoding::kCyclic);
    d.options.btreeFanout = 3;
    d.options.maxBlockData = 512;  // XBLOCKs and SIBLOCKs in a small store
    Folder f;
    f.name = "Many";
    Message many = Msg("IPM.Note", "Many attachments");
    for (int i = 0; i < 60; ++i) many.attachments.push_back(ByValue("a" + std::to_string(i), 10));
    f.messages.push_back(many);
    d.folders.push_back(f);
    Built b;
    BuildAndLoad(d, &b);
    const BuildInfo& info = b.info;
    const Landmark *siblock = nullptr, *slblock = nullptr, *xblock = nullptr;
    for (auto& l : info.blocks) {
      if (l.btype == 2 && l.cLevel == 1 && !siblock) siblock = &l;
      if (l.btype == 2 && l.cLevel == 0 && !slblock) slblock = &l;
      if (l.btype == 1 && !xblock) xblock = &l;
    }
    ASSERT_TRUE(siblock && slblock && xblock);
    const NodeInfo* inbox = info.FindNode(0x8042);
    const NodeInfo* store = info.FindNode(0x21);
    ASSERT_TRUE(inbox && store);
    uint64_t msgPc = inbox->bidData;  // a folder's PC: one small heap block
    uint64_t nbtLeaf = 0;
    for (auto& p : info.pages)
      if (p.kind == "nbt-page" && p.level == 0 && !nbtLeaf) nbtLeaf = p.offset;
    ASSERT_FALSE(msgPc & 2);

    enum Check { kProblem, kSubnodesFail, kDataFail, kPcFail };
    struct Case {
      const char* what;
      Damage damage;
      uint64_t target, value;
      Check check;
      const char* problem;  // for kProblem
      uint64_t readBid;     // for the read checks
    } cases[] = {
        {"NBT root cEnt past cEntMax", Damage::kPageCEnt, info.nbtRoot, 250, kProblem,
         "page counts", 0},
        {"NBT root child points back up", Damage::kPageChildPointsUp, info.nbtRoot, 1, kProblem,
         "B-tree too deep", 0},
        {"NBT root key above the next", Damage::kBranchKeyTooHigh, info.nbtRoot, 0, kProblem,
         "out of order", 0},
        {"NBT leaf entries swapped", Damage::kLeafEntriesSwapped, nbtLeaf, 0, kProblem,
         "keys out of order", 0},
        {"BBT root CRC", Damage::kPageCrc, info.bbtRoot, 0, kProblem, "page CRC", 0},
        {"header CRC", Damage::kHeaderCrc, 0, 0, kProblem, "dwCRCPartial", 0},
        {"NBT root BREF bid", Damage::kNbtRootBid, 0, 0x7777, kProblem, "page bid differs", 0},
        {"truncated to half", Damage::kTruncate, 0, info.fileSize / 2, kProblem, "ibFileEof", 0},
        {"block CRC", Damage::kBlockCrc, msgPc, 0, kProblem, "block CRC", 0},
        {"block trailer cb", Damage::kBlockCb, msgPc, 3, kProblem, "block trailer cb", 0},
        {"SLBLOCK btype", Damage::kBlockBtype, slblock->id, 0x07, kSubnodesFail, "", slblock->id},
        {"SIBLOCK child loops", Damage::kSubnodeLoop, siblock->id, 0, kSubnodesFail, "",
         siblock->id},
        {"XBLOCK child loops", Damage::kDataTreeLoop, xblock->id, 0, kDataFail, "", xblock->id},
        {"heap page map past block", Damage::kHeapPageMapPastBlock, msgPc, 0, kPcFail, "", msgPc},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> copy = b.bytes;
      std::string error;
      ASSERT_TRUE(ApplyDamage(&copy, info, c.damage, c.target, c.value, &error)) << error;
      sbcheck::Store s;
      s.Load(copy);
      std::string all;
      for (auto& p : s.problems) all += p + "; ";
      if (c.check == kProblem) {
        EXPECT_NE(all.find(c.problem), std::string::npos) << all;
        continue;
      }
      EXPECT_TRUE(s.problems.empty()) << all;  // the CRCs were kept valid
      if (c.check == kSubnodesFail) {
        std::map<uint32_t, sbcheck::NodeRef> subs;
        EXPECT_FALSE(s.Subnodes(c.readBid, &subs));
      } else if (c.check == kDataFail) {
        std::vector<sbcheck::Bytes> blocks;
        EXPECT_FALSE(s.DataBlocks(c.readBid, &blocks));
      } else {
        sbcheck::Pc pc;
        EXPECT_FALSE(pc.Open(s, c.readBid, 0));
      }
    }
    // Damage of a structure that is not there is refused.
    std::vector<uint8_t> copy = b.bytes;
    EXPECT_FALSE(ApplyDamage(&copy, info, Damage::kPageCEnt, 12345, 1));
    EXPECT_FALSE(ApplyDamage(&copy, info, Damage::kBlockBtype, 0xFFFFFFF0, 1));
    EXPECT_EQ(copy, b.bytes);
  }
}

// ----- descriptions -----------------------------------------------------------------------------------

TEST(StoreBuildDescription, DemoBuildsAndBadDescriptionsSayWhy) {
  std::ifstream in(std::string(PST_SOURCE_DIR) + "/tools/storebuild/examples/demo.json");
  std::stringstream ss;
  ss << in.rdbuf();
  StoreDesc demo;
  std::string error;
  ASSERT_TRUE(ParseDescription(ss.str(), &demo, &error)) << error;
  Built b;
  BuildAndLoad(demo, &b);
  EXPECT_GE(b.info.messageCount, 10u);
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"[]", "not a JSON object"},
      {"{\"variant\": \"5k\"}", "variant"},
      {"{\"encoding\": \"rot13\"}", "encoding"},
      {"{\"folders\": [{\"name\": \"A\", \"messages\": [{\"delivered\": \"yesterday\"}]}]}",
       "bad time"},
      {"{\"folders\": [{\"name\": \"A\", \"messages\": [{\"attachments\": [{\"method\": "
       "\"embedded\"}]}]}]}",
       "embedded"},
      {"{\"folders\": [{\"name\": 7}]}", "bad description"},
      {"{\"recordKey\": \"0011\"}", "recordKey"},
      {"{\"folders\": [{\"name\": \"A\", \"messages\": [{\"deleted\": true, \"orphan\": true}]}]}",
       "not both"},
      {"{\"folders\": [{\"name\": \"A\", \"messages\": [{\"overwrite\": [\"recipients\"]}]}]}",
       "only a deleted message"},
      {"{\"folders\": [{\"name\": \"A\", \"messages\": [{\"deleted\": true, \"overwrite\": "
       "[\"body\"]}]}]}",
       "overwrite names"},
  };
  for (const Case& c : cases) {
    StoreDesc d;
    std::string e;
    EXPECT_FALSE(ParseDescription(c.json, &d, &e)) << c.json;
    EXPECT_NE(e.find(c.error), std::string::npos) << c.json << " -> " << e;
  }
  // Duplicate NIDs are refused at build time.
  StoreDesc dup;
  Folder a, c;
  a.name = "A";
  a.nid = 0x8082;
  c.name = "B";
  c.nid = 0x8082;
  dup.folders = {a, c};
  std::vector<uint8_t> out;
  EXPECT_FALSE(BuildStore(dup, &out, nullptr, &error));
  EXPECT_NE(error.find("duplicate"), std::string::npos);
}

// `pststore build` of a description that deletes writes the ground truth beside the store: each
// removed item as described (text as the store holds it), with its blocks and what is missing.
TEST(StoreBuildDescription, DeletingDescriptionWritesItsGroundTruth) {
  TempDir tmp;
  const char* kDesc = R"({"variant": "ansi", "folders": [{"name": "Inbox", "messages": [
      {"subject": "Kept", "from": "Ann"},
      {"subject": "Caf\u00e9 gone", "from": "Bea", "fromEmail": "bea@example.com",
       "delivered": "2024-05-01T10:00:07Z", "deleted": true, "overwrite": ["recipients"],
       "recipients": [{"name": "Cid", "email": "cid@example.com", "type": "cc"}],
       "attachments": [{"filename": "a.txt", "text": "attached"}]},
      {"subject": "Written after", "from": "Dee", "recipients": [{"name": "Eve"}],
       "earlier": {"subject": "Drafted", "from": "Dee"}}]}]})";
  std::ofstream(tmp.path / "d.json") << kDesc;
  fs::path out = tmp.path / "d.pst";
  int st = 0;
  std::string log = Shell(std::string(PST_BINARY_DIR) + "/pststore build '" +
                              (tmp.path / "d.json").string() + "' '" + out.string() + "' 2>&1",
                          &st);
  ASSERT_EQ(st, 0) << log;
  std::ifstream in(out.string() + ".truth.json");
  nlohmann::json truth = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(truth.is_object());
  EXPECT_EQ(truth["variant"], "ansi");
  EXPECT_EQ(truth["fileSize"], fs::file_size(out));
  ASSERT_EQ(truth["items"].size(), 2u);
  EXPECT_EQ(truth["items"][1]["state"], "superseded");
  EXPECT_EQ(truth["items"][1]["subject"], "Drafted");
  EXPECT_EQ(truth["items"][1]["recoverable"], "whole");
  const nlohmann::json& item = truth["items"][0];
  EXPECT_EQ(item["kind"], "message");
  EXPECT_EQ(item["state"], "deleted");
  EXPECT_EQ(item["subject"], "Caf\u00e9 gone");  // Latin-1, as the 8-bit store holds it
  EXPECT_EQ(item["sender"], "Bea");
  EXPECT_EQ(item["senderEmail"], "bea@example.com");
  EXPECT_EQ(item["delivered"], "2024-05-01T10:00:07Z");
  EXPECT_TRUE(item["submitted"].is_null());
  EXPECT_EQ(item["folder"], "Top of Personal Folders/Inbox");
  EXPECT_EQ(
      item["recipients"],
      nlohmann::json::parse(R"([{"name": "Cid", "email": "cid@example.com", "type": "cc"}])"));
  EXPECT_EQ(item["attachments"], nlohmann::json::parse(R"([{"filename": "a.txt", "size": 8}])"));
  EXPECT_EQ(item["recoverable"], "partial");
  EXPECT_EQ(item["missing"], nlohmann::json::parse(R"(["recipients"])"));
  std::set<std::string> parts;
  for (const nlohmann::json& b : item["blocks"]) {
    parts.insert(b["part"].get<std::string>());
    EXPECT_EQ(b["intact"], b["part"] != "recipients") << b.dump();
  }
  EXPECT_EQ(parts, (std::set<std::string>{"attachment 0", "attachments", "properties", "recipients",
                                          "subnodes"}));
}

}  // namespace
