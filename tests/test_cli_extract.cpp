// `pstfilter extract` run as a child process on stores made by the store
// builder: its usage errors, items and keys that are not there, file
// naming; and, in the tests named ExtractE2E*, messages written by the
// filter and read back by independent readers (olefile, msgconvert),
// failed writes that leave nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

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
      {{"--item", "0", "--password-stdin", "--password-file", "f", store.path},
       "exclude each other"},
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
  // Keys of nodes that are no message (the store, the name map, folders,
  // a table) are refused as such, by the tool and by the filter.
  CliResult r =
      RunCli({"extract", "--item", "9", "--key", "0x9984", "--key", "0x21", "--key", "0x61",
              "--key", "0x122", "--key", "0x8022", "--key", "0x99", "-o", out.path, store.path});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("item 9: not in the listing (4 items)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("key 0x9984: not found in the store\n"), std::string::npos) << r.err;
  for (const char* key : {"0x21", "0x61", "0x122", "0x8022", "0x99"})
    EXPECT_NE(r.err.find(std::string("key ") + key + ": not a message\n"), std::string::npos)
        << r.err;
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

  if (!fs::exists("/usr/bin/msgconvert")) GTEST_SKIP() << "msgconvert not installed";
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
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Item 1 asked by key and by number is written once.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Lunch.msg", "Same _ name (2).msg", "Same _ name.msg"}));
  EXPECT_NE(r.err.find("wrote " + folder + "/Same _ name (2).msg"), std::string::npos) << r.err;
}

// Failures that the filter never sees: a full device, a folder that takes
// no file.  Each fails the item (6) and leaves nothing behind.
TEST(ExtractE2E, FailedWritesLeaveNothing) {
  BuiltStore store(TestStore());
  TempFolder out;
  const std::string missing = out.path + "/no-such-folder/m.msg";
  const std::string locked = geteuid() == 0 ? std::string("/proc/self/m.msg") : missing;
  // What failed, where and why; a folder that cannot take the file is
  // told before the store is read (no item named), never blamed on the filter.
  struct Row {
    std::string target;
    std::string reason;
    bool afterListing;
  };
  const Row rows[] = {
      {"/dev/full", "not written: cannot write /dev/full: No space left on device", true},
      {missing,
       "cannot write " + missing + ": the folder " + out.path +
           "/no-such-folder: No such file or directory",
       false},
      {locked,
       geteuid() == 0 ? "cannot create a file in the folder /proc/self"
                      : "No such file or directory",
       false},
      {out.path + "/file.msg/m.msg", "file.msg is not a folder", false},
  };
  WriteWholeFile(out.path + "/file.msg", "");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    CliResult r = RunCli({"extract", "--item", "0", "-o", row.target, store.path});
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_EQ(r.err.find("item 0 (key 0x") != std::string::npos, row.afterListing) << r.err;
    EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("the filter"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(missing));
  }
  EXPECT_EQ(out.Names(), std::vector<std::string>{"file.msg"});
}

// A store whose item 0 is a message of `bodyBytes` of text, so that its
// file is larger than a pipe holds.
StoreDesc LargeStore(size_t bodyBytes) {
  Message big = Note("Big");
  big.body.assign(bodyBytes, 'x');
  Folder inbox;
  inbox.name = "Inbox";
  inbox.messages = {big, Note("Lunch")};
  StoreDesc d;
  d.folders.push_back(inbox);
  return d;
}

// The file of item `n` as extracted into a fresh folder.
std::string ReferenceFile(const std::string& store, int n) {
  TempFolder ref;
  EXPECT_EQ(RunCli({"extract", "--item", std::to_string(n), "-o", ref.path + "/", store}).code, 0);
  return ReadWholeFile(ref.path + "/" + ref.Names().at(0));
}

// A target that names one of our descriptors, or a link to one, is written
// through the descriptor (here standard output, redirected to a file); a
// link to a file has that file replaced and stays a link; a FIFO is
// written in place.
TEST(ExtractE2E, DescriptorsLinksAndFifosAreWrittenWhereTheyStand) {
  BuiltStore store(TestStore());
  TempFolder out;
  const std::string expected = ReferenceFile(store.path, 1);
  const std::string stdoutLink = out.path + "/stdout", fdLink = out.path + "/fd1";
  fs::create_symlink("/proc/self/fd/1", stdoutLink);  // as /dev/stdout is
  fs::create_symlink("/dev/fd/1", fdLink);
  for (const std::string& target :
       {std::string("/proc/self/fd/1"), std::string("/dev/fd/1"), stdoutLink, fdLink}) {
    SCOPED_TRACE(target);
    CliResult r = RunCli({"extract", "--item", "1", "-o", target, store.path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
  EXPECT_TRUE(fs::is_symlink(stdoutLink));
  EXPECT_TRUE(fs::is_symlink(fdLink));

  fs::create_directory(out.path + "/real");
  WriteWholeFile(out.path + "/real/m.msg", "old");
  fs::create_symlink("real/m.msg", out.path + "/link.msg");
  CliResult r = RunCli({"extract", "--item", "1", "-o", out.path + "/link.msg", store.path});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(out.path + "/link.msg"));
  EXPECT_EQ(ReadWholeFile(out.path + "/real/m.msg"), expected);

  const std::string fifo = out.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string read;
  std::thread reader([&] { read = ReadWholeFile(fifo); });
  r = RunCli({"extract", "--item", "1", "-o", fifo, store.path});
  reader.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read, expected);
  struct stat st {};
  EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// --item / --key into a folder never replace a file there: the numbering
// counts the files already in it; a file path given with -o is replaced.
TEST(ExtractE2E, ItemsIntoAFolderAreNumberedPastItsFiles) {
  BuiltStore store(TestStore());
  TempFolder out;
  const std::string dir = out.path + "/";
  EXPECT_EQ(RunCli({"extract", "--item", "2", "-o", dir, store.path}).code, 0);
  EXPECT_EQ(RunCli({"extract", "--item", "3", "-o", dir, store.path}).code, 0);
  EXPECT_EQ(RunCli({"extract", "--item", "2", "--item", "3", "-o", dir, store.path}).code, 0);
  EXPECT_EQ(out.Names(), (std::vector<std::string>{"Same _ name (2).msg", "Same _ name (3).msg",
                                                   "Same _ name (4).msg", "Same _ name.msg"}));
  WriteWholeFile(dir + "Lunch.msg", "old");
  EXPECT_EQ(RunCli({"extract", "--item", "1", "-o", dir + "Lunch.msg", store.path}).code, 0);
  EXPECT_EQ(ReadWholeFile(dir + "Lunch.msg"), ReferenceFile(store.path, 1));
}

// `extract -o /dev/stdout | head -c 10`: the reader's early end is no
// failure, the same as for list.
TEST(ExtractE2E, AReaderThatStopsEarlyEndsTheFileNotTheRun) {
  BuiltStore store(LargeStore(300000));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const pid_t pid =
      SpawnCli({"extract", "--item", "0", "-o", "/dev/stdout", store.path}, "", fds[1]);
  ASSERT_GT(pid, 0);
  close(fds[1]);
  char head[10];
  EXPECT_EQ(read(fds[0], head, sizeof head), 10);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Ctrl-C, SIGTERM or SIGHUP at any moment of one extraction: either the
// whole file stays and the exit is 0, or no file (and no temporary) stays,
// the exit is 128 + the signal and stderr says nothing was written.  (Before
// that, sent while the store is listed, the signal ends the process.)
TEST(ExtractE2E, StopSignalsAtAnyMomentLeaveTheWholeFileOrNone) {
  BuiltStore store(LargeStore(4 << 20));
  const std::string expected = ReferenceFile(store.path, 0);
  int stopped = 0, finished = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (int delayMs = 0; delayMs < 120; delayMs += 8) {
      SCOPED_TRACE(std::to_string(sig) + " after " + std::to_string(delayMs) + " ms");
      TempFolder out;
      const std::string target = out.path + "/m.msg", err = TempPath("err");
      const pid_t pid = SpawnCli({"extract", "--item", "0", "-o", target, store.path}, err);
      ASSERT_GT(pid, 0);
      usleep(static_cast<useconds_t>(delayMs) * 1000);
      kill(pid, sig);
      int status = 0;
      waitpid(pid, &status, 0);
      const std::string said = ReadWholeFile(err);
      unlink(err.c_str());
      if (WIFSIGNALED(status)) {
        // Before the extraction begins (loading, listing) the signal's own
        // action ends the process: nothing said, nothing made.
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(said, "");
        EXPECT_EQ(out.Names(), std::vector<std::string>{});
      } else if (WEXITSTATUS(status) == 0) {
        ++finished;
        EXPECT_EQ(ReadWholeFile(target), expected);
        EXPECT_EQ(out.Names(), std::vector<std::string>{"m.msg"});
      } else {
        ++stopped;
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << said;
        EXPECT_EQ(out.Names(), std::vector<std::string>{}) << said;
        if (said.find("item 0") != std::string::npos)  // a stop before the listing ended says less
          EXPECT_NE(said.find("nothing written"), std::string::npos) << said;
      }
    }
  }
  EXPECT_GT(stopped, 0);
}

}  // namespace
