// Seeded mutations of every fixture, each run through open + section + the
// whole listing: no crash, no sanitizer report, no hang, nothing unbounded.
//
// Mutations are guided by the reads of a clean run: bytes the reader actually
// looks at are changed (single bytes, whole fields set to extreme values,
// identifiers copied from elsewhere so that trees point back up), and files
// are truncated.  Everything is deterministic: the seed is the fixture's
// name and the case number.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

#include "harness.h"
#include "test_support.h"
#ifdef PST_HAVE_STOREBUILD
#include "storebuild.h"
#endif

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint16_t FormatOf(const std::vector<uint8_t>& b) {
  if (b.size() < 12) return PST_FORMAT_UNICODE;
  uint16_t wVer = static_cast<uint16_t>(b[10] | (b[11] << 8));
  if (wVer == 14 || wVer == 15) return PST_FORMAT_ANSI;
  if (wVer == 36) return PST_FORMAT_UNICODE4K;
  return PST_FORMAT_UNICODE;
}

// A stream over bytes that remembers every range the reader asked for.
struct TracingStream {
  HostStream ops;
  const std::vector<uint8_t>* bytes;
  uint64_t pos = 0;
  std::vector<std::pair<uint64_t, uint32_t>>* reads;

  static TracingStream* Self(HostStream* s) { return reinterpret_cast<TracingStream*>(s); }
  static int32_t Close(HostStream*) { return 0; }
  static int32_t Read(HostStream* s, void* buf, uint32_t n, uint32_t* got) {
    TracingStream* t = Self(s);
    uint64_t size = t->bytes->size();
    uint32_t k = t->pos < size ? static_cast<uint32_t>(std::min<uint64_t>(n, size - t->pos)) : 0;
    if (k > 0) {
      std::memcpy(buf, t->bytes->data() + t->pos, k);
      if (t->reads->size() < 200000) t->reads->push_back({t->pos, k});
    }
    t->pos += k;
    *got = k;
    return 0;
  }
  static int32_t Write(HostStream*, const void*, uint32_t, uint32_t*) { return -1; }
  static int32_t Seek(HostStream* s, uint32_t whence, uint32_t off) {
    return Seek64(s, whence, whence == 0 ? int64_t{off} : int64_t{static_cast<int32_t>(off)});
  }
  static int32_t Tell(HostStream* s, uint32_t* p) {
    *p = static_cast<uint32_t>(Self(s)->pos);
    return 0;
  }
  static int32_t Info(HostStream*, uint32_t code, void*) { return code == 24 ? 0 : -1; }
  static int32_t Seek64(HostStream* s, uint32_t whence, int64_t off) {
    TracingStream* t = Self(s);
    int64_t base = whence == 1 ? static_cast<int64_t>(t->pos)
                   : whence == 2 ? static_cast<int64_t>(t->bytes->size()) : 0;
    if (base + off < 0) return -1;
    t->pos = static_cast<uint64_t>(base + off);
    return 0;
  }
  static int32_t Tell64(HostStream* s, uint64_t* p) {
    *p = Self(s)->pos;
    return 0;
  }
};

std::vector<std::pair<uint64_t, uint32_t>> TraceReads(const harness::Api& api,
                                                     const std::vector<uint8_t>& bytes,
                                                     uint16_t format) {
  std::vector<std::pair<uint64_t, uint32_t>> reads;
  TracingStream t{{TracingStream::Close, TracingStream::Read, TracingStream::Write,
                   TracingStream::Seek, TracingStream::Tell, TracingStream::Info,
                   HostCreateStream, TracingStream::Seek64, TracingStream::Tell64},
                  &bytes, 0, &reads};
  harness::Counts counts;
  FilterHandle h = api.alloc();
  harness::Register(api, h, &counts);
  HostOpenRecord rec{};
  if (api.open(&t.ops, format, 0, &rec, h) == StatusOk) {
    api.section(&t.ops, h);
    for (int i = 0; i < 64 && counts.endMarks == 0; ++i) api.read(&t.ops, h);
    api.close(&t.ops, h);
  }
  api.free(h);
  return reads;
}

// Ends the process with the case's name when one case runs too long.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Start(const std::string& what) {
    std::lock_guard<std::mutex> l(m_);
    what_ = what;
    started_ = std::chrono::steady_clock::now();
    armed_ = true;
  }
  void Stop() {
    std::lock_guard<std::mutex> l(m_);
    armed_ = false;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(m_);
    while (!stop_) {
      cv_.wait_for(l, std::chrono::milliseconds(200));
      if (armed_ && std::chrono::steady_clock::now() - started_ > limit_) {
        std::fprintf(stderr, "mutation case timed out: %s\n", what_.c_str());
        std::abort();
      }
    }
  }
  std::chrono::seconds limit_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false, armed_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point started_;
  std::thread thread_;
};

struct Fixture {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<Fixture> SampleFixtures() {
  std::vector<Fixture> out;
  for (const auto& name : AllSampleNames()) {
    auto bytes = ReadFile(SamplePath(name));
    if (bytes.size() <= 2'100'000) out.push_back({name, std::move(bytes)});
  }
  return out;
}

// A small built store of one variant and encoding ("built-unicode-cyclic"),
// with B-trees of several levels, recipients and attachments, so that every
// structure is mutated.  Each test process writes its own file.
bool BuiltFixture(const std::string& name, Fixture* out) {
#ifdef PST_HAVE_STOREBUILD
  using pstbuild::Encoding;
  using pstbuild::Variant;
  const std::pair<Variant, const char*> variants[] = {
      {Variant::kAnsi, "ansi"}, {Variant::kUnicode, "unicode"}, {Variant::kUnicode4k, "4k"}};
  const std::pair<Encoding, const char*> encodings[] = {
      {Encoding::kNone, "none"}, {Encoding::kPermute, "permute"}, {Encoding::kCyclic, "cyclic"}};
  for (const auto& [variant, vname] : variants) {
    for (const auto& [encoding, ename] : encodings) {
      if (name != std::string("built-") + vname + "-" + ename) continue;
      pstbuild::SynthOptions o;
      o.store.variant = variant;
      o.store.encoding = encoding;
      o.store.btreeFanout = 4;
      o.folders = 3;
      o.messages = 30;
      o.recipients = 2;
      o.attachmentsPerMessage = 1;
      o.bodyBytes = 300;
      std::string path = std::string(PST_BINARY_DIR) + "/tests/mutation-" + name + "-" +
                         std::to_string(getpid()) + ".pst";
      pstbuild::BuildInfo info;
      std::string error;
      if (!pstbuild::BuildSynth(o, path, &info, &error)) return false;
      *out = Fixture{name, ReadFile(path)};
      std::remove(path.c_str());
      return !out->bytes.empty();
    }
  }
#endif
  (void)name;
  (void)out;
  return false;
}

const int kCasesPerFixture = 240;

void MutateAndRun(const Fixture& f) {
  const harness::Api api = harness::InProcessApi();
  const uint16_t format = FormatOf(f.bytes);
  auto reads = TraceReads(api, f.bytes, format);
  ASSERT_FALSE(reads.empty());
  std::seed_seq seq(f.name.begin(), f.name.end());
  std::mt19937_64 rng(seq);
  Watchdog dog(std::chrono::seconds(30));
  uint64_t maxRead = 0;
  for (auto& r : reads) maxRead = std::max(maxRead, r.first + r.second);
  for (int c = 0; c < kCasesPerFixture; ++c) {
    std::vector<uint8_t> m = f.bytes;
    auto pick = [&]() -> uint64_t {
      auto& r = reads[rng() % reads.size()];
      return r.first + rng() % r.second;
    };
    int kind = static_cast<int>(rng() % 8);
    std::string what;
    if (kind == 0) {  // truncation
      uint64_t at = rng() % (maxRead + 1);
      m.resize(std::min<uint64_t>(at, m.size()));
      what = "truncate at " + std::to_string(at);
    } else if (kind <= 3) {  // a few random bytes where the reader looks
      int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        uint64_t at = pick();
        if (at < m.size()) m[at] = static_cast<uint8_t>(rng());
      }
      what = "bytes";
    } else if (kind <= 6) {  // a whole field set to an extreme value
      static const uint64_t kValues[] = {0, 1, 0xFF, 0x7F, 0xFFFF, 0x8000, 0xFFFFFFFF,
                                         0x80000000, 0x1FFFFFFF, ~uint64_t{0}, 0x7FFFFFFFFFFFFFFF};
      int widths[] = {1, 2, 4, 8};
      int w = widths[rng() % 4];
      uint64_t v = kValues[rng() % (sizeof kValues / sizeof kValues[0])];
      uint64_t at = pick();
      for (int i = 0; i < w && at + i < m.size(); ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
      what = "field";
    } else {  // an identifier copied from another read place: trees that point back up
      uint64_t from = pick(), to = pick();
      for (int i = 0; i < 8 && from + i < m.size() && to + i < m.size(); ++i) m[to + i] = f.bytes[from + i];
      what = "copy";
    }
    dog.Start(f.name + " case " + std::to_string(c) + " (" + what + ")");
    // A damaged table may yield many rows (a byte of row data each, and a
    // compressed block inflates at most about a thousandfold), but the
    // listing must end within a number of reads linear in the file's size.
    const uint32_t maxReads =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{m.size()} * 64 + 64, 1u << 24));
    auto r = harness::RunListing(api, m.data(), m.size(), format, c % 3 == 0 ? 2 : 0, maxReads);
    dog.Stop();
    // The listing must end: the end mark, or a failed open.
    if (r.openStatus == StatusOk) {
      EXPECT_TRUE(r.counts.endMarks > 0 || r.counts.aborts > 0)
          << f.name << " case " << c << " (" << what << "): listing does not end";
    }
  }
}

class SampleMutation : public ::testing::TestWithParam<std::string> {};

TEST_P(SampleMutation, NoCrashNoHang) {
  REQUIRE_SAMPLES();
  for (const auto& f : SampleFixtures())
    if (f.name == GetParam()) return MutateAndRun(f);
  GTEST_SKIP() << "sample not present";
}

std::vector<std::string> SampleParams() {
  std::vector<std::string> names;
  for (const auto& f : SampleFixtures()) names.push_back(f.name);
  if (names.empty()) names.push_back("none");
  return names;
}

class BuiltMutation : public ::testing::TestWithParam<std::string> {};

TEST_P(BuiltMutation, NoCrashNoHang) {
  Fixture f;
  if (!BuiltFixture(GetParam(), &f)) GTEST_SKIP() << "store builder not available";
  MutateAndRun(f);
}

std::vector<std::string> BuiltParams() {
  std::vector<std::string> names = {"none"};
#ifdef PST_HAVE_STOREBUILD
  names.clear();
  for (const char* v : {"ansi", "unicode", "4k"})
    for (const char* e : {"none", "permute", "cyclic"}) names.push_back(std::string("built-") + v + "-" + e);
#endif
  return names;
}

INSTANTIATE_TEST_SUITE_P(Built, BuiltMutation, ::testing::ValuesIn(BuiltParams()),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (auto& ch : s)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

INSTANTIATE_TEST_SUITE_P(Samples, SampleMutation, ::testing::ValuesIn(SampleParams()),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (auto& ch : s)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

}  // namespace
