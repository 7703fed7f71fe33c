// `pstfilter` under hostile use: password sources that never end or are no
// files, stores that are no files or that shrink while they are read,
// headers cut short or with a wrong CRC, a standard output that takes
// nothing, text that would steer a terminal or a spreadsheet; and the
// everyday parts that go with them (info's options, --version, messages
// without status codes).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/shown_text.h"
#include "export/file_names.h"
#include "export/output_tree.h"
#include "streams/host_streams.h"
#include "text/output_format.h"
#include "pstfilter_version.h"
#include "storebuild.h"
#include "temp_folder.h"
#include "test_cli_run.h"

namespace {

using pstbuild::Folder;
using pstbuild::Message;
using pstbuild::StoreDesc;

struct BuiltStore {
  explicit BuiltStore(const StoreDesc& desc) : path(TempPath("hostile.pst")) {
    std::string error;
    EXPECT_TRUE(pstbuild::BuildStoreFile(desc, path, nullptr, &error)) << error;
  }
  ~BuiltStore() { unlink(path.c_str()); }
  std::string path;
};

StoreDesc SmallStore() {
  StoreDesc d;
  Folder inbox;
  inbox.name = "Inbox";
  for (const char* subject : {"one", "two"}) {
    Message m;
    m.messageClass = "IPM.Note";
    m.subject = subject;
    inbox.messages.push_back(m);
  }
  d.folders = {inbox};
  return d;
}

// A synthetic store of `messages` notes in a few folders.
std::string SynthStore(uint32_t messages) {
  std::string path = TempPath("synth.pst"), error;
  pstbuild::SynthOptions o;
  o.messages = messages;
  EXPECT_TRUE(pstbuild::BuildSynth(o, path, nullptr, &error)) << error;
  return path;
}

// Runs the tool with standard input and output from the given paths ("" =
// an empty input, a temporary output); killed after `seconds` (code -1).
// Outside the address sanitizer the child may hold at most 1 GiB, so that
// an unbounded read ends in a failure rather than in the machine's memory.
CliResult RunWith(const std::vector<std::string>& args, const std::string& in,
                  const std::string& out = "", int seconds = 30) {
  const std::string outPath = out.empty() ? TempPath("out") : out, errPath = TempPath("err");
  std::vector<char*> argv;
  std::string program = CliPath();
  argv.push_back(program.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0) _exit(126);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
#ifndef __SANITIZE_ADDRESS__
    const rlimit limit{1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &limit);
#endif
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  CliResult r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "still running after " << seconds << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (out.empty()) r.out = ReadWholeFile(outPath);
  r.err = ReadWholeFile(errPath);
  if (out.empty()) unlink(outPath.c_str());
  unlink(errPath.c_str());
  return r;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

// ---- Password sources ------------------------------------------------------

TEST(HostilePassword, SourcesAreReadBoundedFromAnyKindOfFile) {
  BuiltStore store(SmallStore());
  TempFolder dir;
  const std::string longer = dir.path + "/256", longest = dir.path + "/255",
                    zero = dir.path + "/zero";
  WriteWholeFile(longer, std::string(256, 'p') + "\n");
  WriteWholeFile(longest, std::string(255, 'p') + "\r\nsecond line\n");
  WriteWholeFile(zero, std::string("pa\0ss\n", 6));
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string stdinPath;
    int code;
    const char* message;
  } cases[] = {
      {"endless file", {"--password-file", "/dev/zero"}, "", 2, "the password is too long"},
      {"endless input", {"--password-stdin"}, "/dev/zero", 2, "the password is too long"},
      {"a directory", {"--password-file", dir.path}, "", 2, "Is a directory"},
      {"256 characters", {"--password-file", longer}, "", 2, "at most 255 characters"},
      {"256 characters on stdin", {"--password-stdin"}, longer, 2, "at most 255 characters"},
      {"a zero byte", {"--password-file", zero}, "", 2, "zero byte"},
      // The store asks for no password: a good source is read and unused.
      {"255 characters, first line", {"--password-file", longest}, "", 0, ""},
      {"a character device", {"--password-file", "/dev/null"}, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"list", "--format", "jsonl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(store.path);
    CliResult r = RunWith(args, c.stdinPath);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.code == 2) EXPECT_NE(r.err.find("usage: pstfilter list"), std::string::npos);
  }
}

// A byte-order mark at the start of a password file (Notepad writes one) is
// no part of the password, for --password-file, --password-stdin and the
// passwords file of batch.
TEST(HostilePassword, LeadingByteOrderMarkIsDropped) {
  StoreDesc desc = SmallStore();
  desc.options.password = "secret";
  BuiltStore store(desc);
  TempFolder dir;
  const std::string bom = "\xEF\xBB\xBF";
  const std::string file = dir.path + "/pw", list = dir.path + "/passwords";
  WriteWholeFile(file, bom + "secret\r\n");
  WriteWholeFile(list, bom + store.path + "\tsecret\n");
  chmod(list.c_str(), 0600);
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string stdinPath;
  } cases[] = {
      {"--password-file", {"list", "--format", "jsonl", "--password-file", file, store.path}, ""},
      {"--password-stdin", {"list", "--format", "jsonl", "--password-stdin", store.path}, file},
      {"batch --passwords",
       {"batch", "--list", "--passwords", list, "-o", dir.path + "/out", store.path},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CliResult r = RunWith(c.args, c.stdinPath);
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// batch --from and --passwords: regular files (or '-' for standard input),
// read to a bound; a FIFO, a folder, a device or an endless source is a
// usage error at once.
TEST(HostileBatchInputs, ListAndPasswordsFilesAreReadBoundedFromRegularFilesOnly) {
  BuiltStore store(SmallStore());
  TempFolder dir;
  const std::string fifo = dir.path + "/fifo", big = dir.path + "/big";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream out(big, std::ios::binary);
    const std::string line = store.path + "\n";
    for (size_t n = 0; n <= (size_t{64} << 20) / line.size(); ++n) out << line;
  }
  const std::string out = dir.path + "/out";
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string stdinPath;
    const char* message;
  } cases[] = {
      {"--from a FIFO", {"--from", fifo}, "", "is a FIFO, not a regular file"},
      {"--from a folder", {"--from", dir.path}, "", "is a folder, not a file"},
      {"--from /dev/zero", {"--from", "/dev/zero"}, "", "not a regular file"},
      {"--from - of /dev/zero", {"--from", "-"}, "/dev/zero", "holds a zero byte"},
      {"--from past 64 MiB", {"--from", big}, "", "larger than 64 MiB"},
      {"--passwords a FIFO",
       {"--passwords", fifo, store.path},
       "",
       "is a FIFO, not a regular file"},
      {"--passwords a folder",
       {"--passwords", dir.path, store.path},
       "",
       "is a folder, not a file"},
      {"--passwords /dev/zero", {"--passwords", "/dev/zero", store.path}, "", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"batch", "--list", "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = RunWith(args, c.stdinPath, "", 10);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: pstfilter batch"), std::string::npos) << r.err;
  }
  // Standard input may be a pipe or a file of any kind, as before; blank
  // lines and lines of blanks name no store.
  WriteWholeFile(dir.path + "/list", "\n  \n\t\n" + store.path + "\n \r\n");
  const CliResult r = RunWith({"batch", "--list", "-o", out, "--from", "-"}, dir.path + "/list");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("1 stores"), std::string::npos) << r.err;
}

// ---- Stores that are no files ----------------------------------------------

TEST(HostileStore, NonFilesAreRefusedWithoutBlocking) {
  TempFolder dir;
  const std::string fifo = dir.path + "/store.pst";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct {
    std::string path;
    const char* kind;
  } files[] = {{fifo, "a FIFO"}, {dir.path, "a directory"}, {"/dev/null", "a character device"}};
  for (const auto& f : files) {
    for (std::vector<std::string> command : {std::vector<std::string>{"list"},
                                             {"info"},
                                             {"extract", "--item", "0"},
                                             {"extract", "--all", "-o", dir.path + "/out"}}) {
      SCOPED_TRACE(Joined(command) + f.path);
      command.push_back(f.path);
      CliResult r = RunWith(command, "", "", 10);
      EXPECT_EQ(r.code, 3) << r.err;
      EXPECT_NE(r.err.find(std::string("not a PST/OST store: ") + f.kind), std::string::npos)
          << r.err;
    }
  }
}

// ---- A store that shrinks while it is read ---------------------------------

// The mapped stream: once the file is cut short, reads of it fail instead
// of raising SIGBUS, and the stream says so.
TEST(HostileStore, StreamOfAShrunkFileFailsItsReads) {
  const std::string path = TempPath("shrink.bin");
  WriteWholeFile(path, std::string(1 << 20, 'x'));
  std::string error;
  HostStream* s = OpenFileStream(path.c_str(), &error);
  ASSERT_NE(s, nullptr) << error;
  char buf[4096];
  uint32_t got = 0;
  ASSERT_EQ(s->seek64(s, HOST_SEEK_SET, 1 << 19), 0);
  ASSERT_EQ(s->read(s, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, sizeof buf);
  EXPECT_FALSE(StreamChanged(s));
  EXPECT_FALSE(StreamShrank(s));
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  EXPECT_TRUE(StreamShrank(s));
  ASSERT_EQ(s->seek64(s, HOST_SEEK_SET, 3 << 18), 0);
  EXPECT_NE(s->read(s, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(StreamChanged(s));
  // From then on nothing is read, not even what is still there.
  ASSERT_EQ(s->seek64(s, HOST_SEEK_SET, 0), 0);
  EXPECT_NE(s->read(s, buf, 16, &got), 0);
  CloseHostStream(s);
  unlink(path.c_str());
}

// A child whose stdout and stderr are pipes of one page each, so that it
// stops in a write until the test reads.
struct PipedChild {
  explicit PipedChild(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    fcntl(err[1], F_SETPIPE_SZ, 4096);
    std::vector<char*> argv;
    std::string program = CliPath();
    argv.push_back(program.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd = out[0];
    errFd = err[0];
  }
  // Reads from `fd` until `text` has come (true) or the pipe ended.
  bool ReadUntil(int fd, std::string* into, const std::string& text) {
    char buf[512];
    while (into->find(text) == std::string::npos) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      into->append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads both pipes to their end and waits for the exit code (-1: a signal).
  int Finish() {
    pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    for (int open = 2; open > 0;) {
      if (poll(p, 2, 30000) <= 0) break;
      for (int k = 0; k < 2; ++k) {
        if (p[k].fd < 0 || p[k].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(p[k].fd, buf, sizeof buf);
        if (n > 0) {
          (k == 0 ? out : err).append(buf, static_cast<size_t>(n));
        } else {
          close(p[k].fd);
          p[k].fd = -1;
          (k == 0 ? outFd : errFd) = -1;
          --open;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~PipedChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
  }
  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  std::string out, err;
};

TEST(HostileStore, ListOfAStoreThatShrinksKeepsWhatWasListed) {
  const std::string whole = SynthStore(1500), path = TempPath("shrinking.pst");
  std::filesystem::copy_file(whole, path);
  const size_t total = RunCli({"list", "--format", "jsonl", whole}).out.size();
  PipedChild child({"list", "--format", "jsonl", path});
  ASSERT_TRUE(child.ReadUntil(child.outFd, &child.out, "\n"));
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  const int code = child.Finish();
  EXPECT_EQ(code, 1) << child.err;
  EXPECT_NE(child.err.find("the listing stopped: the store changed while it was read"),
            std::string::npos)
      << child.err;
  // Whole lines, numbered from 0 without a gap, fewer than the store has.
  EXPECT_LT(child.out.size(), total);
  std::istringstream lines(child.out);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    ASSERT_EQ(line.rfind("{\"item\":" + std::to_string(n) + ",", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}');
  }
  EXPECT_EQ(child.out.back(), '\n');
  unlink(path.c_str());
  unlink(whole.c_str());
}

TEST(HostileStore, ExtractOfAStoreThatShrinksKeepsTheFilesWritten) {
  const std::string path = SynthStore(400);
  TempFolder out;
  std::vector<std::string> args = {"extract", "--verbose", "-o", out.path + "/"};
  for (int i = 0; i < 300; ++i) args.insert(args.end(), {"--item", std::to_string(i)});
  args.push_back(path);
  PipedChild child(args);
  ASSERT_TRUE(child.ReadUntil(child.errFd, &child.err, ": wrote "));
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  const int code = child.Finish();
  EXPECT_EQ(code, 3) << child.err;
  EXPECT_NE(child.err.find("not written: the store changed while it was read"), std::string::npos)
      << child.err;
  // The files said written are there, and nothing else.
  size_t written = 0;
  for (size_t at = 0; (at = child.err.find(": wrote ", at)) != std::string::npos; ++written) {
    at += 8;
    const std::string file = child.err.substr(at, child.err.find('\n', at) - at);
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  }
  EXPECT_EQ(out.Names().size(), written);
  EXPECT_LT(written, 300u);
  unlink(path.c_str());
}

TEST(HostileStore, ExtractAllOfAStoreThatShrinksSaysWhichItemsWereNotWritten) {
  const std::string path = SynthStore(1500);
  TempFolder out;
  const std::string manifest = out.path + "/manifest.jsonl";
  PipedChild child({"extract", "--all", "--jobs", "1", "-o", out.path, path});
  // Cut the store as soon as the first item is in the manifest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (std::filesystem::file_size(manifest, ec) == 0 || ec) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  EXPECT_EQ(child.Finish(), 3) << child.err;
  EXPECT_NE(
      child.err.find("the store changed while it was read; the files written before are kept"),
      std::string::npos)
      << child.err;
  std::istringstream lines(ReadWholeFile(manifest));
  size_t ok = 0, changed = 0, all = 0;
  for (std::string line; std::getline(lines, line); ++all) {
    if (line.find("\"status\":\"ok\"") != std::string::npos) ++ok;
    if (line.find("the store changed while it was read") != std::string::npos) ++changed;
  }
  EXPECT_GT(ok, 0u);
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(ok + changed, all);
  EXPECT_TRUE(std::filesystem::exists(out.path + "/summary.json"));
  unlink(path.c_str());
}

// ---- extract --all --resume: the manifest of an earlier run ----------------

// DIR/manifest.jsonl is read only when it is a regular file: a FIFO must not
// hold the run, a link to an endless device must not be read, a folder is
// no manifest.  Each is a usage error before anything is written.
TEST(HostileResume, ManifestThatIsNoFileIsAUsageError) {
  BuiltStore store(SmallStore());
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* message;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "manifest.jsonl is not a regular file"},
      {"a link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "manifest.jsonl is a symbolic link"},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); },
       "manifest.jsonl is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder out;
    c.make(out.path + "/manifest.jsonl");
    CliResult r = RunWith({"extract", "--all", "--resume", "-o", out.path, store.path}, "", "", 20);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out.path + "/summary.json"));
  }
}

// Lines of an earlier manifest that cannot be taken (not JSON, no numeric
// key, longer than the bound) are passed over and counted, the first one
// named; the good lines still keep their files; a last line cut short (a
// run that was killed) is passed over without a word.
TEST(HostileResume, BadManifestLinesArePassedOverAndReported) {
  BuiltStore store(SmallStore());
  TempFolder out;
  ASSERT_EQ(RunWith({"extract", "--all", "-o", out.path, store.path}, "").code, 0);
  const std::string manifest = out.path + "/manifest.jsonl";
  const std::string good = ReadWholeFile(manifest);
  WriteWholeFile(manifest, "not json\n" + good + "{\"key\":\"1\"}\n" +
                               std::string(size_t{17} << 20, 'x') + "\n{\"key\":1");
  CliResult r = RunWith({"extract", "--all", "--resume", "-o", out.path, store.path}, "", "", 60);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("manifest.jsonl: 3 lines passed over (line 1: not a JSON object"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("2 listed, 0 written, 2 kept from before"), std::string::npos) << r.err;
  const auto sorted = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(ReadWholeFile(manifest)), sorted(good));  // workers finish in any order
}

// ---- info ------------------------------------------------------------------

TEST(HostileInfo, HeadersCutShortOrWithAWrongCrc) {
  StoreDesc plain = SmallStore();
  std::vector<uint8_t> bytes;
  pstbuild::BuildInfo built;
  std::string error;
  ASSERT_TRUE(pstbuild::BuildStore(plain, &bytes, &built, &error)) << error;
  std::vector<uint8_t> crc = bytes;
  ASSERT_TRUE(pstbuild::ApplyDamage(&crc, built, pstbuild::Damage::kHeaderCrc, 0, 0, &error));
  StoreDesc guarded = SmallStore();
  guarded.options.password = "secret";
  guarded.options.ostMagic = true;
  std::vector<uint8_t> ost;
  ASSERT_TRUE(pstbuild::BuildStore(guarded, &ost, nullptr, &error)) << error;
  StoreDesc ansiDesc = SmallStore();
  ansiDesc.options.variant = pstbuild::Variant::kAnsi;
  std::vector<uint8_t> ansi;
  ASSERT_TRUE(pstbuild::BuildStore(ansiDesc, &ansi, nullptr, &error)) << error;
  const auto cut = [](const std::vector<uint8_t>& b, size_t n) {
    return std::string(b.begin(), b.begin() + static_cast<long>(n));
  };
  struct {
    const char* what;
    std::string file;
    int code;
    std::vector<const char*> out;  // lines info prints (none when it refuses)
    const char* err;
  } cases[] = {
      {"16 bytes", cut(bytes, 16), 3, {}, "the header is cut short (16 of its 564 bytes)"},
      {"ANSI, 500 bytes", cut(ansi, 500), 3, {}, "the header is cut short (500 of its 512 bytes)"},
      {"Unicode, 563 bytes", cut(bytes, 563), 3, {}, "cut short (563 of its 564 bytes)"},
      {"sound",
       std::string(bytes.begin(), bytes.end()),
       0,
       {"kind:      PST\n", "header:    CRCs right\n", "password:  none\n"},
       ""},
      // The filter does not check the header's CRCs and reads the store.
      {"partial CRC wrong",
       std::string(crc.begin(), crc.end()),
       0,
       {"header:    the header's partial CRC is wrong (0x", "password:  none\n"},
       "warning: the header's partial CRC is wrong"},
      {"OST with a password",
       std::string(ost.begin(), ost.end()),
       0,
       {"kind:      OST\n", "password:  set\n"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = TempPath("info.pst");
    WriteWholeFile(path, c.file);
    CliResult r = RunCli({"info", path});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.out.empty()) EXPECT_EQ(r.out, "");
    for (const char* line : c.out) EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    // info and list agree on whether the store can be read.
    EXPECT_EQ(RunCli({"list", "--skip-password-check", path}).code == 0, c.code == 0);
    unlink(path.c_str());
  }
}

TEST(HostileInfo, OptionsAsTheOtherCommandsTakeThem) {
  BuiltStore store(SmallStore());
  struct {
    std::vector<std::string> args;
    int code;
    const char* text;  // in stdout for 0, in stderr otherwise
  } cases[] = {
      {{"info", "--help"}, 0, "usage: pstfilter info [options] STORE"},
      {{"info", "-h"}, 0, "-v, --verbose"},
      {{"info", "--", store.path}, 0, "variant:   Unicode"},
      {{"info", "-v", store.path}, 0, "variant:   Unicode"},
      {{"info"}, 2, "no STORE given"},
      {{"info", store.path, store.path}, 2, "one STORE only"},
      {{"info", "--frobnicate", store.path}, 2, "unknown option '--frobnicate'"},
      {{"info", "--", "-no-such.pst"}, 3, "-no-such.pst: cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    CliResult r = RunCli(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  CliResult version = RunCli({"--version"});
  EXPECT_EQ(version.out.rfind(std::string("pstfilter ") + PSTFILTER_VERSION + "\n", 0), 0u)
      << version.out;
}

// ---- Standard output that takes nothing --------------------------------------

TEST(HostileOutput, EveryWriteToAFullDeviceFails) {
  BuiltStore store(SmallStore());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"--version"},
                                             {"info", store.path},
                                             {"info", "--help"},
                                             {"list", "--help"},
                                             {"extract", "--help"},
                                             {"list", "--format", "jsonl", store.path},
                                             {"list", "--format", "table", store.path}}) {
    SCOPED_TRACE(Joined(args));
    CliResult r = RunWith(args, "", "/dev/full");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
}

// ---- Messages in words -------------------------------------------------------

TEST(HostileMessages, StatusCodesOnlyWithVerbose) {
  StoreDesc d = SmallStore();
  d.options.password = "right";
  BuiltStore store(d);
  CliResult plain = RunCli({"list", "--password-stdin", store.path}, "wrong\n");
  EXPECT_EQ(plain.code, 4);
  EXPECT_NE(plain.err.find("wrong password: the store's password was refused\n"), std::string::npos)
      << plain.err;
  EXPECT_EQ(plain.err.find("status"), std::string::npos) << plain.err;
  CliResult verbose = RunCli({"list", "-v", "--password-stdin", store.path}, "wrong\n");
  EXPECT_NE(verbose.err.find("the store's password was refused (status 11)"), std::string::npos)
      << verbose.err;
}

// ---- Text that reaches a terminal or a spreadsheet ---------------------------

std::string WriteOne(OutputFormat format, const ListingRow& row) {
  auto w = MakeListingWriter(format);
  std::string out;
  w->Begin(&out);
  w->Row(row, &out);
  w->End(1, &out);
  return out;
}

TEST(HostileText, TableEscapesWhatATerminalWouldObey) {
  struct {
    const char* what;
    std::string subject;
    std::string shown;
  } cases[] = {
      {"right-to-left override",
       "abc\xE2\x80\xAE"
       "fdp.exe",
       "abc\\u202Efdp.exe"},
      {"isolates and marks", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F", "\\u2066x\\u2069\\u200F"},
      {"C1 control sequence introducer",
       "a\xC2\x9B"
       "31mred",
       "a\\u009B31mred"},
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       "a\\u2028b"},
      {"escape and line break", "a\x1B[2Jb\nc", "a [2Jb c"},
      {"letters stay", "caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ListingRow row;
    row.subject = c.subject;
    row.sender = c.subject;
    row.path = {"Store", c.subject};
    const std::string out = WriteOne(OutputFormat::Table, row);
    const std::string line = out.substr(out.find('\n') + 1);
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    EXPECT_EQ(line.find(c.subject), c.subject == c.shown ? line.find(c.shown) : std::string::npos);
  }
}

// Paths and names on stderr: what a terminal would obey is shown escaped.
TEST(HostileText, ShownTextEscapesWhatATerminalWouldObey) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain/caf\xC3\xA9.pst", "plain/caf\xC3\xA9.pst"},
      {"a\x1B]0;owned\x07"
       "b",
       "a\\x1B]0;owned\\x07b"},
      {"a\nb\r\x7F", "a\\x0Ab\\x0D\\x7F"},
      {"abc\xE2\x80\xAE"
       "fdp.exe",
       "abc\\u202Efdp.exe"},
      {"\xC2\x9B"
       "2J \xE2\x81\xA6 \xE2\x80\xA8",
       "\\u009B2J \\u2066 \\u2028"},
      {"bad \xFF\xC0\xAF \xED\xA0\x80 cut \xE6\x97",
       "bad \\xFF\\xC0\\xAF \\xED\\xA0\\x80 cut \\xE6\\x97"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownText(c.text), c.shown) << c.text;
}

// A store named with an escape sequence drives no terminal from the error
// lines of list, info, batch and convert.
TEST(HostileText, StorePathsOnStderrAreEscaped) {
  TempFolder dir;
  const std::string store = dir.path + "/x\x1B[2J\xE2\x80\xAEkcap.pst";
  WriteWholeFile(store, "not a store at all\n");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"list"},
        {"info"},
        {"batch", "--list", "-o", dir.path + "/out"},
        {"convert", "-o", dir.path + "/eml"},
        {"extract", "--item", "0", "-o", dir.path + "/one"},
        {"extract", "--all", "-o", dir.path + "/all"}}) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = command;
    args.push_back(store);
    const CliResult r = RunWith(args, "");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("x\\x1B[2J\\u202Ekcap.pst"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xE2\x80\xAE"), std::string::npos) << r.err;
  }
  // Usage errors quote what they were given the same way.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "--x\x1B[2J", "s.pst"},
        {"info", "--x\x1B[2J", "s.pst"},
        {"batch", "--x\x1B[2J", "s.pst"},
        {"x\x1B[2J"}}) {
    SCOPED_TRACE(args[0]);
    const CliResult r = RunWith(args, "");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("x\\x1B[2J"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << r.err;
  }
}

// File and folder names lose the characters a terminal obeys: one '_' each.
TEST(HostileText, NamesLoseWhatATerminalWouldObey) {
  const struct {
    std::string listed, file, folder;
  } cases[] = {
      {"\xE2\x80\xAEgpj.exe", "_gpj.exe.msg", "_gpj.exe"},
      {"a\xC2\x80"
       "b\xC2\x9F"
       "c",
       "a_b_c.msg", "a_b_c"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "____.msg", "____"},
      {"x\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9y", "x____y.msg", "x____y"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line_para_.msg", "line_para_"},
      {"\xE2\x80\x8F\xD8\x9C", "__.msg", "__"},
      {"caf\xC3\xA9 \xC2\xA0\xE6\x97\xA5", "caf\xC3\xA9 \xC2\xA0\xE6\x97\xA5.msg",
       "caf\xC3\xA9 \xC2\xA0\xE6\x97\xA5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeMessageFileName(c.listed), c.file) << c.listed;
    EXPECT_EQ(SafeFolderName(c.listed), c.folder) << c.listed;
  }
}

// --portable-names: names a drive Windows reads takes as they are, unique
// without regard to case.
TEST(HostileText, PortableNamesForWindowsDrives) {
  EXPECT_EQ(SafeMessageFileName("a:b*c?d\"e<f>g|h.msg", 1, true), "a_b_c_d_e_f_g_h.msg");
  EXPECT_EQ(SafeMessageFileName("a:b.msg"), "a:b.msg");
  EXPECT_EQ(SafeFolderName("Sent.", 1, true), "Sent_");
  EXPECT_EQ(SafeFolderName("Sent ", 1, true), "Sent_");
  EXPECT_EQ(SafeFolderName("Sent.", 2, true), "Sent. (2)");
  EXPECT_EQ(SafeFolderName("...", 1, true), "___");
  EXPECT_EQ(NameCaseKey("Inbox \xC3\x89T\xC3\x89 \xCE\xA3\xD0\x96"),
            "inbox \xC3\xA9t\xC3\xA9 \xCF\x83\xD0\xB6");

  OutputTreePlan plan({"manifest.jsonl"}, true);
  const uint32_t inbox = plan.Folder({"Store", "Inbox"});
  EXPECT_EQ(plan.FileName(inbox, "Hello.msg"), "Hello.msg");
  EXPECT_EQ(plan.FileName(inbox, "HELLO.msg"), "HELLO (2).msg");
  EXPECT_EQ(plan.FileName(inbox, "hello (2).msg"), "hello (2) (2).msg");
  EXPECT_EQ(plan.FileName(inbox, "Why?.msg"), "Why_.msg");
  EXPECT_EQ(plan.RelativePath(plan.Folder({"Store", "INBOX"}), "x.msg"), "INBOX (2)/x.msg");
  EXPECT_EQ(plan.RelativePath(plan.Folder({"Store", "Inbox"}), "x.msg"), "Inbox/x.msg");
  EXPECT_EQ(plan.RelativePath(plan.Folder({"Store", "Manifest.JSONL"}), "x.msg"),
            "Manifest.JSONL (2)/x.msg");

  // The tool: two subjects that differ in case only, one with a colon.
  StoreDesc d;
  Folder inboxFolder;
  inboxFolder.name = "Inbox";
  for (const char* subject : {"Report", "REPORT", "re: plan"}) {
    Message m;
    m.messageClass = "IPM.Note";
    m.subject = subject;
    inboxFolder.messages.push_back(m);
  }
  d.folders = {inboxFolder};
  BuiltStore store(d);
  TempFolder dir;
  const CliResult r =
      RunWith({"extract", "--all", "--portable-names", "--quiet", "-o", dir.path, store.path}, "");
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(dir.path + "/Top of Personal Folders/Inbox"))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Report.msg", "REPORT (2).msg", "re_ plan.msg"}));
}

TEST(HostileText, CsvCellsThatLookLikeFormulasAreText) {
  struct {
    std::string subject;
    std::string cell;
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"=1,2", "\"'=1,2\""},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    ListingRow row;
    row.subject = c.subject;
    const std::string out = WriteOne(OutputFormat::Csv, row);
    // The subject is the eighth column: after item, key, path, name and three people.
    EXPECT_NE(out.find(",,,,,," + c.cell + ","), std::string::npos) << out;
  }
}

}  // namespace
