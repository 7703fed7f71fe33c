// `pstfilter list` on stores made by the store builder: the exact JSON line
// of each kind of item, folder paths (deep chains, empty and long names,
// folders the walk does not take), code-page decoding of an ANSI store,
// passwords in every variant, and a long listing read in chunks.
#include <gtest/gtest.h>

#include <filesystem>

#include "storebuild.h"
#include "test_cli_run.h"
#include "test_support.h"

namespace {

using pstbuild::Folder;
using pstbuild::Message;
using pstbuild::StoreDesc;
using pstbuild::Variant;

#define REQUIRE_LISTING()                                                                     \
  do {                                                                                        \
    if (!std::filesystem::exists(std::string(PST_SOURCE_DIR) + "/src/frame/stream_open.cpp")) \
      GTEST_SKIP() << "the filter's listing is not built yet";                                \
  } while (0)

// A built store in a temporary file.
struct BuiltStore {
  explicit BuiltStore(const StoreDesc& desc) : path(TempPath("built.pst")) {
    std::string error;
    ok = pstbuild::BuildStoreFile(desc, path, nullptr, &error);
    EXPECT_TRUE(ok) << error;
  }
  ~BuiltStore() { unlink(path.c_str()); }
  std::string path;
  bool ok = false;
};

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The UTF-8 whose code points are the given bytes: the builder writes the
// code points of an ANSI store's text as single bytes.
std::string BytesAsText(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

Message Msg(const std::string& cls, const std::string& subject) {
  Message m;
  m.messageClass = cls;
  m.subject = subject;
  m.size = 100;
  m.importance = 1;
  return m;
}

const uint64_t kWhen = pstbuild::FileTime(2009, 5, 11, 18, 21, 57);

// The entry identifier of message `nid` in a store with the builder's
// default record key.
std::string EntryId(uint32_t nid) {
  char tail[9];
  std::snprintf(tail, sizeof tail, "%02X%02X%02X%02X", nid & 0xFF, (nid >> 8) & 0xFF,
                (nid >> 16) & 0xFF, nid >> 24);
  return "000000003C5A8E11702B4F9DA106D23358C47E01" + std::string(tail);
}

TEST(ListBuilt, EveryKindOfItemAsOneJsonLine) {
  REQUIRE_LISTING();
  StoreDesc d;
  Folder inbox;
  inbox.name = "Inbox";
  {
    Message m = Msg("IPM.Note", "Hello");
    m.nid = 0x200024;
    m.markSubject = true;
    m.subjectPrefix = "RE: ";
    m.subject = "Hello";
    m.senderName = "Ann";
    m.displayTo = "Bob";
    m.displayCc = "Cy, \"Dee\"";
    m.deliveryTime = kWhen;
    m.submitTime = kWhen + 1234567;  // 123.4567 ms later
    m.flags = 0;                     // unread
    m.importance = 2;
    m.sensitivity = 3;
    m.status = 5;
    inbox.messages.push_back(m);
    Message bare = Msg("IPM", "not an item");
    bare.nid = 0x200044;
    inbox.messages.push_back(bare);
    Message empty = Msg("IPM.Note", "");
    empty.nid = 0x200064;
    inbox.messages.push_back(empty);
    Message ndr = Msg("REPORT.IPM.Note.NDR", "Undeliverable");
    ndr.nid = 0x200084;
    ndr.senderName = "postmaster";
    inbox.messages.push_back(ndr);
  }
  Folder contacts;
  contacts.name = "Contacts";
  {
    Message c = Msg("IPM.Contact", "Jane");
    c.nid = 0x2000A4;
    c.displayName = "Jane Roe";
    c.senderName = "me";
    c.displayTo = "jane@example.com";
    contacts.messages.push_back(c);
    Message unnamed = Msg("IPM.Contact", "Only Subject");
    unnamed.nid = 0x2000C4;
    contacts.messages.push_back(unnamed);
  }
  Folder other;
  other.name = "";  // no name
  for (auto [cls, nid] :
       std::vector<std::pair<std::string, uint32_t>>{{"IPM.Appointment", 0x2000E4},
                                                     {"IPM.Task", 0x200104},
                                                     {"IPM.StickyNote", 0x200124},
                                                     {"IPM.Activity", 0x200144}}) {
    Message m = Msg(cls, cls.substr(4));
    m.nid = nid;
    m.senderName = "S";
    m.displayTo = "T";
    other.messages.push_back(m);
  }
  d.folders = {inbox, contacts, other};
  BuiltStore store(d);
  ASSERT_TRUE(store.ok);

  CliResult r = RunCli({"list", "--format", "jsonl", store.path});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string top = "[\"Personal Folders\",\"Top of Personal Folders\",";
  // A folder without a display name is "No Name", in its place below its parent.
  const auto line = [&](int item, uint32_t key, const std::string& folder, const std::string& rest,
                        const std::string& kind) {
    std::string path = top + "\"" + folder + "\"],";
    return "{\"item\":" + std::to_string(item) + ",\"key\":" + std::to_string(key) +
           ",\"path\":" + path + rest + ",\"kind\":\"" + kind + "\",\"entry_id\":\"" +
           EntryId(key) + "\"}";
  };
  const std::string plain =
      ",\"size\":100,\"delivered\":null,\"submitted\":null,\"modified\":null,\"importance\":1,"
      "\"sensitivity\":0,\"status\":0,\"flags\":1";
  std::vector<std::string> want = {
      line(
          0, 0x200024, "Inbox",
          "\"name\":\"RE: Hello.msg\",\"sender\":\"Ann\",\"to\":\"Bob\",\"cc\":\"Cy, \\\"Dee\\\"\","
          "\"subject\":\"RE: Hello\",\"contact_name\":\"\",\"size\":100,"
          "\"delivered\":\"2009-05-11T18:21:57Z\",\"submitted\":\"2009-05-11T18:21:57.123Z\","
          "\"modified\":null,\"importance\":2,\"sensitivity\":3,\"status\":5,\"flags\":0,"
          "\"display_kind\":11",
          "note"),
      // The bare class "IPM" is not listed and takes no number.
      line(1, 0x200064, "Inbox",
           "\"name\":\"IPM.Note.msg\",\"sender\":\"\",\"to\":\"\",\"cc\":\"\",\"subject\":\"\","
           "\"contact_name\":\"\"" +
               plain + ",\"display_kind\":4",
           "note"),
      line(2, 0x200084, "Inbox",
           "\"name\":\"Undeliverable.msg\",\"sender\":\"postmaster\",\"to\":\"\",\"cc\":\"\","
           "\"subject\":\"Undeliverable\",\"contact_name\":\"\"" +
               plain + ",\"display_kind\":4",
           "note"),
      line(3, 0x2000A4, "Contacts",
           "\"name\":\"Jane Roe.msg\",\"sender\":\"me\",\"to\":\"jane@example.com\",\"cc\":\"\","
           "\"subject\":\"\",\"contact_name\":\"Jane Roe\"" +
               plain + ",\"display_kind\":5",
           "contact"),
      line(4, 0x2000C4, "Contacts",
           "\"name\":\"Only Subject.msg\",\"sender\":\"\",\"to\":\"\",\"cc\":\"\",\"subject\":\"\","
           "\"contact_name\":\"Only Subject\"" +
               plain + ",\"display_kind\":5",
           "contact"),
      line(5, 0x2000E4, "No Name",
           "\"name\":\"Appointment.msg\",\"sender\":\"S\",\"to\":\"T\",\"cc\":\"\","
           "\"subject\":\"Appointment\",\"contact_name\":\"\"" +
               plain + ",\"display_kind\":6",
           "appointment"),
      line(6, 0x200104, "No Name",
           "\"name\":\"Task.msg\",\"sender\":\"S\",\"to\":\"T\",\"cc\":\"\",\"subject\":\"Task\","
           "\"contact_name\":\"\"" +
               plain + ",\"display_kind\":8",
           "task"),
      line(7, 0x200124, "No Name",
           "\"name\":\"StickyNote.msg\",\"sender\":\"S\",\"to\":\"T\",\"cc\":\"\","
           "\"subject\":\"StickyNote\",\"contact_name\":\"\"" +
               plain + ",\"display_kind\":7",
           "sticky"),
      line(8, 0x200144, "No Name",
           "\"name\":\"Activity.msg\",\"sender\":\"S\",\"to\":\"T\",\"cc\":\"\","
           "\"subject\":\"Activity\",\"contact_name\":\"\"" +
               plain + ",\"display_kind\":9",
           "activity"),
  };
  std::vector<std::string> got = SplitLines(r.out);
  ASSERT_EQ(got.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
}

TEST(ListBuilt, FolderPaths) {
  REQUIRE_LISTING();
  for (uint16_t client : {uint16_t{19}, uint16_t{12}}) {
    SCOPED_TRACE(client);
    StoreDesc d;
    d.options.wVerClient = client;
    d.options.displayName = "Store \xE6\x97\xA5";
    // A chain of 12 folders, a message at the bottom.
    Folder* at = nullptr;
    Folder chain;
    chain.name = "L1";
    at = &chain;
    for (int i = 2; i <= 12; ++i) {
      Folder f;
      f.name = "L" + std::to_string(i);
      at->subfolders.push_back(f);
      at = &at->subfolders.back();
    }
    at->messages.push_back(Msg("IPM.Note", "deep"));
    Folder longName;
    longName.name = std::string(300, 'n');
    longName.messages.push_back(Msg("IPM.Note", "long"));
    // A folder whose index (0x200) is below the first-folder index of a
    // personal store (1024) but not of an OST (256).
    Folder low;
    low.nid = 0x4002;
    low.name = "Low";
    low.messages.push_back(Msg("IPM.Note", "low"));
    d.folders = {chain, longName};
    d.rootFolders = {low};
    BuiltStore store(d);
    ASSERT_TRUE(store.ok);
    CliResult r = RunCli({"list", "--format", "csv", store.path});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string prefix = "Store \xE6\x97\xA5/Top of Personal Folders/";
    EXPECT_NE(r.out.find("," + prefix + "L1/L2/L3/L4/L5/L6/L7/L8/L9/L10/L11/L12,deep.msg,"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("," + prefix + std::string(255, 'n') + ",long.msg,"), std::string::npos);
    bool lowListed = r.out.find(",Store \xE6\x97\xA5/Low,low.msg,") != std::string::npos;
    EXPECT_EQ(lowListed, client == 12) << r.out;
  }
}

TEST(ListBuilt, AnsiTextInADoubleByteCodePage) {
  REQUIRE_LISTING();
  StoreDesc d;
  d.options.variant = Variant::kAnsi;
  Folder f;
  f.name = BytesAsText("\x93\xFA\x96\x7B");  // 日本 in Shift JIS
  // "あA" and a text whose last byte is a lead byte.
  f.messages.push_back(Msg("IPM.Note", BytesAsText("\x82\xA0"
                                                   "A")));
  f.messages.push_back(Msg("IPM.Note", BytesAsText("B\x82")));
  d.folders = {f};
  BuiltStore store(d);
  ASSERT_TRUE(store.ok);
  CliResult sjis = RunCli({"list", "--format", "jsonl", "--codepage", "932", store.path});
  ASSERT_EQ(sjis.code, 0) << sjis.err;
  std::vector<std::string> lines = SplitLines(sjis.out);
  ASSERT_EQ(lines.size(), 2u) << sjis.out;
  EXPECT_NE(lines[0].find("\"Top of Personal Folders\",\"\xE6\x97\xA5\xE6\x9C\xAC\"]"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"subject\":\"\xE3\x81\x82"
                          "A\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"name\":\"\xE3\x81\x82"
                          "A.msg\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"subject\":\"B\xEF\xBF\xBD\""), std::string::npos) << lines[1];
  // Without a code page, and with none in the store, the bytes are read
  // as Windows-1252.
  CliResult western = RunCli({"list", "--format", "jsonl", store.path});
  ASSERT_EQ(western.code, 0);
  EXPECT_NE(western.out.find("\"subject\":\"\xE2\x80\x9A\xC2\xA0"
                             "A\""),
            std::string::npos)
      << western.out;
}

TEST(ListBuilt, PasswordInEveryVariant) {
  REQUIRE_LISTING();
  for (Variant v : {Variant::kAnsi, Variant::kUnicode, Variant::kUnicode4k}) {
    SCOPED_TRACE(static_cast<int>(v));
    StoreDesc d;
    d.options.variant = v;
    // A password typed as UTF-8: the filter's checksum is over its 8-bit form.
    d.options.password = "s3cr\xC3\xA9t";
    Folder f;
    f.name = "Inbox";
    f.messages.push_back(Msg("IPM.Note", "guarded"));
    d.folders = {f};
    BuiltStore store(d);
    ASSERT_TRUE(store.ok);
    CliResult right =
        RunCli({"list", "--format", "jsonl", "--password-stdin", store.path}, "s3cr\xC3\xA9t\n");
    EXPECT_EQ(right.code, 0) << right.err;
    EXPECT_NE(right.out.find("\"subject\":\"guarded\""), std::string::npos);
    CliResult wrong = RunCli({"list", "--password-stdin", store.path}, "s3cret\n");
    EXPECT_EQ(wrong.code, 4);
    EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong.err;
    EXPECT_EQ(RunCli({"list", "--skip-password-check", store.path}).code, 0);
  }
}

TEST(ListBuilt, LongListingInChunks) {
  REQUIRE_LISTING();
  std::string path = TempPath("long.pst");
  {
    pstbuild::StoreOptions options;
    pstbuild::StoreWriter w(options, path);
    uint32_t folders[3];
    for (int i = 0; i < 3; ++i) {
      Folder f;
      f.name = "F" + std::to_string(i);
      folders[i] = w.AddFolder(w.IpmSubtree(), f);
      ASSERT_NE(folders[i], 0u) << w.Error();
    }
    for (int i = 0; i < 3000; ++i)
      ASSERT_NE(w.AddMessage(folders[i % 3], Msg("IPM.Note", "m" + std::to_string(i))), 0u);
    ASSERT_TRUE(w.Finish()) << w.Error();
  }
  CliResult whole = RunCli({"list", "--format", "jsonl", path});
  ASSERT_EQ(whole.code, 0) << whole.err;
  std::vector<std::string> lines = SplitLines(whole.out);
  ASSERT_EQ(lines.size(), 3000u);
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i].rfind("{\"item\":" + std::to_string(i) + ",", 0), 0u) << lines[i];
  for (const char* n : {"1", "7", "1000"}) {
    SCOPED_TRACE(n);
    CliResult chunked = RunCli({"list", "--format", "jsonl", "--chunk", n, path});
    EXPECT_EQ(chunked.code, 0);
    EXPECT_TRUE(chunked.out == whole.out);
  }
  unlink(path.c_str());
}

// A store image in a temporary file.
struct StoreFile {
  StoreFile(const std::vector<uint8_t>& bytes, const std::string& stem) : path(TempPath(stem)) {
    WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
  }
  ~StoreFile() { unlink(path.c_str()); }
  std::string path;
};

// Three folders, B's 400 rows over several row-matrix blocks.
StoreDesc ThreeFolders(const std::string& prefix) {
  StoreDesc d;
  for (const auto& [name, count] :
       std::vector<std::pair<std::string, int>>{{"A", 2}, {"B", 400}, {"C", 3}}) {
    Folder f;
    f.name = name;
    for (int i = 0; i < count; ++i)
      f.messages.push_back(Msg("IPM.Note", prefix + name + std::to_string(i)));
    d.folders.push_back(f);
  }
  return d;
}

// A damaged store lists what it can, says on stderr what it passed over
// (the same with chunked reads, whose position restores bring the counts
// back), and --strict makes that exit 7; a sound store says nothing and
// lists the same bytes with and without --strict.
TEST(ListBuilt, DamagedStoreWarnsAndStrictExitsSeven) {
  REQUIRE_LISTING();
  pstbuild::BuildInfo info;
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(pstbuild::BuildStore(ThreeFolders("m"), &bytes, &info, &error)) << error;
  StoreFile sound(bytes, "sound.pst");
  const uint32_t c = info.FolderNid("Top of Personal Folders/C");
  std::vector<uint64_t> rowBlocks;
  for (const auto& b : info.blocks)
    if (b.btype == 0 && b.dataSize >= 4000) rowBlocks.push_back(b.id);
  ASSERT_GE(rowBlocks.size(), 3u);
  ASSERT_TRUE(pstbuild::ApplyDamage(&bytes, info, pstbuild::Damage::kNodeDataBid,
                                    (c & ~0x1Fu) | 0x0E, 0x7FFFFF00, &error))
      << error;
  ASSERT_TRUE(pstbuild::ApplyDamage(&bytes, info, pstbuild::Damage::kBlockPastEnd, rowBlocks[1],
                                    1 << 20, &error))
      << error;
  StoreFile damaged(bytes, "damaged.pst");

  CliResult plain = RunCli({"list", "--format", "jsonl", damaged.path});
  EXPECT_EQ(plain.code, 0);
  const size_t listed = SplitLines(plain.out).size();
  ASSERT_LT(listed, 402u);
  const std::string warning = "pstfilter: " + damaged.path + ": 1 folder and " +
                              std::to_string(402 - listed) +
                              " rows could not be read; the listing is incomplete\n";
  EXPECT_EQ(plain.err, warning);
  CliResult strict = RunCli({"list", "--strict", "--format", "jsonl", damaged.path});
  EXPECT_EQ(strict.code, 7);
  EXPECT_EQ(strict.err, warning);
  EXPECT_EQ(strict.out, plain.out);
  CliResult chunked =
      RunCli({"list", "--strict", "--chunk", "3", "--format", "jsonl", damaged.path});
  EXPECT_EQ(chunked.code, 7);
  EXPECT_EQ(chunked.err, warning);
  EXPECT_EQ(chunked.out, plain.out);

  CliResult whole = RunCli({"list", "--format", "jsonl", sound.path});
  CliResult soundStrict = RunCli({"list", "--strict", "--format", "jsonl", sound.path});
  EXPECT_EQ(whole.code, 0);
  EXPECT_EQ(soundStrict.code, 0);
  EXPECT_EQ(soundStrict.err, "");
  EXPECT_EQ(soundStrict.out, whole.out);
  EXPECT_EQ(SplitLines(whole.out).size(), 405u);
}

// Several stores in one run: each listed in turn, every row naming its
// store (JSON lines and CSV), a table per store; one store's listing has
// no store key; a store that fails is reported, the others still listed,
// and the exit code is the worst of theirs.
TEST(ListBuilt, SeveralStoresInOneRun) {
  REQUIRE_LISTING();
  std::vector<uint8_t> a, b;
  std::string error;
  StoreDesc one;
  Folder f;
  f.name = "Inbox";
  f.messages = {Msg("IPM.Note", "first"), Msg("IPM.Note", "second")};
  one.folders = {f};
  ASSERT_TRUE(pstbuild::BuildStore(one, &a, nullptr, &error)) << error;
  one.folders[0].messages = {Msg("IPM.Note", "third")};
  one.options.variant = Variant::kAnsi;
  ASSERT_TRUE(pstbuild::BuildStore(one, &b, nullptr, &error)) << error;
  StoreFile storeA(a, "a.pst"), storeB(b, "b, \"quoted\".pst");
  const std::string missing = TempPath("missing.pst");

  CliResult onlyA = RunCli({"list", "--format", "jsonl", storeA.path});
  CliResult onlyB = RunCli({"list", "--format", "jsonl", storeB.path});
  ASSERT_EQ(onlyA.code, 0);
  EXPECT_EQ(onlyA.out.find("\"store\""), std::string::npos);
  CliResult both = RunCli({"list", "--format", "jsonl", storeA.path, missing, storeB.path});
  EXPECT_EQ(both.code, 3);
  EXPECT_NE(both.err.find(missing + ": cannot read"), std::string::npos) << both.err;
  // Each row is the store's own row with the store key in front.
  std::string expected;
  for (const auto& [store, listing] :
       {std::pair{storeA.path, onlyA.out}, std::pair{storeB.path, onlyB.out}}) {
    std::string key = "{\"store\":\"" + store + "\",";
    for (size_t q = key.find('"', 10); q + 3 < key.size(); q = key.find('"', q + 2))
      key.insert(q, "\\");
    for (const std::string& line : SplitLines(listing)) expected += key + line.substr(1) + "\n";
  }
  EXPECT_EQ(both.out, expected);

  CliResult csv = RunCli({"list", "--format", "csv", storeA.path, storeB.path});
  EXPECT_EQ(csv.code, 0);
  EXPECT_EQ(csv.out.rfind("store,item,key,path,", 0), 0u) << csv.out;
  EXPECT_NE(csv.out.find("\r\n" + storeA.path + ",0,"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find("\r\n\"" + storeB.path.substr(0, storeB.path.find('"')) +
                         "\"\"quoted\"\".pst\",0,"),
            std::string::npos)
      << csv.out;
  // A store that does not open writes nothing, not even the CSV header.
  CliResult csvMissing = RunCli({"list", "--format", "csv", missing, storeA.path});
  EXPECT_EQ(csvMissing.code, 3);
  EXPECT_EQ(csvMissing.out.rfind("store,item,", 0), 0u);
  EXPECT_EQ(RunCli({"list", "--format", "csv", missing}).out, "");
  CliResult table = RunCli({"list", "--format", "table", storeA.path, storeB.path});
  EXPECT_EQ(table.code, 0);
  EXPECT_EQ(table.out.rfind("==> " + storeA.path + " <==\nITEM  KIND", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("\n\n==> " + storeB.path + " <==\nITEM  KIND"), std::string::npos);
  // One password from standard input serves every store of the run.
  std::vector<uint8_t> guarded;
  one.options.password = "pw";
  ASSERT_TRUE(pstbuild::BuildStore(one, &guarded, nullptr, &error)) << error;
  StoreFile storeP(guarded, "p.pst");
  CliResult twice =
      RunCli({"list", "--format", "jsonl", "--password-stdin", storeP.path, storeP.path}, "pw\n");
  EXPECT_EQ(twice.code, 0) << twice.err;
  EXPECT_EQ(SplitLines(twice.out).size(), 2u);
  // Failures outrank an incomplete listing; a usage error stops before any store.
  EXPECT_EQ(RunCli({"list", "--strict", missing, storeA.path}).code, 3);
  EXPECT_EQ(RunCli({"list", storeA.path, "--format"}).code, 2);
}

// An ANSI store's text is read by the code page its first message gives,
// else as Windows-1252; --codepage overrides either, for any code page
// iconv knows; on a Unicode store it has no effect and says so.
TEST(ListBuilt, AnsiCodePageFromTheStoreOrTheOption) {
  REQUIRE_LISTING();
  const auto ansiStore = [](const std::string& subjectBytes, int32_t codepage) {
    StoreDesc d;
    d.options.variant = Variant::kAnsi;
    Folder f;
    f.name = "Inbox";
    Message m = Msg("IPM.Note", BytesAsText(subjectBytes));
    if (codepage != 0)
      m.extra.push_back(pstbuild::Prop::Int32(0x3FFD, codepage));  // PidTagMessageCodepage
    f.messages = {m};
    d.folders = {f};
    return d;
  };
  const auto subject = [](const CliResult& r) {
    size_t at = r.out.find("\"subject\":\"");
    return at == std::string::npos ? std::string("?")
                                   : r.out.substr(at + 11, r.out.find('"', at + 11) - at - 11);
  };
  BuiltStore cyrillic(ansiStore("\xCF\xF0\xE8\xE2\xE5\xF2", 1251));
  BuiltStore western(ansiStore("\x93hi\x94 \x80 caf\xC3\xA9", 0));
  ASSERT_TRUE(cyrillic.ok && western.ok);
  struct {
    const BuiltStore* store;
    std::vector<std::string> options;
    std::string subject;
  } cases[] = {
      {&cyrillic, {}, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {&cyrillic, {"--codepage", "1252"}, "\xC3\x8F\xC3\xB0\xC3\xA8\xC3\xA2\xC3\xA5\xC3\xB2"},
      {&western, {}, "\xE2\x80\x9Chi\xE2\x80\x9D \xE2\x82\xAC caf\xC3\x83\xC2\xA9"},
      {&western, {"--codepage", "65001"}, "\xEF\xBF\xBDhi\xEF\xBF\xBD \xEF\xBF\xBD caf\xC3\xA9"},
      {&western, {"--codepage=28591"}, "\xC2\x93hi\xC2\x94 \xC2\x80 caf\xC3\x83\xC2\xA9"},
      {&western,
       {"--codepage", "20127"},
       "\xEF\xBF\xBDhi\xEF\xBF\xBD \xEF\xBF\xBD caf\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"list", "--format", "jsonl"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.store->path);
    SCOPED_TRACE(args[3]);
    CliResult r = RunCli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(subject(r), c.subject);
    EXPECT_EQ(r.err, "");
  }
  CliResult verbose = RunCli({"list", "--verbose", "--format", "jsonl", cyrillic.path});
  EXPECT_NE(
      verbose.err.find("text read as code page 1251 (from PidTagMessageCodepage 1251 of the first "
                       "listed message)"),
      std::string::npos)
      << verbose.err;

  StoreDesc u;
  Folder f;
  f.name = "Inbox";
  f.messages = {Msg("IPM.Note", "\xE2\x80\x9Cquoted\xE2\x80\x9D")};
  u.folders = {f};
  BuiltStore unicode(u);
  ASSERT_TRUE(unicode.ok);
  CliResult asked = RunCli({"list", "--format", "jsonl", "--codepage", "1251", unicode.path});
  EXPECT_EQ(asked.code, 0);
  EXPECT_NE(asked.err.find("--codepage has no effect on a Unicode store"), std::string::npos)
      << asked.err;
  EXPECT_EQ(asked.out, RunCli({"list", "--format", "jsonl", unicode.path}).out);
}

// An ANSI store that states no code page is read by its locale, else by its
// internet code page's script, else as Windows-1252: the listing, the
// reason -v gives, the extracted folder and file names and `info`.
TEST(ListBuilt, AnsiCodePageFromTheLocaleOrTheInternetCodepage) {
  REQUIRE_LISTING();
  const std::string japanese = "\x93\xFA\x96\x7B\x8C\xEA";  // 日本語 in code page 932
  const std::string russian = "\xCF\xF0\xE8\xE2\xE5\xF2";   // Привет in 1251
  const std::string greek = "\xC3\xE5\xE9\xDC";             // Γειά in 1253
  const std::string japaneseUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
  const std::string russianUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  const std::string greekUtf8 = "\xCE\x93\xCE\xB5\xCE\xB9\xCE\xAC";
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t locale, internet, storeLocale;
    uint32_t codepage;
    std::string text;    // the subject and folder name as UTF-8
    std::string reason;  // what -v and info say of it
  } cases[] = {
      {"932: locale only", japanese, 1041, 0, 0, 932, japaneseUtf8,
       "PidTagMessageLocaleId 1041 of the first listed message"},
      {"932: internet code page only", japanese, 0, 50220, 0, 932, japaneseUtf8,
       "PidTagInternetCodepage 50220 of the first listed message"},
      {"932: the locale wins over ISO-8859-5", japanese, 1041, 28595, 0, 932, japaneseUtf8,
       "PidTagMessageLocaleId 1041 of the first listed message"},
      {"932: neither", japanese, 0, 0, 0, 1252, "\xE2\x80\x9C\xC3\xBA\xE2\x80\x93{\xC5\x92\xC3\xAA",
       "the default; the store names none"},
      {"1251: locale only", russian, 1049, 0, 0, 1251, russianUtf8,
       "PidTagMessageLocaleId 1049 of the first listed message"},
      {"1251: internet code page only (KOI8-R)", russian, 0, 20866, 0, 1251, russianUtf8,
       "PidTagInternetCodepage 20866 of the first listed message"},
      {"1251: the locale wins over ISO-2022-JP", russian, 1049, 50220, 0, 1251, russianUtf8,
       "PidTagMessageLocaleId 1049 of the first listed message"},
      {"1251: the message store's locale", russian, 0, 50220, 1049, 1251, russianUtf8,
       "PidTagLocaleId 1049 of the message store"},
      {"1251: neither", russian, 0, 0, 0, 1252, "\xC3\x8F\xC3\xB0\xC3\xA8\xC3\xA2\xC3\xA5\xC3\xB2",
       "the default; the store names none"},
      {"1253: locale only", greek, 1032, 0, 0, 1253, greekUtf8,
       "PidTagMessageLocaleId 1032 of the first listed message"},
      {"1253: internet code page only", greek, 0, 28597, 0, 1253, greekUtf8,
       "PidTagInternetCodepage 28597 of the first listed message"},
      {"1253: the locale wins over KOI8-R", greek, 1032, 20866, 0, 1253, greekUtf8,
       "PidTagMessageLocaleId 1032 of the first listed message"},
      {"1253: UTF-8 names no script: neither", greek, 0, 65001, 0, 1252,
       "\xC3\x83\xC3\xA5\xC3\xA9\xC3\x9C", "the default; the store names none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreDesc d;
    d.options.variant = Variant::kAnsi;
    if (c.storeLocale != 0)
      d.options.storeProps.push_back(
          pstbuild::Prop::Int32(0x66A1, static_cast<int32_t>(c.storeLocale)));
    Folder f;
    f.name = BytesAsText(c.bytes);
    Message m = Msg("IPM.Note", BytesAsText(c.bytes));
    if (c.locale != 0)
      m.extra.push_back(pstbuild::Prop::Int32(0x3FF1, static_cast<int32_t>(c.locale)));
    if (c.internet != 0)
      m.extra.push_back(pstbuild::Prop::Int32(0x3FDE, static_cast<int32_t>(c.internet)));
    f.messages = {m};
    d.folders = {f};
    BuiltStore store(d);
    ASSERT_TRUE(store.ok);

    CliResult r = RunCli({"list", "-v", "--format", "jsonl", store.path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"subject\":\"" + c.text + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Top of Personal Folders\",\"" + c.text + "\"]"), std::string::npos)
        << r.out;
    const std::string reason = c.codepage == 1252 ? c.reason : "from " + c.reason;
    EXPECT_NE(
        r.err.find("text read as code page " + std::to_string(c.codepage) + " (" + reason + ")"),
        std::string::npos)
        << r.err;

    const std::string out = TempPath("codepage-out");
    CliResult x = RunCli({"extract", "--all", "--quiet", "-o", out, store.path});
    ASSERT_EQ(x.code, 0) << x.err;
    EXPECT_TRUE(
        std::filesystem::exists(out + "/Top of Personal Folders/" + c.text + "/" + c.text + ".msg"))
        << x.err;
    std::filesystem::remove_all(out);

    CliResult info = RunCli({"info", store.path});
    EXPECT_NE(info.out.find("code page: " + std::to_string(c.codepage) + " (" + c.reason + ")"),
              std::string::npos)
        << info.out;
  }
}

}  // namespace
