// `pstfilter batch` run as a child process: stores of every variant, with
// and without passwords, damaged, not stores at all, and a FIFO, found by
// walking folders; the report, the store ids and each store's extraction;
// shards merged by --report agree with one whole run; a timeout and an
// interrupt, each followed by --resume; the shared samples; usage errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "export/batch_report.h"
#include "base/digests.h"
#include "storebuild.h"
#include "temp_folder.h"
#include "test_cli_run.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

void Synth(const std::string& path, pstbuild::Variant variant, uint32_t messages, uint64_t seed,
           std::optional<std::string> password = std::nullopt) {
  pstbuild::SynthOptions o;
  o.store.variant = variant;
  o.store.password = password;
  o.messages = messages;
  o.seed = seed;
  o.bodyBytes = 100;
  fs::create_directories(fs::path(path).parent_path());
  std::string error;
  ASSERT_TRUE(pstbuild::BuildSynth(o, path, nullptr, &error)) << error;
}

std::string FileSha(const std::string& path) { return Sha256Hex(ReadWholeFile(path)); }

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::map<std::string, BatchRecord> Report(const std::string& file) {
  std::map<std::string, BatchRecord> records;
  std::string error;
  EXPECT_TRUE(ReadBatchReport(file, &records, &error)) << error;
  return records;
}

// Starts the tool without waiting (for an interrupt mid-run).
pid_t StartCli(const std::vector<std::string>& args) {
  std::string program = CliPath();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int WaitCli(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two folders of stores: every variant, two stores of one name, passwords
// known by hash and by path and one not known, a truncated store, a text
// file named like a store, a FIFO, and a file that is not walked.
struct MixedStores {
  MixedStores() {
    const std::string a = dir.path + "/a", b = dir.path + "/b";
    Synth(a + "/mail.pst", pstbuild::Variant::kUnicode, 30, 1);
    Synth(a + "/deep/old.PST", pstbuild::Variant::kAnsi, 20, 2);
    Synth(a + "/cache.ost", pstbuild::Variant::kUnicode4k, 10, 3);
    Synth(a + "/by-hash.pst", pstbuild::Variant::kUnicode, 5, 4, "s3cret pass");
    Synth(a + "/by-path.pst", pstbuild::Variant::kAnsi, 6, 5, "other");
    Synth(a + "/unknown.pst", pstbuild::Variant::kUnicode, 7, 6, "nobody knows");
    Synth(b + "/mail.pst", pstbuild::Variant::kUnicode, 12, 7);
    fs::create_directories(dir.path + "/c");
    fs::copy_file(a + "/mail.pst", dir.path + "/c/mail.pst");  // one store id, one folder
    Synth(b + "/cut.pst", pstbuild::Variant::kUnicode, 40, 8);
    fs::resize_file(b + "/cut.pst", 1024);
    WriteWholeFile(b + "/notes.pst", "From someone\nnot a store\n");
    WriteWholeFile(b + "/readme.txt", "not walked\n");
    mkfifo((b + "/pipe.pst").c_str(), 0600);
    passwords = dir.path + "/passwords";
    WriteWholeFile(passwords, "# store\tpassword\n" + FileSha(a + "/by-hash.pst") +
                                  "\ts3cret pass\n" + a + "/by-path.pst\tother\n");
    chmod(passwords.c_str(), 0600);
    // For the listings the test compares with: a password file each.
    for (const auto& [name, password] : std::map<std::string, std::string>{
             {"a/by-hash.pst", "s3cret pass"}, {"a/by-path.pst", "other"}}) {
      passwordOf[name] = dir.path + "/" + fs::path(name).stem().string() + ".password";
      WriteWholeFile(passwordOf[name], password + "\n");
    }
    for (const char* name :
         {"a/cache.ost", "a/deep/old.PST", "a/mail.pst", "b/mail.pst", "c/mail.pst"})
      passwordOf[name] = "/dev/null";
    inputs = {a, b, b + "/pipe.pst", dir.path + "/c"};  // a walk passes over the FIFO
  }
  TempFolder dir;
  std::string passwords;
  std::map<std::string, std::string> passwordOf;
  std::vector<std::string> inputs;
};

struct Expected {
  const char* path;  // below the temporary folder
  const char* status;
  const char* password;
  const char* variant;
  bool listed;  // items: as many as `pstfilter list` gives (else 0)
  int exit;
};

const Expected kMixed[] = {
    {"a/by-hash.pst", "done", "known", "Unicode", true, 0},
    {"a/by-path.pst", "done", "known", "ANSI", true, 0},
    {"a/cache.ost", "done", "none", "Unicode 4K", true, 0},
    {"a/deep/old.PST", "done", "none", "ANSI", true, 0},
    {"a/mail.pst", "done", "none", "Unicode", true, 0},
    {"a/unknown.pst", "skipped", "unknown", "Unicode", false, 4},
    {"b/cut.pst", "failed", "none", "Unicode", false, 3},
    {"b/mail.pst", "done", "none", "Unicode", true, 0},
    {"b/notes.pst", "failed", "none", "", false, 3},
    {"b/pipe.pst", "failed", "none", "", false, 3},
    {"c/mail.pst", "done", "none", "Unicode", true, 0},
};

TEST(Batch, MixedStoresReportAndShardsMergedAgree) {
  MixedStores s;
  const std::string root = s.dir.path + "/out";
  std::vector<std::string> args = {"batch", "--jobs", "3", "--passwords", s.passwords, "-o", root};
  args.insert(args.end(), s.inputs.begin(), s.inputs.end());
  const CliResult r = RunCli(args);
  EXPECT_EQ(r.code, 6) << r.err;
  const auto records = Report(root + "/batch.jsonl");
  ASSERT_EQ(records.size(), std::size(kMixed)) << r.err;
  // The child's message follows the batch's own prefix, without its own.
  EXPECT_NE(r.err.find("b/notes.pst: failed (exit 3): not a PST/OST store"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(": pstfilter: "), std::string::npos) << r.err;
  for (const Expected& e : kMixed) {
    const std::string path = s.dir.path + "/" + e.path;
    SCOPED_TRACE(path);
    ASSERT_EQ(records.count(path), 1u);
    const BatchRecord& rec = records.at(path);
    EXPECT_EQ(rec.status, e.status) << rec.error;
    EXPECT_EQ(rec.password, e.password);
    EXPECT_EQ(rec.variant, e.variant);
    uint64_t items = 0;
    if (e.listed) {
      const std::string listing =
          RunCli({"list", "--format", "jsonl", "--password-file", s.passwordOf.at(e.path), path})
              .out;
      items = static_cast<uint64_t>(std::count(listing.begin(), listing.end(), '\n'));
      EXPECT_GT(items, 0u);
    }
    EXPECT_EQ(rec.items, items);
    EXPECT_EQ(rec.exit, e.exit);
    EXPECT_EQ(rec.error.empty(), rec.done());
    if (e.exit == 3 && std::string(e.path) == "b/pipe.pst") continue;
    const std::string sha = FileSha(path);
    EXPECT_EQ(rec.sha256, sha);
    EXPECT_EQ(rec.storeId, fs::path(path).filename().string() + "-" + sha.substr(0, 12));
    if (!rec.done()) {
      EXPECT_FALSE(fs::exists(root + "/" + rec.storeId)) << "an empty folder is left";
      continue;
    }
    EXPECT_EQ(rec.written, items);
    const std::string manifest = ReadWholeFile(root + "/" + rec.storeId + "/manifest.jsonl");
    EXPECT_EQ(static_cast<uint64_t>(std::count(manifest.begin(), manifest.end(), '\n')), items);
  }
  // Two mail.pst never meet, a copy shares its original's folder; the lines
  // keep the documented keys in order.
  EXPECT_NE(records.at(s.dir.path + "/a/mail.pst").storeId,
            records.at(s.dir.path + "/b/mail.pst").storeId);
  EXPECT_EQ(records.at(s.dir.path + "/a/mail.pst").storeId,
            records.at(s.dir.path + "/c/mail.pst").storeId);
  const std::string text = ReadWholeFile(root + "/batch.jsonl");
  size_t at = 0;
  for (const char* key : {"path", "store_id", "size", "sha256", "variant", "encoding", "password",
                          "items", "written", "failed", "seconds", "exit", "error"}) {
    at = text.find("\"" + std::string(key) + "\":", at);
    EXPECT_NE(at, std::string::npos) << key;
  }

  // The same stores in three shards, merged.
  const std::string sharded = s.dir.path + "/sharded";
  for (const char* shard : {"0/3", "1/3", "2/3"}) {
    std::vector<std::string> a = {"batch",     "--shard", shard,  "--passwords",
                                  s.passwords, "-o",      sharded};
    a.insert(a.end(), s.inputs.begin(), s.inputs.end());
    const int code = RunCli(a).code;
    EXPECT_TRUE(code == 0 || code == 6) << shard << ": " << code;
  }
  EXPECT_EQ(Report(sharded + "/batch-1-of-3.jsonl").size(), 4u);  // positions 1, 4, 7, 10
  EXPECT_EQ(Report(sharded + "/batch-2-of-3.jsonl").size(), 3u);  // 2, 5, 8
  const CliResult merged = RunCli({"batch", "--report", sharded});
  EXPECT_EQ(merged.code, 6) << merged.err;
  EXPECT_NE(merged.out.find("stores     11\ndone       7\nfailed     3\nskipped    1"),
            std::string::npos)
      << merged.out;
  const auto merges = Report(sharded + "/batch.jsonl");
  ASSERT_EQ(merges.size(), records.size());
  for (const auto& [path, rec] : records) {
    const BatchRecord& m = merges.at(path);
    EXPECT_EQ(m.storeId, rec.storeId) << path;
    EXPECT_EQ(m.status, rec.status) << path;
    EXPECT_EQ(m.items, rec.items) << path;
    EXPECT_EQ(m.written, rec.written) << path;
    // The same files with the same hashes (lines in the order the workers ended).
    if (rec.done()) {
      EXPECT_EQ(SortedLines(ReadWholeFile(sharded + "/" + m.storeId + "/manifest.jsonl")),
                SortedLines(ReadWholeFile(root + "/" + rec.storeId + "/manifest.jsonl")))
          << path;
    }
  }
  // A shard whose report is missing is named, and the merge is not complete.
  fs::remove(sharded + "/batch-2-of-3.jsonl");
  const CliResult partial = RunCli({"batch", "--report", sharded});
  EXPECT_EQ(partial.code, 6);
  EXPECT_NE(partial.err.find("no report of 1 of 3 shards: shard 2\n"), std::string::npos)
      << partial.err;
}

TEST(Batch, ListWritesEachStoresItems) {
  MixedStores s;
  const std::string root = s.dir.path + "/out";
  const CliResult r = RunCli({"batch", "--list", "--passwords", s.passwords, "-o", root,
                              s.dir.path + "/a/cache.ost", s.dir.path + "/a/by-hash.pst"});
  EXPECT_EQ(r.code, 0) << r.err;
  for (const auto& [path, rec] : Report(root + "/batch.jsonl")) {
    EXPECT_EQ(rec.status, "done") << path;
    const std::string items = ReadWholeFile(root + "/" + rec.storeId + "/items.jsonl");
    EXPECT_EQ(static_cast<uint64_t>(std::count(items.begin(), items.end(), '\n')), rec.items);
    EXPECT_EQ(items, RunCli({"list", "--format", "jsonl", "--password-stdin", path},
                            rec.password == "known" ? "s3cret pass\n" : "")
                         .out);
  }
}

TEST(Batch, TimedOutStoreFailsThenResumesThroughItsManifest) {
  TempFolder dir;
  const std::string store = dir.path + "/big.pst", root = dir.path + "/out";
  Synth(store, pstbuild::Variant::kUnicode, 8000, 9);
  // A timeout past the listing (twice its time), so that some items are
  // written before the child is stopped, in any build.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(RunCli({"list", "--format", "jsonl", store}).code, 0);
  const double listing =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int timeout = 1 + static_cast<int>(2 * listing);
  const CliResult first =
      RunCli({"batch", "--jobs", "1", "--timeout", std::to_string(timeout), "-o", root, store});
  BatchRecord rec = Report(root + "/batch.jsonl").at(store);
  if (rec.done()) GTEST_SKIP() << "extracted within " << timeout << " s: no timeout to see";
  EXPECT_EQ(first.code, 6);
  EXPECT_EQ(rec.status, "failed");
  EXPECT_EQ(rec.exit, 128 + SIGKILL);
  EXPECT_NE(rec.error.find("timeout of " + std::to_string(timeout) + " s"), std::string::npos)
      << rec.error;
  const uint64_t writtenBefore = rec.written;  // the manifest's ok lines

  const CliResult resumed = RunCli({"batch", "--jobs", "1", "--resume", "-o", root, store});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  rec = Report(root + "/batch.jsonl").at(store);
  EXPECT_EQ(rec.status, "done");
  EXPECT_GT(rec.items, 7000u);
  EXPECT_EQ(rec.written, rec.items);
  const std::string summary = ReadWholeFile(root + "/" + rec.storeId + "/summary.json");
  EXPECT_NE(summary.find("\"kept\":" + std::to_string(writtenBefore) + ","), std::string::npos)
      << writtenBefore << " written before: " << summary;

  // Done with the same hash: skipped, its line and its files left as they are.
  const std::string line = ReadWholeFile(root + "/batch.jsonl");
  const auto before = fs::last_write_time(root + "/" + rec.storeId + "/summary.json");
  EXPECT_EQ(RunCli({"batch", "--resume", "-o", root, store}).code, 0);
  EXPECT_EQ(ReadWholeFile(root + "/batch.jsonl"), line);
  EXPECT_EQ(fs::last_write_time(root + "/" + rec.storeId + "/summary.json"), before);
}

TEST(Batch, InterruptCancelsThenResumeFinishesAll) {
  TempFolder dir;
  for (int i = 0; i < 4; ++i)
    Synth(dir.path + "/s" + std::to_string(i) + ".pst", pstbuild::Variant::kUnicode, 2000, 20 + i);
  const std::string root = dir.path + "/out";
  const pid_t pid = StartCli({"batch", "--jobs", "2", "-o", root, dir.path});
  // Interrupt once a child has begun writing (two stores are not started yet).
  const auto writing = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (fs::exists(it->path() / "manifest.jsonl")) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !writing(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(pid, SIGINT);
  EXPECT_EQ(WaitCli(pid), 130);
  auto records = Report(root + "/batch.jsonl");
  EXPECT_EQ(records.size(), 4u);
  int cancelled = 0;
  for (const auto& [path, rec] : records) {
    EXPECT_TRUE(rec.status == "done" || rec.status == "cancelled") << path << " " << rec.status;
    if (rec.status == "cancelled") {
      ++cancelled;
      EXPECT_EQ(rec.exit, 130);
    }
  }
  EXPECT_GT(cancelled, 0);
  const CliResult resumed = RunCli({"batch", "--jobs", "2", "--resume", "-o", root, dir.path});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  records = Report(root + "/batch.jsonl");
  EXPECT_EQ(records.size(), 4u);
  for (const auto& [path, rec] : records) {
    EXPECT_EQ(rec.status, "done") << path;
    EXPECT_GT(rec.items, 0u) << path;
    EXPECT_EQ(rec.written, rec.items) << path;
  }
}

// The password goes to the child on a pipe: no process's arguments or
// environment hold it while the batch runs.
TEST(Batch, PasswordNeverInChildArgumentsOrEnvironment) {
  TempFolder dir;
  const std::string password = "pw-only-on-a-pipe-7f3a";
  const std::string store = dir.path + "/locked.pst", root = dir.path + "/out";
  Synth(store, pstbuild::Variant::kUnicode, 2000, 30, password);
  WriteWholeFile(dir.path + "/passwords", store + "\t" + password + "\n");
  chmod((dir.path + "/passwords").c_str(), 0600);
  const pid_t pid = StartCli({"batch", "--passwords", dir.path + "/passwords", "-o", root, store});
  bool sawChild = false, leaked = false, ended = false;
  for (int round = 0; round < 1000 && !ended; ++round) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string argv = ReadWholeFile(entry.path().string() + "/cmdline");
      const std::string env = ReadWholeFile(entry.path().string() + "/environ");
      if (argv.find("--password-stdin") != std::string::npos &&
          argv.find(store) != std::string::npos)
        sawChild = true;
      if (argv.find(password) != std::string::npos || env.find(password) != std::string::npos)
        leaked = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_FALSE(leaked);
  EXPECT_TRUE(sawChild) << "the extract child was not seen";
  EXPECT_EQ(Report(root + "/batch.jsonl").at(store).password, "known");
}

TEST(Batch, SharedSamples) {
  REQUIRE_SAMPLES();
  TempFolder dir;
  const std::map<std::string, std::string>& known = KnownSamplePasswords();
  std::string passwords;
  for (const auto& [name, password] : known) passwords += SamplePath(name) + "\t" + password + "\n";
  WriteWholeFile(dir.path + "/passwords", passwords);
  const std::string root = dir.path + "/out";
  const CliResult r = RunCli({"batch", "--list", "--jobs", "4", "--passwords",
                              dir.path + "/passwords", "-o", root, SamplesDir().string()});
  EXPECT_EQ(r.code, 6) << r.err;
  const auto records = Report(root + "/batch.jsonl");
  EXPECT_EQ(records.size(), AllSampleNames().size());
  for (const auto& [path, rec] : records) {
    const std::string name = fs::path(path).filename().string();
    SCOPED_TRACE(name);
    if (name.find("password-unknown") != std::string::npos) {
      EXPECT_EQ(rec.status, "skipped");
      EXPECT_EQ(rec.password, "unknown");
    } else if (name.rfind("bad-", 0) == 0) {
      // The filter reads the store behind bad-root-bref-bids.pst's damaged
      // root references; the others it refuses.
      if (name != "bad-root-bref-bids.pst") {
        EXPECT_EQ(rec.status, "failed");
        EXPECT_EQ(rec.exit, 3);
      }
    } else {
      EXPECT_EQ(rec.status, "done") << rec.error;
      EXPECT_EQ(rec.password, known.count(name) ? "known" : "none");
    }
  }
}

// --hash: the report's line of each store gets "md5" and "sha1" after
// "sha256", and the store's child writes them into its manifest and
// summary; without it the report has no such keys.
TEST(Batch, HashListAddsKeysToTheReportAndTheChildren) {
  TempFolder dir;
  const std::string store = dir.path + "/in/mail.pst";
  Synth(store, pstbuild::Variant::kUnicode, 4, 1);
  Digester digester(kHashSha256 | kHashMd5 | kHashSha1);
  const std::string bytes = ReadWholeFile(store);
  digester.Update(bytes.data(), bytes.size());
  const Digests want = digester.Finish();
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    const std::string root = dir.path + (asked ? "/with" : "/without");
    std::vector<std::string> args = {"batch", "--quiet", "-o", root, store};
    if (asked) args.insert(args.begin() + 1, {"--hash", "sha1,md5"});
    const CliResult r = RunCli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string line = ReadWholeFile(root + "/batch.jsonl");
    const std::string keys = "\"sha256\":\"" + want.sha256 + "\",\"md5\":\"" + want.md5 +
                             "\",\"sha1\":\"" + want.sha1 + "\",\"variant\"";
    if (asked)
      EXPECT_NE(line.find(keys), std::string::npos) << line;
    else
      EXPECT_NE(line.find("\"sha256\":\"" + want.sha256 + "\",\"variant\""), std::string::npos)
          << line;
    BatchRecord back;
    ASSERT_TRUE(ParseBatchLine(line, &back));
    EXPECT_EQ(back.md5, asked ? want.md5 : "");
    EXPECT_EQ(BatchLine(back), line);
    const std::string storeDir = root + "/" + BatchStoreId(store, want.sha256);
    const std::string summary = ReadWholeFile(storeDir + "/summary.json");
    EXPECT_EQ(summary.find("\"store_md5\":\"" + want.md5 + "\",\"store_sha1\":\"" + want.sha1) !=
                  std::string::npos,
              asked)
        << summary;
    const std::string manifest = ReadWholeFile(storeDir + "/manifest.jsonl");
    EXPECT_EQ(manifest.find("\",\"md5\":\"") != std::string::npos, asked) << manifest;
  }
}

// --report with a shard count near the bound: the missing shards are
// counted, with the first few named; lines it cannot read are counted and
// named; a report that is a folder is said to be one.
TEST(Batch, ReportCountsMissingShardsAndUnreadableLines) {
  TempFolder dir;
  BatchRecord rec;
  rec.path = "/stores/a.pst";
  WriteWholeFile(dir.path + "/batch-0-of-1000000.jsonl",
                 BatchLine(rec) + "{\"path\": cut sho\n" + "not json\n" + "{\"path\":\"/stores/b");
  const CliResult r = RunCli({"batch", "--report", dir.path});
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_NE(r.err.find("no report of 999999 of 1000000 shards: shard 1, 2, 3, 4, 5, 6, 7, 8, 9, "
                       "10, ... (999999 in all)\n"),
            std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("batch-0-of-1000000.jsonl: 3 lines cannot be read (line 2, 3, 4)"),
            std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_LT(r.err.size(), 1000u);
  EXPECT_NE(r.out.find("stores     1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unreadable 3 (report lines)\n"), std::string::npos) << r.out;
  EXPECT_EQ(Report(dir.path + "/batch.jsonl").size(), 1u);

  fs::create_directory(dir.path + "/batch-1-of-2.jsonl");
  const CliResult folder = RunCli({"batch", "--report", dir.path});
  EXPECT_EQ(folder.code, 1);
  EXPECT_NE(
      folder.err.find("cannot read the report " + dir.path + "/batch-1-of-2.jsonl: is a folder"),
      std::string::npos)
      << folder.err;
}

// A batch whose one store's child is stopped (SIGSTOP) while it extracts:
// the batch's pid and the child's.  {-1, -1} when the child ended first.
struct HeldBatch {
  pid_t batch = -1, child = -1;
};

pid_t ChildOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadWholeFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

bool ProcessGone(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// Stopped (T), or ended: nothing more will happen to it.
bool ProcessStopped(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return ProcessGone(pid) || (close != std::string::npos && stat.compare(close + 2, 1, "T") == 0);
}

HeldBatch StartHeldBatch(const std::vector<std::string>& args, const std::string& root) {
  HeldBatch held;
  held.batch = StartCli(args);
  for (int i = 0; i < 5000 && held.child < 0; ++i) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (fs::exists(it->path() / "manifest.jsonl")) held.child = ChildOf(held.batch);
    if (held.child < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (held.child <= 0) return held;
  kill(held.child, SIGSTOP);
  // A stop not yet taken lets a signal sent next be handled first (a
  // lower number is taken first), so the hold begins once it shows.
  for (int i = 0; i < 2000 && !ProcessStopped(held.child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return held;
}

// True when the child is held; else waits for the batch to end.
bool Held(const HeldBatch& held) {
  if (held.child < 0) WaitCli(held.batch);
  return held.child >= 0;
}

// Two batches into one ROOT: the second is refused while the first writes
// its report; a shard (a report of its own) runs beside it.
TEST(Batch, SecondBatchIntoOneRootIsRefused) {
  TempFolder dir;
  const std::string big = dir.path + "/big.pst", small = dir.path + "/small/s.pst",
                    root = dir.path + "/out";
  Synth(big, pstbuild::Variant::kUnicode, 8000, 40);
  Synth(small, pstbuild::Variant::kUnicode, 5, 41);
  const HeldBatch held = StartHeldBatch({"batch", "-o", root, big}, root);
  if (!Held(held)) GTEST_SKIP() << "the store's child ended before it could be held";
  const CliResult second = RunCli({"batch", "-o", root, small});
  const CliResult shard = RunCli({"batch", "--shard", "0/2", "-o", root, small});
  kill(held.child, SIGCONT);
  EXPECT_EQ(WaitCli(held.batch), 0);
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("another batch is writing " + root + "/batch.jsonl (pid " +
                            std::to_string(held.batch) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(shard.code, 0) << shard.err;
  EXPECT_EQ(Report(root + "/batch-0-of-2.jsonl").count(small), 1u);
  const auto records = Report(root + "/batch.jsonl");
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(records.count(big), 1u);
}

// A store replaced (a rename over its path) while its child runs: the line
// would describe the old file and the files come from the new one, so the
// store fails.
TEST(Batch, StoreReplacedWhileItRunsFails) {
  TempFolder dir;
  const std::string store = dir.path + "/s.pst", other = dir.path + "/other.pst",
                    root = dir.path + "/out";
  Synth(store, pstbuild::Variant::kUnicode, 8000, 42);
  Synth(other, pstbuild::Variant::kUnicode, 8000, 43);
  const std::string sha = FileSha(store);
  const HeldBatch extract = StartHeldBatch({"batch", "-o", root, store}, root);
  if (!Held(extract)) GTEST_SKIP() << "the store's child ended before it could be held";
  fs::rename(other, store);
  kill(extract.child, SIGCONT);
  EXPECT_EQ(WaitCli(extract.batch), 6);
  const BatchRecord rec = Report(root + "/batch.jsonl").at(store);
  EXPECT_EQ(rec.sha256, sha);
  EXPECT_EQ(rec.status, "failed");
  EXPECT_NE(rec.error.find("changed or was replaced while the batch ran"), std::string::npos)
      << rec.error;
}

// The signals waiting for a process (its own and its thread group's).
uint64_t PendingSignals(pid_t pid) {
  std::istringstream status(ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
  uint64_t pending = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
      pending |= std::stoull(line.substr(7), nullptr, 16);
  return pending;
}

// A batch ended by SIGHUP (a closed terminal) stops its child as Ctrl-C
// does; one killed outright takes its child with it.  The child is held
// stopped meanwhile, so the signal it is sent waits to be seen.
TEST(Batch, ChildrenEndWithTheBatch) {
  TempFolder dir;
  const std::string store = dir.path + "/s.pst";
  Synth(store, pstbuild::Variant::kUnicode, 8000, 44);
  for (const int sig : {SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string root = dir.path + "/out-" + std::to_string(sig);
    const HeldBatch held = StartHeldBatch({"batch", "-o", root, store}, root);
    if (!Held(held)) GTEST_SKIP() << "the store's child ended before it could be held";
    kill(held.batch, sig);
    const uint64_t stops = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
    // The stop waits while the child is held, unless the signal's default
    // action (at a moment the child has no handler) ended it at once.
    uint64_t pending = 0;
    bool ended = false;
    for (int i = 0; i < 1000 && (pending & stops) == 0 && !ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pending = PendingSignals(held.child);
      ended = ReadWholeFile("/proc/" + std::to_string(held.child) + "/status").find("State:\tZ") !=
              std::string::npos;
    }
    EXPECT_TRUE((pending & stops) != 0 || ended) << "the child was not told to stop";
    if (sig == SIGKILL) {
      EXPECT_EQ(WaitCli(held.batch), -1);
    }
    kill(held.child, SIGCONT);
    if (sig == SIGHUP) {
      EXPECT_EQ(WaitCli(held.batch), 130);
      EXPECT_EQ(Report(root + "/batch.jsonl").at(store).status, "cancelled");
    }
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = ProcessGone(held.child);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the child still runs";
    if (!gone) kill(held.child, SIGKILL);
  }
}

TEST(Batch, UsageErrors) {
  TempFolder dir;
  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"batch", dir.path}, 2, "-o ROOT"},
      {{"batch", "-o", dir.path}, 2, "no STORE"},
      {{"batch", "--password", "x", "-o", dir.path, dir.path}, 2, "--passwords FILE"},
      {{"batch", "--shard", "2/2", "-o", dir.path, dir.path}, 2, "0 <= I < N"},
      {{"batch", "--shard", "0/4294967295", "-o", dir.path, dir.path}, 2, "N <= 1000000"},
      {{"batch", "--shard", "0x1/4", "-o", dir.path, dir.path}, 2, "I/N in decimal"},
      {{"batch", "--shard", "1/+4", "-o", dir.path, dir.path}, 2, "I/N in decimal"},
      {{"batch", "--timeout", "99999999999", "-o", dir.path, dir.path}, 2, "from 1 to 4294967295"},
      {{"batch", "-o", dir.path + "/afile", dir.path}, 1, "afile: a file of that name is there"},
      {{"batch", "--list", "--extract", "-o", dir.path, dir.path}, 2, "exclude"},
      {{"batch", "--report", dir.path, "-o", dir.path}, 2, "only the ROOT"},
      {{"batch", "--passwords", dir.path + "/none", "-o", dir.path, dir.path}, 2, "passwords file"},
      {{"batch", "--report", dir.path}, 1, "no shard reports"},
      {{"batch", "--hash", "sha512", "-o", dir.path, dir.path},
       2,
       "--hash takes sha256, md5 and sha1"},
  };
  WriteWholeFile(dir.path + "/afile", "");
  for (const auto& c : cases) {
    const CliResult r = RunCli(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
