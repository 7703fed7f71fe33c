// The entry points that manage instances and callbacks, the export list,
// the host's file stream and `pstfilter info`.
#include <gtest/gtest.h>

#include <array>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "streams/host_streams.h"
#include "session/sink.h"
#include "test_support.h"

namespace {

using Table = std::array<void (*)(void), RTN_COUNT>;

void (*const kSentinel)(void) = reinterpret_cast<void (*)(void)>(0x1234);

Table FilledTable(uint16_t version) {
  Table t;
  t.fill(kSentinel);
  Filter().getRtns(t.data(), version);
  return t;
}

TEST(GetRtns, SlotsWrittenByVersion) {
  struct Case {
    uint16_t version;
    bool base, doSpecial, s19to22, s23to33;
  } cases[] = {
      {0, false, false, false, false}, {18, true, false, false, false},
      {19, true, true, false, false},  {23, true, true, true, false},
      {30, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Table t = FilledTable(c.version);
    EXPECT_EQ(t[34], nullptr);
    EXPECT_EQ(t[35], nullptr);
    if (c.base) {
      EXPECT_EQ(reinterpret_cast<void*>(t[RTN_STREAM_OPEN]),
                dlsym(Filter().library, "VwStreamOpen"));
      EXPECT_EQ(reinterpret_cast<void*>(t[RTN_STREAM_CLOSE]),
                dlsym(Filter().library, "VwStreamClose"));
      EXPECT_EQ(reinterpret_cast<void*>(t[RTN_DUMMY]), dlsym(Filter().library, "SODummy"));
      EXPECT_EQ(t[15], nullptr);
      EXPECT_EQ(t[16], nullptr);
      // Seek and tell are one routine.
      EXPECT_EQ(t[RTN_STREAM_SEEK], t[RTN_STREAM_TELL]);
    } else {
      for (int i = 0; i < 18; ++i) EXPECT_EQ(t[i], kSentinel) << i;
    }
    if (c.doSpecial)
      EXPECT_EQ(reinterpret_cast<void*>(t[RTN_DO_SPECIAL]), dlsym(Filter().library, "VwDoSpecial"));
    else
      EXPECT_EQ(t[RTN_DO_SPECIAL], kSentinel);
    for (int i = 19; i <= 22; ++i) EXPECT_EQ(t[i], c.s19to22 ? nullptr : kSentinel) << i;
    for (int i = 23; i <= 33; ++i) EXPECT_EQ(t[i], c.s23to33 ? nullptr : kSentinel) << i;
  }
}

TEST(GetInfo, KnownAndUnknownCodes) {
  struct Case {
    uint16_t code;
    std::vector<uint8_t> expected;  // empty = unknown code
  } cases[] = {
      {3, {0xE8, 0x2A}},
      {4, {0x90, 0x01}},
      {5, {0xB8, 0x01}},
      {6, {2, 0}},
      {7, {0xA5, 0x04, 0x16, 0x05}},
      {10, {0, 0}},
      {11, {0, 0}},
      {12, {0x78, 0x56, 0x34, 0x12}},
      {13, {0, 0, 0, 0}},
      {0, {}},
      {14, {}},
      {200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    uint8_t buf[16];
    std::memset(buf, 0xAA, sizeof buf);
    int32_t known = Filter().getInfo(buf, c.code);
    EXPECT_EQ(known, c.expected.empty() ? 0 : 1);
    size_t n = c.expected.size();
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.expected);
    for (size_t i = n; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xAA) << "byte " << i << " written";
  }
}

TEST(GetInfo, SizesAndBuildStamp) {
  uint16_t position = 0, area = 0;
  ASSERT_EQ(Filter().getInfo(&position, 1), 1);
  ASSERT_EQ(Filter().getInfo(&area, 2), 1);
  EXPECT_GT(position, 900);
  EXPECT_GT(area, position);
  char date[16] = {}, time[16] = {};
  ASSERT_EQ(Filter().getInfo(date, 8), 1);
  ASSERT_EQ(Filter().getInfo(time, 9), 1);
  EXPECT_EQ(std::strlen(date), 11u);
  EXPECT_EQ(std::strlen(time), 8u);
  EXPECT_EQ(time[2], ':');
  EXPECT_EQ(time[5], ':');
}

// The codes of this filter answer for the instance named in the record:
// none named, nothing written; a fresh instance has passed nothing over and
// has no code page yet.
TEST(GetInfo, InstanceCodesAnswerForTheNamedInstance) {
  PstWalkSkips skips;
  std::memset(&skips, 0xAA, sizeof skips);
  skips.instance = nullptr;
  EXPECT_EQ(Filter().getInfo(&skips, PST_INFO_WALK_SKIPS), 0);
  EXPECT_EQ(skips.folders, 0xAAAAAAAAu);
  FilterHandle h = Filter().allocProc();
  skips.instance = h;
  ASSERT_EQ(Filter().getInfo(&skips, PST_INFO_WALK_SKIPS), 1);
  EXPECT_EQ(skips.instance, h);
  EXPECT_EQ(skips.folders + skips.rows + skips.subtrees + skips.reserved, 0u);
  PstStoreCodepage cp;
  std::memset(&cp, 0xAA, sizeof cp);
  cp.instance = h;
  ASSERT_EQ(Filter().getInfo(&cp, PST_INFO_STORE_CODEPAGE), 1);
  EXPECT_EQ(cp.codepage, 0u);
  EXPECT_EQ(cp.known, 0u);
  Filter().freeProc(h);
}

// A host routine that records the numbers through which it was called.
std::vector<std::pair<int, uint64_t>>* gMarks;
int32_t RecordMark(uint16_t kind, uint32_t, uint64_t u1, uint64_t) {
  gMarks->push_back({kind, u1});
  return 0;
}

struct Instance {
  FilterHandle h = Filter().allocProc();
  ~Instance() { Filter().freeProc(h); }
};

// The instance's routine table, found from the sizes the library reports:
// it follows the stream data area, aligned to 8 bytes.
void (**RoutineTable(FilterHandle h))(void) {
  uint16_t area = 0;
  Filter().getInfo(&area, 2);
  size_t offset = (area + 7u) & ~size_t{7};
  return reinterpret_cast<void (**)(void)>(static_cast<uint8_t*>(h) + offset);
}

TEST(SetSoRtn, BoundsNullAndAliases) {
  Instance inst;
  auto dummy = reinterpret_cast<void (*)(void)>(dlsym(Filter().library, "SODummy"));
  auto mark = reinterpret_cast<void (*)(void)>(&RecordMark);
  auto table = RoutineTable(inst.h);
  for (int n = 1; n <= SO_MAX_NUMBER; ++n) ASSERT_EQ(table[n], dummy) << n;

  Filter().setSoRtn(5, mark, inst.h);
  EXPECT_EQ(table[5], mark);
  Filter().setSoRtn(5, nullptr, inst.h);  // null becomes SODummy
  EXPECT_EQ(table[5], dummy);

  Filter().setSoRtn(0, mark, inst.h);  // out of range: nothing changes
  Filter().setSoRtn(146, mark, inst.h);
  Filter().setSoRtn(-3, mark, inst.h);
  for (int n = 1; n <= SO_MAX_NUMBER; ++n) EXPECT_EQ(table[n], dummy) << n;

  Filter().setSoRtn(119, mark, inst.h);  // accepted and ignored
  Filter().setSoRtn(120, mark, inst.h);
  EXPECT_EQ(table[119], dummy);
  EXPECT_EQ(table[120], dummy);

  auto other = reinterpret_cast<void (*)(void)>(&Filter);
  Filter().setSoRtn(4, other, inst.h);
  Filter().setSoRtn(121, mark, inst.h);  // 121 also serves number 4
  EXPECT_EQ(table[4], mark);
  EXPECT_EQ(table[121], mark);
  Filter().setSoRtn(4, other, inst.h);  // whichever came last
  EXPECT_EQ(table[4], other);

  // VwLocalUp writes the value and resets every routine.
  uint64_t where = 0;
  Filter().localUp(0xABCDEF, &where, inst.h);
  EXPECT_EQ(where, 0xABCDEFu);
  for (int n = 1; n <= SO_MAX_NUMBER; ++n) EXPECT_EQ(table[n], dummy) << n;
  uint64_t down = 0;
  Filter().localDown(77, &down);
  EXPECT_EQ(down, 77u);
}

TEST(PositionRecord, GetDataSetDataRoundTrip) {
  Instance a, b;
  uint16_t size = 0;
  Filter().getInfo(&size, 1);
  std::vector<uint8_t> buf(size), pattern(size), back(size);
  for (size_t i = 0; i < size; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  Filter().setData(pattern.data(), a.h);
  Filter().getData(back.data(), a.h);
  EXPECT_EQ(back, pattern);
  // The rest of the instance is untouched by a restore.
  std::vector<uint8_t> before(static_cast<uint8_t*>(b.h) + size,
                              static_cast<uint8_t*>(b.h) + size + 64);
  Filter().getData(buf.data(), b.h);
  Filter().setData(buf.data(), b.h);
  std::vector<uint8_t> after(static_cast<uint8_t*>(b.h) + size,
                             static_cast<uint8_t*>(b.h) + size + 64);
  EXPECT_EQ(before, after);
}

TEST(FreeProc, FreesTheBlockNamedBySelf) {
  FilterHandle h = Filter().allocProc();
  ASSERT_NE(h, nullptr);
  uint16_t area = 0;
  Filter().getInfo(&area, 2);
  // A copy of the instance carries the same self pointer; freeing the copy
  // frees the original block (AddressSanitizer reports a leak otherwise).
  // The instance: stream data area (aligned to 8), the routine table, the two
  // user values and self.
  size_t bytes = ((static_cast<size_t>(area) + 7) & ~size_t{7}) + 8 * (SO_MAX_NUMBER + 1) + 24;
  std::vector<uint8_t> copy(static_cast<uint8_t*>(h), static_cast<uint8_t*>(h) + bytes);
  Filter().freeProc(copy.data());
}

TEST(Exports, OnlyTheEntryPoints) {
  std::string cmd = "nm -D --defined-only " + std::string(PST_BINARY_DIR) + "/lib/libpstfilter.so";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(p);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p.get())) {
    std::istringstream in(line);
    std::string addr, type, name;
    in >> addr >> type >> name;
    if (name.empty()) continue;
    names.insert(name);
  }
  std::set<std::string> expected = {
      "VwGetRtns",           "VwGetInfo",     "VwAllocProc",        "VwFreeProc",
      "VwSetUser",           "VwSetSoRtn",    "VwLocalUp",          "VwLocalDown",
      "VwGetData",           "VwSetData",     "VwStreamOpen",       "VwStreamSection",
      "VwStreamRead",        "VwStreamClose", "VwDoSpecial",        "VwStreamSeek",
      "VwStreamTell",        "SODummy",       "VwStreamReadRecord", "VwGetSectionDataFunc",
      "VwSetSectionDataFunc"};
  EXPECT_EQ(names, expected);
}

// ---- the host's file stream -------------------------------------------

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& bytes) {
    char tmpl[] = "/tmp/pstfilter-test-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) path.clear();
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

TEST(FileStream, SeekTellRuleAndReadPastEnd) {
  std::string bytes(1000, 0);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  TempFile file(bytes);
  for (bool seek64 : {true, false}) {
    SCOPED_TRACE(seek64);
    std::string error;
    HostStream* s = OpenFileStream(file.path.c_str(), &error);
    ASSERT_NE(s, nullptr) << error;
    SetStreamSeek64(s, seek64);
    uint32_t info = 0;
    EXPECT_EQ(s->getInfo(s, HOST_INFO_HAS_SEEK64, &info) == 0, seek64);
    EXPECT_EQ(s->seek(s, HOST_SEEK_END, 0), 0);
    uint32_t pos32 = 0;
    EXPECT_EQ(s->tell(s, &pos32), 0);
    EXPECT_EQ(pos32, 1000u);
    EXPECT_EQ(s->seek64(s, HOST_SEEK_SET, 996), 0);
    uint8_t buf[8] = {};
    uint32_t got = 99;
    EXPECT_EQ(s->read(s, buf, 8, &got), 0);
    EXPECT_EQ(got, 4u);  // only what the file holds
    EXPECT_EQ(buf[0], static_cast<uint8_t>(996 & 0xFF));
    EXPECT_EQ(s->read(s, buf, 8, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(s->seek(s, HOST_SEEK_CUR, static_cast<uint32_t>(-10)), 0);
    uint64_t pos64 = 0;
    EXPECT_EQ(s->tell64(s, &pos64), 0);
    EXPECT_EQ(pos64, 990u);
    // The store is never written.
    uint32_t put = 7;
    EXPECT_NE(s->write(s, buf, 1, &put), 0);
    EXPECT_EQ(put, 0u);
    uint8_t id[8];
    EXPECT_EQ(s->getInfo(s, HOST_INFO_FILE_ID, id), 0);
    EXPECT_EQ(StreamReadSyscalls(s), 0u);  // mapped: reads make no system call
    CloseHostStream(s);
  }
}

TEST(FileStream, BeyondFourGiB) {
  char tmpl[] = "/tmp/pstfilter-big-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const uint64_t at = (uint64_t{1} << 32) + 100;
  ASSERT_EQ(pwrite(fd, "XYZ", 3, static_cast<off_t>(at)), 3);
  close(fd);
  std::string error;
  HostStream* s = OpenFileStream(tmpl, &error);
  ASSERT_NE(s, nullptr) << error;
  EXPECT_EQ(s->seek64(s, HOST_SEEK_SET, static_cast<int64_t>(at)), 0);
  char buf[3];
  uint32_t got = 0;
  EXPECT_EQ(s->read(s, buf, 3, &got), 0);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buf, 3), "XYZ");
  uint32_t pos32 = 0;
  EXPECT_NE(s->tell(s, &pos32), 0);  // a 32-bit tell cannot say it
  CloseHostStream(s);
  unlink(tmpl);
}

// ---- pstfilter info ------------------------------------------------------

int RunCli(const std::string& args, std::string* out) {
  std::string cmd = CliPath() + " " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[4096];
  out->clear();
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out->append(buf, n);
  int status = pclose(p.release());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InfoCommand, EverySample) {
  REQUIRE_SAMPLES();
  for (const auto& name : AllSampleNames()) {
    SCOPED_TRACE(name);
    std::string out;
    int code = RunCli("info '" + SamplePath(name) + "'", &out);
    if (name == "bad-html-page-named-pst.pst" || name == "bad-mbox-text-named-pst.pst") {
      EXPECT_EQ(code, 3);
      EXPECT_NE(out.find("not a PST/OST store"), std::string::npos);
      continue;
    }
    // The names say which stores are offline stores and which have a password.
    EXPECT_NE(
        out.find(name.find(".ost") != std::string::npos ? "kind:      OST\n" : "kind:      PST\n"),
        std::string::npos)
        << out;
    if (name == "bad-header-and-bbt-root-crc.pst") {
      // Told, and the filter cannot read the store either.
      EXPECT_EQ(code, 3);
      EXPECT_NE(out.find("header:    the header's partial CRC is wrong"), std::string::npos) << out;
      EXPECT_NE(out.find("unreadable store"), std::string::npos) << out;
      continue;
    }
    EXPECT_NE(out.find("header:    CRCs right\n"), std::string::npos) << out;
    EXPECT_NE(out.find(name.find("password") != std::string::npos ? "password:  set\n"
                                                                  : "password:  none\n"),
              std::string::npos)
        << out;
    if (name.rfind("ansi-", 0) == 0) {
      EXPECT_EQ(code, 0);
      EXPECT_NE(out.find("variant:   ANSI"), std::string::npos) << out;
    } else if (name.rfind("ost4k", 0) == 0) {
      EXPECT_EQ(code, 0);
      EXPECT_NE(out.find("variant:   Unicode 4K"), std::string::npos) << out;
    } else {
      EXPECT_EQ(code, 0) << out;
      EXPECT_NE(out.find("variant:   Unicode ("), std::string::npos) << out;
    }
  }
  std::string out;
  EXPECT_EQ(RunCli("info " + SamplePath("unicode-cyclic-password.pst"), &out), 0);
  EXPECT_NE(out.find("encoding:  cyclic"), std::string::npos);
  EXPECT_EQ(RunCli("info /nonexistent/file.pst", &out), 3);
  EXPECT_EQ(RunCli("info", &out), 2);
  EXPECT_EQ(RunCli("--help", &out), 0);
  EXPECT_EQ(RunCli("--version", &out), 0);
  EXPECT_NE(out.find("built"), std::string::npos);
}

}  // namespace
