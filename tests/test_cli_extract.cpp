// `pstfilter extract` run as a child process on stores made by the store
// builder: its usage errors, items and keys that are not there, file
// naming; and, in the tests named ExtractE2E*, messages written by the
// filter and read back by independent readers (olefile, msgconvert),
// failed writes that leave nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "export/file_names.h"
#include "storebuild.h"
#include "ole_oracle.h"
#include "temp_folder.h"
#include "test_cli_run.h"

namespace {

namespace fs = std::filesystem;
using pstbuild::Attachment;
using pstbuild::Folder;
using pstbuild::Message;
using pstbuild::StoreDesc;

struct BuiltStore {
  explicit BuiltStore(const StoreDesc& desc) : path(TempPath("extract.pst")) {
    std::string error;
    EXPECT_TRUE(pstbuild::BuildStoreFile(desc, path, nullptr, &error)) << error;
  }
  ~BuiltStore() { unlink(path.c_str()); }
  std::string path;
};

Message Note(const std::string& subject) {
  Message m;
  m.subject = subject;
  m.senderName = "Alice Archer";
  m.senderEmail = "alice@example.com";
  m.body = "Body of " + subject + "\n";
  pstbuild::Recipient r;
  r.displayName = "Bob Baker";
  r.email = "bob@example.com";
  m.recipients.push_back(r);
  return m;
}

// Inbox: item 0 "Quarterly report" (a file attachment and an OLE object),
// item 1 "Lunch", items 2 and 3 both "Same / name".
StoreDesc TestStore() {
  Message report = Note("Quarterly report");
  Attachment file;
  file.filename = "NUMBERS.TXT";
  file.longFilename = "numbers.txt";
  file.data = {'1', '2', '3'};
  report.attachments.push_back(file);
  Attachment ole;
  ole.method = Attachment::kOle;
  report.attachments.push_back(ole);
  Folder inbox;
  inbox.name = "Inbox";
  inbox.messages = {report, Note("Lunch"), Note("Same / name"), Note("Same / name")};
  StoreDesc d;
  d.folders.push_back(inbox);
  return d;
}

// The key of item n as the listing shows it.
uint64_t ListedKey(const std::string& store, int n) {
  CliResult r = RunCli({"list", "--format", "csv", store});
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);  // the header
  for (int i = 0; std::getline(lines, line); ++i) {
    if (i != n) continue;
    const size_t comma = line.find(',');
    return std::stoull(line.substr(comma + 1, line.find(',', comma + 1) - comma - 1));
  }
  return 0;
}

TEST(ExtractCommand, UsageErrorsAndHelp) {
  BuiltStore store(TestStore());
  struct Row {
    std::vector<std::string> args;
    const char* message;
  };
  const Row rows[] = {
      {{}, "no STORE given"},
      {{store.path}, "no --item or --key given"},
      {{"--item", "x", store.path}, "--item needs an item number"},
      {{"--item", "0x1", store.path}, "--item needs an item number"},
      {{"--item"}, "--item needs an item number"},
      {{"--key", "zz", store.path}, "--key needs a key"},
      {{"--key", "0x100000000", store.path}, "--key needs a key"},
      {{"--item", "0", "-o"}, "-o needs a path"},
      {{"--item", "0", "--password", "secret", store.path}, "never taken from the command line"},
      {{"--item", "0", "--password-file", "/nonexistent", store.path},
       "cannot read the password file"},
      {{"--item", "0", "--password-stdin", "--password-file", "f", store.path}, "exclude each other"},
      {{"--item", "0", "--frobnicate", store.path}, "unknown option '--frobnicate'"},
      {{"--item", "0", "--writer", "gsf", store.path}, "--writer needs cfb or libgsf"},
      {{"--item", "0", store.path, store.path}, "one STORE only"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"extract"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    CliResult r = RunCli(args);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(row.message), std::string::npos);
    EXPECT_NE(r.err.find("usage: pstfilter extract"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  CliResult help = RunCli({"extract", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: pstfilter extract", 0), 0u);
  EXPECT_NE(help.out.find("--password-file FILE"), std::string::npos);
  EXPECT_NE(help.out.find("5 an item number or key not"), std::string::npos);
  EXPECT_NE(help.out.find("--writer W"), std::string::npos);
  EXPECT_NE(RunCli({"--help"}).out.find("extract --item N STORE"), std::string::npos);

  const std::string text = TempPath("not-a-store");
  WriteWholeFile(text, "hello, not a store\n");
  EXPECT_EQ(RunCli({"extract", "--item", "0", text}).code, 3);
  unlink(text.c_str());
}

TEST(ExtractCommand, ItemsAndKeysNotThereLeaveNothing) {
  BuiltStore store(TestStore());
  TempFolder out;
  CliResult r = RunCli({"extract", "--item", "9", "--key", "0x99", "-o", out.path, store.path});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("item 9: not in the listing (4 items)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("key 0x99: not found in the store\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(out.Names().empty());
}

TEST(ExtractCommand, FileNamesFromListedNames) {
  struct Row {
    std::string listed;
    int n;
    std::string file;
  };
  const std::string e200(200, 'e');
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";  // 300 bytes of U+00E9
  const Row rows[] = {
      {"Report.msg", 1, "Report.msg"},
      {"Report.msg", 3, "Report (3).msg"},
      {"a/b\\c.msg", 1, "a_b_c.msg"},
      {std::string("tab\there\x01\x7F", 11) + ".msg", 1, "tab_here___.msg"},
      {".msg", 1, "_.msg"},
      {"..", 1, "...msg"},
      {"no ending", 1, "no ending.msg"},
      {e200 + ".msg", 1, std::string(196, 'e') + ".msg"},
      {accents + ".msg", 1, accents.substr(0, 196) + ".msg"},
      {accents + ".msg", 2, accents.substr(0, 192) + " (2).msg"},
      {"x" + accents + ".msg", 1, "x" + accents.substr(0, 194) + ".msg"},  // cut before a split é
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.listed);
    const std::string file = SafeMessageFileName(row.listed, row.n);
    EXPECT_EQ(file, row.file);
    EXPECT_LE(file.size(), kMaxFileNameBytes);
  }
}

// ---- Written by the filter --------------------------------------------------


TEST(ExtractE2E, OneItemByNumberReadsBackInIndependentReaders) {
  if (!HaveOlefile()) GTEST_SKIP() << "olefile not installed";
  BuiltStore store(TestStore());
  TempFolder out;
  const std::string file = out.path + "/report.msg";
  CliResult r = RunCli({"extract", "--item", "0", "-o", file, store.path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(out.Names(), std::vector<std::string>{"report.msg"});
  const std::string tree = OleTree(file);
  EXPECT_EQ(tree.rfind("/ storage 00020D0B-0000-0000-C000-000000000046\n", 0), 0u) << tree;
  for (const char* line :
       {"\n/__properties_version1.0 stream ", "\n/__recip_version1.0_#00000000 storage",
        "\n/__attach_version1.0_#00000000/__substg1.0_37010102 stream 3 313233\n",
        "\n/__attach_version1.0_#00000001/__substg1.0_3701000D/Contents stream ",
        "\n/__nameid_version1.0 storage"})
    EXPECT_NE(tree.find(line), std::string::npos) << line << "\n" << tree;

  if (!fs::exists("/usr/bin/msgconvert"))
    GTEST_SKIP() << "msgconvert not installed";
  const std::string eml = out.path + "/report.eml";
  CliResult c = RunProgram("/usr/bin/msgconvert", {"--outfile", eml, file});
  ASSERT_EQ(c.code, 0) << c.err;
  const std::string mail = ReadWholeFile(eml);
  EXPECT_NE(mail.find("Subject: Quarterly report"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Body of Quarterly report"), std::string::npos) << mail;
  EXPECT_NE(mail.find("numbers.txt"), std::string::npos) << mail;
}

TEST(ExtractE2E, SeveralItemsIntoANewFolderNamedFromTheListing) {
  BuiltStore store(TestStore());
  TempFolder out;
  const std::string folder = out.path + "/new/deeper";
  const uint64_t lunchKey = ListedKey(store.path, 1);
  ASSERT_NE(lunchKey, 0u);
  CliResult r = RunCli({"extract", "--item", "2", "--item", "3", "--key", std::to_string(lunchKey),
                        "--item", "1", "--verbose", "-o", folder, store.path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Item 1 asked by key and by number is written once.
  EXPECT_EQ(names, (std::vector<std::string>{"Lunch.msg", "Same _ name (2).msg", "Same _ name.msg"}));
  EXPECT_NE(r.err.find("wrote " + folder + "/Same _ name (2).msg"), std::string::npos) << r.err;
}

// Failures that the filter never sees: a full device, a folder that takes
// no file.  Each fails the item (6) and leaves nothing behind.
TEST(ExtractE2E, FailedWritesLeaveNothing) {
  BuiltStore store(TestStore());
  TempFolder out;
  const std::string missing = out.path + "/no-such-folder/m.msg";
  const std::string locked = geteuid() == 0 ? std::string("/proc/self/m.msg") : missing;
  struct Row {
    std::string target;
    const char* reason;
  };
  const Row rows[] = {
      {"/dev/full", "No space left on device"},
      {missing, "cannot create a file in"},
      {locked, "cannot create a file in"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    CliResult r = RunCli({"extract", "--item", "0", "-o", row.target, store.path});
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_NE(r.err.find("item 0 (key 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(missing));
  }
  EXPECT_EQ(out.Names(), std::vector<std::string>{});
}

}  // namespace
