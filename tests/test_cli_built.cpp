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

#define REQUIRE_LISTING()                                                              \
  do {                                                                                 \
    if (!std::filesystem::exists(std::string(PST_SOURCE_DIR) + "/src/frame/stream_open.cpp")) \
      GTEST_SKIP() << "the filter's listing is not built yet";                        \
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
  for (auto [cls, nid] : std::vector<std::pair<std::string, uint32_t>>{
           {"IPM.Appointment", 0x2000E4}, {"IPM.Task", 0x200104}, {"IPM.StickyNote", 0x200124},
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
  // A folder without a display name is "No Name", and its path ends there.
  const auto line = [&](int item, uint32_t key, const std::string& folder, const std::string& rest,
                        const std::string& kind) {
    std::string path = folder == "No Name" ? "[\"No Name\"]," : top + "\"" + folder + "\"],";
    return "{\"item\":" + std::to_string(item) + ",\"key\":" + std::to_string(key) +
           ",\"path\":" + path + rest + ",\"kind\":\"" + kind + "\",\"entry_id\":\"" +
           EntryId(key) + "\"}";
  };
  const std::string plain =
      ",\"size\":100,\"delivered\":null,\"submitted\":null,\"modified\":null,\"importance\":1,"
      "\"sensitivity\":0,\"status\":0,\"flags\":1";
  std::vector<std::string> want = {
      line(0, 0x200024, "Inbox",
           "\"name\":\"RE: Hello.msg\",\"sender\":\"Ann\",\"to\":\"Bob\",\"cc\":\"Cy, \\\"Dee\\\"\","
           "\"subject\":\"RE: Hello\",\"contact_name\":\"\",\"size\":100,"
           "\"delivered\":\"2009-05-11T18:21:57Z\",\"submitted\":\"2009-05-11T18:21:57.123Z\","
           "\"modified\":null,\"importance\":2,\"sensitivity\":3,\"status\":5,\"flags\":0,"
           "\"display_kind\":11",
           "note"),
      // The bare class "IPM" is not listed and takes no number.
      line(1, 0x200064, "Inbox",
           "\"name\":\"IPM.Note.msg\",\"sender\":\"\",\"to\":\"\",\"cc\":\"\",\"subject\":\"\","
           "\"contact_name\":\"\"" + plain + ",\"display_kind\":4",
           "note"),
      line(2, 0x200084, "Inbox",
           "\"name\":\"Undeliverable.msg\",\"sender\":\"postmaster\",\"to\":\"\",\"cc\":\"\","
           "\"subject\":\"Undeliverable\",\"contact_name\":\"\"" + plain + ",\"display_kind\":4",
           "note"),
      line(3, 0x2000A4, "Contacts",
           "\"name\":\"Jane Roe.msg\",\"sender\":\"me\",\"to\":\"jane@example.com\",\"cc\":\"\","
           "\"subject\":\"\",\"contact_name\":\"Jane Roe\"" + plain + ",\"display_kind\":5",
           "contact"),
      line(4, 0x2000C4, "Contacts",
           "\"name\":\"Only Subject.msg\",\"sender\":\"\",\"to\":\"\",\"cc\":\"\",\"subject\":\"\","
           "\"contact_name\":\"Only Subject\"" + plain + ",\"display_kind\":5",
           "contact"),
      line(5, 0x2000E4, "No Name",
           "\"name\":\"Appointment.msg\",\"sender\":\"S\",\"to\":\"T\",\"cc\":\"\","
           "\"subject\":\"Appointment\",\"contact_name\":\"\"" + plain + ",\"display_kind\":6",
           "appointment"),
      line(6, 0x200104, "No Name",
           "\"name\":\"Task.msg\",\"sender\":\"S\",\"to\":\"T\",\"cc\":\"\",\"subject\":\"Task\","
           "\"contact_name\":\"\"" + plain + ",\"display_kind\":8",
           "task"),
      line(7, 0x200124, "No Name",
           "\"name\":\"StickyNote.msg\",\"sender\":\"S\",\"to\":\"T\",\"cc\":\"\","
           "\"subject\":\"StickyNote\",\"contact_name\":\"\"" + plain + ",\"display_kind\":7",
           "sticky"),
      line(8, 0x200144, "No Name",
           "\"name\":\"Activity.msg\",\"sender\":\"S\",\"to\":\"T\",\"cc\":\"\","
           "\"subject\":\"Activity\",\"contact_name\":\"\"" + plain + ",\"display_kind\":9",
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
  f.messages.push_back(Msg("IPM.Note", BytesAsText("\x82\xA0" "A")));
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
  EXPECT_NE(lines[0].find("\"subject\":\"\xE3\x81\x82" "A\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"name\":\"\xE3\x81\x82" "A.msg\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"subject\":\"B\xEF\xBF\xBD\""), std::string::npos) << lines[1];
  // Without a code page, and with none in the store, the bytes are read
  // as Windows-1252.
  CliResult western = RunCli({"list", "--format", "jsonl", store.path});
  ASSERT_EQ(western.code, 0);
  EXPECT_NE(western.out.find("\"subject\":\"\xE2\x80\x9A\xC2\xA0" "A\""), std::string::npos)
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
    CliResult right = RunCli({"list", "--format", "jsonl", "--password-stdin", store.path},
                              "s3cr\xC3\xA9t\n");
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

}  // namespace
