// The walk and folder paths end to end on stores made by the store builder:
// deep folder chains, a parent chain that loops, long names, the first-folder
// threshold and a contents table spread over several row-matrix blocks,
// listed through the loaded library.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kestut.h"
#include "streams/host_streams.h"
#include "session/sink.h"
#include "storebuild.h"
#include "test_support.h"

namespace {

using pstbuild::BuildInfo;
using pstbuild::Folder;
using pstbuild::Message;
using pstbuild::StoreDesc;

uint16_t FormatFor(pstbuild::Variant v) {
  switch (v) {
    case pstbuild::Variant::kAnsi: return PST_FORMAT_ANSI;
    case pstbuild::Variant::kUnicode: return PST_FORMAT_UNICODE;
    case pstbuild::Variant::kUnicode4k: return PST_FORMAT_UNICODE4K;
  }
  return PST_FORMAT_UNICODE;
}

// A stream over another whose seeks fail once a budget is spent, and which
// counts the reads that start at each offset.
struct FailingStream {
  HostStream ops;  // first: the filter is handed &ops
  HostStream* inner;
  int64_t seeksLeft = -1;  // -1: no limit
  std::map<uint64_t, int> readsAt;
  static FailingStream* Self(HostStream* s) { return reinterpret_cast<FailingStream*>(s); }
  static bool Spend(HostStream* s) {
    FailingStream* f = Self(s);
    if (f->seeksLeft == 0) return false;
    if (f->seeksLeft > 0) --f->seeksLeft;
    return true;
  }
  explicit FailingStream(HostStream* in) : inner(in) {
    ops.close = [](HostStream*) { return int32_t{0}; };
    ops.read = [](HostStream* s, void* b, uint32_t n, uint32_t* got) {
      uint64_t at = 0;
      Self(s)->inner->tell64(Self(s)->inner, &at);
      ++Self(s)->readsAt[at];
      return Self(s)->inner->read(Self(s)->inner, b, n, got);
    };
    ops.write = nullptr;
    ops.seek = [](HostStream* s, uint32_t w, uint32_t o) {
      return Spend(s) ? Self(s)->inner->seek(Self(s)->inner, w, o) : int32_t{-1};
    };
    ops.tell = [](HostStream* s, uint32_t* p) { return Self(s)->inner->tell(Self(s)->inner, p); };
    ops.getInfo = [](HostStream* s, uint32_t c, void* out) {
      return Self(s)->inner->getInfo(Self(s)->inner, c, out);
    };
    ops.create = in->create;
    ops.seek64 = [](HostStream* s, uint32_t w, int64_t o) {
      return Spend(s) ? Self(s)->inner->seek64(Self(s)->inner, w, o) : int32_t{-1};
    };
    ops.tell64 = [](HostStream* s, uint64_t* p) {
      return Self(s)->inner->tell64(Self(s)->inner, p);
    };
  }
};

// Lists a store image through the entry points; items in the sink.
struct Listing {
  RecordingSink sink;
  int32_t status = -1;
  int reads = 0;
  PstWalkSkips skips{};  // what the walk passed over, asked for after the last read
  std::vector<std::vector<std::u16string>> folders;  // folder records' name parts
  // A provider that answers the global option UT_OPTION_LIST_EMPTY_FOLDERS
  // (the host's sessions install their own again).
  static int32_t ListEmptyFolders(void*, uint32_t option, void* value, uint32_t* size) {
    if (option != UT_OPTION_LIST_EMPTY_FOLDERS || *size < 4) return -1;
    const uint32_t on = 1;
    std::memcpy(value, &on, 4);
    *size = 4;
    return 0;
  }
  Listing(const std::vector<uint8_t>& bytes, uint16_t format, uint32_t pauseEvery = 0,
          std::map<uint64_t, int>* readsAt = nullptr, bool emptyFolders = false) {
    KestutProvider provider{};
    provider.globalOption = &ListEmptyFolders;
    if (emptyFolders) KestutSetProvider(&provider);
    sink.onFolder = [this](const ListedItem& f) { folders.push_back(f.nameParts); };
    FilterHandle h = Filter().allocProc();
    uint64_t where = 0;
    Filter().localUp(0, &where, h);
    sink.Attach(Filter(), h);
    sink.recordCalls = false;
    sink.pauseEvery = pauseEvery;
    HostStream* inner = OpenBufferStream(bytes.data(), bytes.size());
    FailingStream counting(inner);
    HostStream* s = &counting.ops;
    HostOpenRecord record{};
    status = Filter().streamOpen(s, format, 0, &record, h);
    if (status == StatusOk) {
      Filter().streamSection(s, h);
      for (; reads < 100000 && sink.endMarks == 0 && sink.abortCalls == 0; ++reads)
        Filter().streamRead(s, h);
      skips.instance = h;
      EXPECT_EQ(Filter().getInfo(&skips, PST_INFO_WALK_SKIPS), 1);
      Filter().streamClose(s, h);
    }
    Filter().freeProc(h);
    if (emptyFolders) KestutSetProvider(nullptr);
    if (readsAt != nullptr) *readsAt = counting.readsAt;
    CloseHostStream(inner);
  }
};

std::u16string U16(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

std::vector<uint8_t> Build(const StoreDesc& desc, BuildInfo* info = nullptr) {
  std::vector<uint8_t> bytes;
  std::string error;
  BuildInfo local;
  EXPECT_TRUE(pstbuild::BuildStore(desc, &bytes, info != nullptr ? info : &local, &error)) << error;
  return bytes;
}

Message Note(const std::string& subject) {
  Message m;
  m.subject = subject;
  m.senderName = "Sender";
  return m;
}

// Folder names of an item, store name first, without the message name.
std::vector<std::u16string> FolderParts(const ListedItem& item) {
  return {item.nameParts.begin(), item.nameParts.end() - 1};
}

const ListedItem* FindBySubject(const RecordingSink& sink, const std::string& subject) {
  for (const ListedItem& item : sink.items)
    if (item.fields[4].text == U16(subject)) return &item;
  return nullptr;
}

// A chain of 12 folders directly below the root folder: the deepest
// message's path has 13 levels (10 inline, 3 in the extra levels), store
// name first; every variant.
TEST(WalkBuilt, TwelveDeepChainGivesThirteenLevels) {
  for (auto variant :
       {pstbuild::Variant::kAnsi, pstbuild::Variant::kUnicode, pstbuild::Variant::kUnicode4k}) {
    SCOPED_TRACE(static_cast<int>(variant));
    StoreDesc desc;
    desc.options.variant = variant;
    desc.options.displayName = "Chain Store";
    Folder* parent = nullptr;
    for (int depth = 1; depth <= 12; ++depth) {
      Folder f;
      f.name = "Level " + std::to_string(depth);
      f.messages.push_back(Note("at " + std::to_string(depth)));
      if (parent == nullptr) {
        desc.rootFolders.push_back(f);
        parent = &desc.rootFolders.back();
      } else {
        parent->subfolders.push_back(f);
        parent = &parent->subfolders.back();
      }
    }
    Listing l(Build(desc), FormatFor(variant));
    ASSERT_EQ(l.status, StatusOk);
    ASSERT_EQ(l.sink.endMarks, 1);
    for (int depth = 1; depth <= 12; ++depth) {
      SCOPED_TRACE(depth);
      const ListedItem* item = FindBySubject(l.sink, "at " + std::to_string(depth));
      ASSERT_NE(item, nullptr);
      std::vector<std::u16string> expected = {u"Chain Store"};
      for (int k = 1; k <= depth; ++k) expected.push_back(U16("Level " + std::to_string(k)));
      EXPECT_EQ(FolderParts(*item), expected);
    }
  }
}

// Sets the nidParent of NID `nid` in the NBT leaf pages of a Unicode image.
bool PatchParent(std::vector<uint8_t>* bytes, const BuildInfo& info, uint32_t nid,
                 uint32_t parent) {
  for (const auto& page : info.pages) {
    if (page.kind != "nbt-page" || page.level != 0) continue;
    const uint8_t cEnt = (*bytes)[page.offset + 488];
    for (uint32_t i = 0; i < cEnt; ++i) {
      uint8_t* e = bytes->data() + page.offset + 32 * i;
      uint32_t n = 0;
      std::memcpy(&n, e, 4);
      if (n != nid) continue;
      std::memcpy(e + 24, &parent, 4);
      return true;
    }
  }
  return false;
}

// Parent chains that loop: the path ends at the last folder not yet on it,
// and the listing goes on to the end.
TEST(WalkBuilt, LoopingParentChainEnds) {
  StoreDesc desc;
  Folder a;
  a.nid = 0x8042;
  a.name = "A";
  a.messages.push_back(Note("in A"));
  Folder b;
  b.nid = 0x8062;
  b.name = "B";
  b.messages.push_back(Note("in B"));
  a.subfolders.push_back(b);
  desc.folders.push_back(a);
  BuildInfo info;
  std::vector<uint8_t> bytes = Build(desc, &info);

  struct Case {
    const char* what;
    uint32_t nid, parent;
    std::vector<std::u16string> pathOfB;
  } cases[] = {
      {"the IPM subtree's parent is B", 0x8022, 0x8062, {u"Top of Personal Folders", u"A", u"B"}},
      {"B is its own grandparent through A", 0x8042, 0x8062, {u"A", u"B"}},
      {"B is its own parent", 0x8062, 0x8062, {u"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> patched = bytes;
    ASSERT_TRUE(PatchParent(&patched, info, c.nid, c.parent));
    Listing l(patched, PST_FORMAT_UNICODE);
    ASSERT_EQ(l.status, StatusOk);
    EXPECT_EQ(l.sink.endMarks, 1);
    const ListedItem* item = FindBySubject(l.sink, "in B");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(FolderParts(*item), c.pathOfB);
  }
}

TEST(WalkBuilt, LongFolderNameIsCutTo255Units) {
  StoreDesc desc;
  Folder f;
  f.name = std::string(300, 'n');
  f.messages.push_back(Note("long"));
  desc.folders.push_back(f);
  Listing l(Build(desc), PST_FORMAT_UNICODE);
  ASSERT_EQ(l.status, StatusOk);
  ASSERT_EQ(l.sink.items.size(), 1u);
  const auto parts = FolderParts(l.sink.items[0]);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], std::u16string(255, u'n'));
}

// Folders whose NID index is below the first-folder threshold are not
// visited: 1024 for a personal store, 256 when wVerClient is 11 or 12.
TEST(WalkBuilt, FirstFolderThreshold) {
  struct Case {
    uint16_t wVerClient;
    bool lowListed;
  } cases[] = {{19, false}, {11, true}, {12, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wVerClient);
    StoreDesc desc;
    desc.options.wVerClient = c.wVerClient;
    Folder low;
    low.nid = (300u << 5) | 0x02;
    low.name = "Low";
    low.messages.push_back(Note("low"));
    desc.rootFolders.push_back(low);
    Folder high;
    high.name = "High";
    high.messages.push_back(Note("high"));
    desc.folders.push_back(high);
    Listing l(Build(desc), PST_FORMAT_UNICODE);
    ASSERT_EQ(l.status, StatusOk);
    EXPECT_EQ(FindBySubject(l.sink, "low") != nullptr, c.lowListed);
    EXPECT_NE(FindBySubject(l.sink, "high"), nullptr);
  }
}

// 600 rows in one contents table span several row-matrix blocks; every row
// is listed once, in order, in one call and in chunks of 7.
TEST(WalkBuilt, RowsAcrossRowMatrixBlocks) {
  for (auto variant : {pstbuild::Variant::kAnsi, pstbuild::Variant::kUnicode}) {
    SCOPED_TRACE(static_cast<int>(variant));
    StoreDesc desc;
    desc.options.variant = variant;
    Folder f;
    f.name = "Many";
    for (int i = 0; i < 600; ++i) f.messages.push_back(Note("m" + std::to_string(i)));
    desc.folders.push_back(f);
    BuildInfo info;
    const std::vector<uint8_t> bytes = Build(desc, &info);
    for (uint32_t pause : {0u, 7u}) {
      SCOPED_TRACE(pause);
      std::map<uint64_t, int> readsAt;
      Listing l(bytes, FormatFor(variant), pause, &readsAt);
      ASSERT_EQ(l.status, StatusOk);
      ASSERT_EQ(l.sink.items.size(), 600u);
      for (int i = 0; i < 600; ++i)
        EXPECT_EQ(l.sink.items[i].fields[4].text, U16("m" + std::to_string(i)));
      if (pause != 0) {
        EXPECT_EQ(l.reads, 600 / 7 + 1);
        continue;
      }
      // In one call every row-matrix block (the only blocks of this size
      // here) is read once.
      int rowBlocks = 0;
      for (const auto& b : info.blocks) {
        if (b.btype != 0 || b.dataSize < 4000) continue;
        ++rowBlocks;
        EXPECT_EQ(readsAt[b.offset], 1) << "block at " << b.offset;
      }
      EXPECT_GE(rowBlocks, 3);
    }
  }
}

// Asked for, the listing also reports each folder that lists no item: no
// rows, or only rows of no listed kind; a folder with items of its own is
// not reported, even when its subfolders are empty.  The items and their
// numbers are those of the plain listing, in one call and one item a call.
TEST(WalkBuilt, FoldersWithoutItemsAreReportedWhenAsked) {
  for (auto variant : {pstbuild::Variant::kAnsi, pstbuild::Variant::kUnicode4k}) {
    SCOPED_TRACE(static_cast<int>(variant));
    StoreDesc desc;
    desc.options.variant = variant;
    Folder inbox;
    inbox.name = "Inbox";
    inbox.messages = {Note("one"), Note("two")};
    Folder below;
    below.name = "Empty below Inbox";
    inbox.subfolders.push_back(below);
    Folder empty;
    empty.name = "Empty";
    Folder older;
    older.name = "Older";
    Folder old;
    old.name = "Old";
    old.subfolders.push_back(older);
    Folder year;
    year.name = "2024";
    year.messages.push_back(Note("three"));
    Folder projects;
    projects.name = "Projects";
    projects.subfolders = {old, year};
    Folder unlisted;
    unlisted.name = "Unlisted rows";
    unlisted.messages.push_back(Note("plain IPM"));
    unlisted.messages.back().messageClass = "IPM";
    desc.folders = {inbox, empty, projects, unlisted};
    const std::vector<uint8_t> bytes = Build(desc);

    const Listing plain(bytes, FormatFor(variant));
    ASSERT_EQ(plain.status, StatusOk);
    EXPECT_TRUE(plain.folders.empty());
    EXPECT_EQ(plain.sink.folderCount, 0u);
    ASSERT_EQ(plain.sink.items.size(), 3u);
    const std::u16string store = U16("Personal Folders"), top = U16("Top of Personal Folders");
    for (uint32_t pause : {0u, 1u}) {
      SCOPED_TRACE(pause);
      const Listing asked(bytes, FormatFor(variant), pause, nullptr, true);
      ASSERT_EQ(asked.status, StatusOk);
      ASSERT_EQ(asked.sink.items.size(), plain.sink.items.size());
      for (size_t i = 0; i < plain.sink.items.size(); ++i) {
        EXPECT_EQ(asked.sink.items[i].nameParts, plain.sink.items[i].nameParts);
        EXPECT_EQ(asked.sink.items[i].fields[19].key.low, plain.sink.items[i].fields[19].key.low);
      }
      std::map<std::vector<std::u16string>, int> seen;
      for (const auto& parts : asked.folders) ++seen[parts];
      const std::vector<std::vector<std::u16string>> want = {
          {store, top, U16("Inbox"), U16("Empty below Inbox"), u""},
          {store, top, U16("Empty"), u""},
          {store, top, U16("Projects"), u""},
          {store, top, U16("Projects"), U16("Old"), u""},
          {store, top, U16("Projects"), U16("Old"), U16("Older"), u""},
          {store, top, U16("Unlisted rows"), u""},
      };
      for (const auto& w : want) EXPECT_EQ(seen[w], 1) << w.size();
      for (const auto& [parts, n] : seen) {
        EXPECT_EQ(n, 1);
        ASSERT_GE(parts.size(), 2u);
        EXPECT_NE(parts[parts.size() - 2], U16("Inbox"));
        EXPECT_NE(parts[parts.size() - 2], U16("2024"));
      }
    }
  }
}

// When the host's abort routine returns (here: a seek fails while the walk
// moves to the next leaf page, which is fatal), the read ends at once: one
// abort, no end mark, no further items.  Tried with the seeks running out
// at every point of the listing of a store with many small B-tree pages.
TEST(WalkBuilt, ReadEndsAtOnceWhenTheAbortRoutineReturns) {
  StoreDesc desc;
  desc.options.btreeFanout = 4;
  for (int i = 0; i < 8; ++i) {
    Folder f;
    f.name = "F" + std::to_string(i);
    f.messages.push_back(Note("a" + std::to_string(i)));
    f.messages.push_back(Note("b" + std::to_string(i)));
    desc.folders.push_back(f);
  }
  const std::vector<uint8_t> bytes = Build(desc);
  Listing whole(bytes, PST_FORMAT_UNICODE);
  ASSERT_EQ(whole.status, StatusOk);
  ASSERT_EQ(whole.sink.items.size(), 16u);

  int aborted = 0;
  for (int64_t budget = 0; budget < 3000; budget += 3) {
    SCOPED_TRACE(budget);
    HostStream* inner = OpenBufferStream(bytes.data(), bytes.size());
    FailingStream stream(inner);
    FilterHandle h = Filter().allocProc();
    RecordingSink sink;
    sink.recordCalls = false;
    uint64_t where = 0;
    Filter().localUp(0, &where, h);
    sink.Attach(Filter(), h);
    HostOpenRecord record{};
    ASSERT_EQ(Filter().streamOpen(&stream.ops, PST_FORMAT_UNICODE, 0, &record, h), StatusOk);
    Filter().streamSection(&stream.ops, h);
    stream.seeksLeft = budget;
    Filter().streamRead(&stream.ops, h);
    EXPECT_LE(sink.abortCalls, 1);
    if (sink.abortCalls == 1) {
      ++aborted;
      EXPECT_EQ(sink.endMarks, 0);
      EXPECT_EQ(sink.lastAbortCode, 461u);
    }
    EXPECT_LE(sink.items.size(), 16u);
    Filter().streamClose(&stream.ops, h);
    Filter().freeProc(h);
    CloseHostStream(inner);
  }
  EXPECT_GT(aborted, 0);
}

// The offset of the NBT leaf page that holds node `nid` (Unicode pages:
// 488 bytes of 32-byte entries, then cEnt); 0 when none does.
uint64_t LeafPageOf(const std::vector<uint8_t>& bytes, const BuildInfo& info, uint32_t nid) {
  for (const auto& p : info.pages) {
    if (p.kind != "nbt-page" || p.level != 0) continue;
    const uint8_t* page = bytes.data() + p.offset;
    for (uint32_t i = 0; i < page[488]; ++i) {
      uint32_t v;
      std::memcpy(&v, page + 32 * i, 4);
      if (v == nid) return p.offset;
    }
  }
  return 0;
}

// Damage the listing has to pass over is counted, kind by kind: a folder
// whose contents table or own data is missing, rows of a row-matrix block
// that cannot be read (exactly the rows not listed), the walk stopped at a
// leaf without entries.  A sound store, with an empty folder among the
// others, counts nothing.
TEST(WalkBuilt, WhatTheWalkPassesOverIsCounted) {
  using pstbuild::Damage;
  StoreDesc desc;
  desc.options.btreeFanout = 4;  // many leaf pages
  for (const auto& [name, count] : std::vector<std::pair<std::string, int>>{
           {"A", 3}, {"B", 600}, {"Empty", 0}, {"C", 2}, {"D", 2}, {"E", 2}}) {
    Folder f;
    f.name = name;
    for (int i = 0; i < count; ++i) f.messages.push_back(Note(name + std::to_string(i)));
    desc.folders.push_back(f);
  }
  BuildInfo info;
  const std::vector<uint8_t> sound = Build(desc, &info);
  const uint32_t total = 609;
  const auto folder = [&info](const char* name) {
    return info.FolderNid(std::string("Top of Personal Folders/") + name);
  };
  std::vector<uint64_t> rowBlocks;  // the only large blocks: B's row matrix
  for (const auto& b : info.blocks)
    if (b.btype == 0 && b.dataSize >= 4000) rowBlocks.push_back(b.id);
  ASSERT_GE(rowBlocks.size(), 3u);

  struct Case {
    const char* what;
    Damage damage;
    uint64_t target, value;
    uint32_t folders, subtrees;
    bool rowsLost;  // the rows not listed are counted as rows
  } cases[] = {
      {"contents table of C missing", Damage::kNodeDataBid, (folder("C") & ~0x1Fu) | 0x0E,
       0x7FFFFF00, 1, 0, false},
      {"folder D's data missing", Damage::kNodeDataBid, folder("D"), 0x7FFFFF00, 1, 0, false},
      {"a row block of B past the end", Damage::kBlockPastEnd, rowBlocks[1], 1 << 20, 0, 0, true},
      {"the leaf holding D has no entries", Damage::kPageCEnt, LeafPageOf(sound, info, folder("D")),
       0, 0, 1, false},
  };
  Listing whole(sound, PST_FORMAT_UNICODE);
  ASSERT_EQ(whole.sink.items.size(), total);
  EXPECT_EQ(whole.skips.folders + whole.skips.rows + whole.skips.subtrees, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = sound;
    std::string error;
    ASSERT_TRUE(pstbuild::ApplyDamage(&bytes, info, c.damage, c.target, c.value, &error)) << error;
    Listing l(bytes, PST_FORMAT_UNICODE);
    ASSERT_EQ(l.status, StatusOk);
    const uint32_t listed = static_cast<uint32_t>(l.sink.items.size());
    EXPECT_LT(listed, total);
    EXPECT_EQ(l.skips.folders, c.folders);
    EXPECT_EQ(l.skips.subtrees, c.subtrees);
    EXPECT_EQ(l.skips.rows, c.rowsLost ? total - listed : 0u);
    EXPECT_EQ(l.skips.reserved, 0u);
  }
}

}  // namespace
