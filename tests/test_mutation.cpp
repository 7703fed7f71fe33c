// Seeded mutations of every fixture, each run through open + section + the
// whole listing (one case in four with the recovered items): no crash, no
// sanitizer report, no hang, nothing unbounded.
// The extraction cases then list and extract the listed items of each
// damaged store: every extraction ends in reads linear in the file's size,
// keeps the storage call discipline, and reports ok only for a file that
// was written whole and opens as a compound file (olefile).
//
// Mutations are guided by the reads of a clean run: bytes the reader actually
// looks at are changed (single bytes, whole fields set to extreme values,
// identifiers copied from elsewhere so that trees point back up), and files
// are truncated.  Everything is deterministic: the seed is the fixture's
// name and the case number.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unordered_set>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <unistd.h>

#include "extract_harness.h"
#include "storage/gsf_storage.h"
#include "harness.h"
#include "test_support.h"
#ifdef PST_HAVE_STOREBUILD
#include "seed_stores.h"
#include "storebuild.h"
#endif

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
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
  uint64_t calls = 0;  // read calls, recorded or not

  static TracingStream* Self(HostStream* s) { return reinterpret_cast<TracingStream*>(s); }
  static int32_t Close(HostStream*) { return 0; }
  static int32_t Read(HostStream* s, void* buf, uint32_t n, uint32_t* got) {
    TracingStream* t = Self(s);
    uint64_t size = t->bytes->size();
    uint32_t k = t->pos < size ? static_cast<uint32_t>(std::min<uint64_t>(n, size - t->pos)) : 0;
    ++t->calls;
    if (k > 0) {
      std::memcpy(buf, t->bytes->data() + t->pos, k);
      if (t->reads != nullptr && t->reads->size() < 200000) t->reads->push_back({t->pos, k});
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
    int64_t base = whence == 1   ? static_cast<int64_t>(t->pos)
                   : whence == 2 ? static_cast<int64_t>(t->bytes->size())
                                 : 0;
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
                   TracingStream::Seek, TracingStream::Tell, TracingStream::Info, HostCreateStream,
                   TracingStream::Seek64, TracingStream::Tell64},
                  &bytes,
                  0,
                  &reads};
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
      static const uint64_t kValues[] = {0,
                                         1,
                                         0xFF,
                                         0x7F,
                                         0xFFFF,
                                         0x8000,
                                         0xFFFFFFFF,
                                         0x80000000,
                                         0x1FFFFFFF,
                                         ~uint64_t{0},
                                         0x7FFFFFFFFFFFFFFF};
      int widths[] = {1, 2, 4, 8};
      int w = widths[rng() % 4];
      uint64_t v = kValues[rng() % (sizeof kValues / sizeof kValues[0])];
      uint64_t at = pick();
      for (int i = 0; i < w && at + i < m.size(); ++i)
        m[at + i] = static_cast<uint8_t>(v >> (8 * i));
      what = "field";
    } else {  // an identifier copied from another read place: trees that point back up
      uint64_t from = pick(), to = pick();
      for (int i = 0; i < 8 && from + i < m.size() && to + i < m.size(); ++i)
        m[to + i] = f.bytes[from + i];
      what = "copy";
    }
    dog.Start(f.name + " case " + std::to_string(c) + " (" + what + ")");
    // A damaged table may yield many rows (a byte of row data each, and a
    // compressed block inflates at most about a thousandfold), but the
    // listing must end within a number of reads linear in the file's size.
    const uint32_t maxReads =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{m.size()} * 64 + 64, 1u << 24));
    // One case in four lists with recovery asked for: the scan of the whole
    // damaged file, the orphans and the items rebuilt from what it found.
    std::optional<xharness::Provider> recovering;
    if (c % 4 == 1) recovering.emplace(nullptr, true);
    auto r = harness::RunListing(api, m.data(), m.size(), format, c % 3 == 0 ? 2 : 0, maxReads);
    recovering.reset();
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
    for (const char* e : {"none", "permute", "cyclic"})
      names.push_back(std::string("built-") + v + "-" + e);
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

// ---- extraction ------------------------------------------------------------

// Writes every object to two services at once: the recording service (for
// the call discipline) and the compound-file service (for a real file).
// Its host object is a TeeFile; an object of its own stands for each pair.
class TeeService final : public StorageService {
 public:
  struct File {
    RecordedFile* recorded;
    MessageFileTarget* target;
  };
  TeeService(RecordingStorageService* a, GsfStorageService* b) : a_(a), b_(b) {}

  int32_t Create(void** out, uint32_t type, void* params, uint32_t flags) override {
    *out = nullptr;
    uint8_t block[528];
    void* made[2] = {nullptr, nullptr};
    int32_t r[2] = {-1, -1};
    if (type == IO_CREATE_ROOTSTORAGE) {
      File* f = nullptr;
      std::memcpy(&f, params, sizeof f);
      std::memcpy(block, params, sizeof block);
      const uint64_t ha = RecordingStorageService::HandleOf(f->recorded);
      const uint64_t hb = GsfStorageService::HandleOf(f->target);
      std::memcpy(block, &ha, 8);
      r[0] = a_->Create(&made[0], type, block, flags);
      std::memcpy(block, &hb, 8);
      r[1] = b_->Create(&made[1], type, block, flags);
    } else {
      void* handle = nullptr;
      std::u16string name;
      if (!ParseChildBlock(params, &handle, &name) || objects_.count(handle) == 0) return -1;
      auto* parent = static_cast<Object*>(handle);
      const bool storage = type == IO_CREATE_SUBSTORAGE;
      (void)flags;
      r[0] = StorageCreateChild(static_cast<StorageObject*>(parent->a), storage, name, &made[0]);
      r[1] = StorageCreateChild(static_cast<StorageObject*>(parent->b), storage, name, &made[1]);
    }
    if (r[0] != 0 || r[1] != 0) {
      for (void* m : made)
        if (m != nullptr) StorageClose(m);
      return -1;
    }
    auto o = std::make_unique<Object>();
    o->head.ops.close = &Close;
    o->head.ops.write = &Write;
    o->head.service = this;
    o->a = made[0];
    o->b = made[1];
    *out = o.get();
    objects_.insert(o.get());
    owned_.push_back(std::move(o));
    return 0;
  }
  int32_t SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) override {
    auto* o = static_cast<Object*>(handle);
    if (objects_.count(o) == 0) return -1;
    const int32_t ra = a_->SetInfo(o->a, type, value, data);
    const int32_t rb = b_->SetInfo(o->b, type, value, data);
    return ra != 0 ? ra : rb;
  }

 private:
  struct Object {
    StorageObject head;
    void* a;
    void* b;
  };
  static int32_t Close(HostStream* s) {
    auto* o = reinterpret_cast<Object*>(s);
    const int32_t ra = StorageClose(o->a), rb = StorageClose(o->b);
    return ra != 0 ? ra : rb;
  }
  static int32_t Write(HostStream* s, const void* data, uint32_t count, uint32_t* put) {
    auto* o = reinterpret_cast<Object*>(s);
    auto* a = static_cast<HostStream*>(o->a);
    auto* b = static_cast<HostStream*>(o->b);
    uint32_t pa = 0, pb = 0;
    const int32_t ra = a->write(a, data, count, &pa);
    const int32_t rb = b->write(b, data, count, &pb);
    if (put != nullptr) *put = std::min(pa, pb);
    return ra != 0 ? ra : rb;
  }
  RecordingStorageService* a_;
  GsfStorageService* b_;
  std::unordered_set<const void*> objects_;
  std::vector<std::unique_ptr<Object>> owned_;
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

// Cases per fixture (PST_EXTRACT_MUTATION_CASES for a big run; by default
// 120, fewer for stores above 400 KB, whose cases take longer) and items
// extracted per case (PST_EXTRACT_MUTATION_ITEMS; a case extracts a window
// of the listed items that moves on with the case number, so that over the
// cases every item is extracted).
int ExtractCases(size_t storeSize) {
  const int scaled = static_cast<int>(
      std::max<uint64_t>(40, 120 * uint64_t{400'000} / std::max<size_t>(storeSize, 1)));
  return EnvInt("PST_EXTRACT_MUTATION_CASES", std::min(120, scaled));
}
uint32_t ItemsPerCase() { return static_cast<uint32_t>(EnvInt("PST_EXTRACT_MUTATION_ITEMS", 6)); }

struct ExtractRun {
  int32_t openStatus = -1;
  uint32_t listed = 0;
  uint32_t extractions = 0;
  uint64_t maxReadCalls = 0;  // of one extraction
};

// Opens the bytes, lists them and extracts listed items `first`.. (`count`
// of them, wrapping) through `tee`; each extraction is checked as it ends.
// `keep` collects the files the filter reported written.
ExtractRun ListAndExtract(const harness::Api& api, const std::vector<uint8_t>& bytes,
                          uint16_t format, uint32_t first, uint32_t count,
                          std::vector<std::pair<uint64_t, uint32_t>>* reads,
                          const std::filesystem::path& dir, const std::string& what,
                          std::vector<std::string>* keep) {
  ExtractRun run;
  TracingStream t{{TracingStream::Close, TracingStream::Read, TracingStream::Write,
                   TracingStream::Seek, TracingStream::Tell, TracingStream::Info, HostCreateStream,
                   TracingStream::Seek64, TracingStream::Tell64},
                  &bytes,
                  0,
                  nullptr};
  RecordingStorageService recording;
  GsfStorageService gsf;
  TeeService tee(&recording, &gsf);
  xharness::Provider provider(&tee);
  harness::Counts counts;
  FilterHandle h = api.alloc();
  harness::Register(api, h, &counts);
  HostOpenRecord rec{};
  run.openStatus = api.open(&t.ops, format, 0, &rec, h);
  if (run.openStatus == StatusOk) {
    api.section(&t.ops, h);
    const uint32_t maxReads =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{bytes.size()} * 64 + 64, 1u << 24));
    for (uint32_t i = 0; i < maxReads && counts.endMarks == 0 && counts.aborts == 0; ++i)
      api.read(&t.ops, h);
    run.listed = static_cast<uint32_t>(counts.items);
    const uint32_t n = std::min(count, run.listed);
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t item = (first + k) % run.listed;
      RecordedFile* file = recording.NewFile();
      const std::string path =
          (dir / (std::to_string(keep->size()) + "-" + std::to_string(item) + ".msg")).string();
      TeeService::File host{file, gsf.BeginMessageFile(path)};
      ExtractRequest r{};
      r.hostObject = reinterpret_cast<uintptr_t>(&host);
      r.itemNumber = item;
      uint16_t word = 0;
      t.reads = reads;
      const uint64_t before = t.calls;
      const int32_t st = VwDoSpecial(&t.ops, &r, nullptr, nullptr, &word, 0, h);
      t.reads = nullptr;
      run.maxReadCalls = std::max(run.maxReadCalls, t.calls - before);
      ++run.extractions;
      const std::string where = what + " item " + std::to_string(item);
      EXPECT_TRUE(st == StatusOk || st == StatusExtractFailed || st == StatusItemNotFound)
          << where << ": status " << st;
      EXPECT_EQ(file->Problems(), std::vector<std::string>{}) << where;
      // Work linear in the size: a damaged store may make an extraction
      // read parts of the file many times, but within the writer's work
      // budget (an eighth of the size, and 65536, in units of a few block
      // and page reads each).  Sound stores stay far below this.
      EXPECT_LE(t.calls - before, uint64_t{bytes.size()} + 600'000) << where;
      std::string error;
      const bool kept = gsf.FinishMessageFile(host.target, st == StatusOk, &error);
      if (st == StatusOk) {
        EXPECT_TRUE(kept) << where << ": reported written, but " << error;
        if (kept) keep->push_back(path);
      } else {
        EXPECT_FALSE(std::filesystem::exists(path)) << where << ": a failed extraction left a file";
      }
    }
    api.close(&t.ops, h);
  }
  api.free(h);
  EXPECT_EQ(recording.strayCalls(), std::vector<std::string>{}) << what;
  return run;
}

// Every file opens in olefile; the names of those that do not.
std::vector<std::string> OlefileRejects(const std::vector<std::string>& files,
                                        const std::filesystem::path& dir) {
  std::vector<std::string> rejected;
  if (files.empty()) return rejected;
  const std::string list = (dir / "files.txt").string();
  {
    std::ofstream out(list);
    for (const std::string& f : files) out << f << "\n";
  }
  const std::string script =
      "import sys, olefile\n"
      "for p in open(sys.argv[1]).read().split('\\n'):\n"
      "    if not p: continue\n"
      "    try:\n"
      "        o = olefile.OleFileIO(p)\n"
      "        for e in o.listdir(streams=True, storages=False): o.openstream(e).read()\n"
      "        o.close()\n"
      "    except Exception as e:\n"
      "        print(p, repr(e))\n";
  const std::string scriptPath = (dir / "check.py").string();
  std::ofstream(scriptPath) << script;
  const std::string out = (dir / "rejects.txt").string();
  const std::string cmd = "/usr/bin/python3 " + scriptPath + " " + list + " > " + out + " 2>&1";
  if (std::system(cmd.c_str()) != 0) rejected.push_back("python3 olefile did not run");
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) rejected.push_back(line);
  return rejected;
}

bool HaveOlefile() {
  static const bool have = std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") == 0;
  return have;
}

void MutateAndExtract(const Fixture& f) {
  const harness::Api api = harness::InProcessApi();
  const uint16_t format = FormatOf(f.bytes);
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / ("extract-mutation-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> written;
  // The clean store: every extraction succeeds, and its reads are the
  // places the cases damage.
  std::vector<std::pair<uint64_t, uint32_t>> reads;
  const uint32_t perCase = ItemsPerCase();
  ExtractRun clean =
      ListAndExtract(api, f.bytes, format, 0, 64, &reads, dir, f.name + " clean", &written);
  if (clean.openStatus != StatusOk || reads.empty())
    GTEST_SKIP() << "the store does not open or has nothing to extract";
  std::seed_seq seq(f.name.begin(), f.name.end());
  std::mt19937_64 rng(seq);
  Watchdog dog(std::chrono::seconds(60));
  uint64_t maxRead = 0;
  for (auto& r : reads) maxRead = std::max(maxRead, r.first + r.second);
  uint64_t extractions = 0, worst = clean.maxReadCalls;
  const int cases = ExtractCases(f.bytes.size());
  for (int c = 0; c < cases; ++c) {
    std::vector<uint8_t> m = f.bytes;
    auto pick = [&]() -> uint64_t {
      auto& r = reads[rng() % reads.size()];
      return r.first + rng() % r.second;
    };
    const int kind = static_cast<int>(rng() % 8);
    std::string what;
    if (kind == 0) {
      const uint64_t at = rng() % (maxRead + 1);
      m.resize(std::min<uint64_t>(at, m.size()));
      what = "truncate at " + std::to_string(at);
    } else if (kind <= 3) {
      const int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        const uint64_t at = pick();
        if (at < m.size()) m[at] = static_cast<uint8_t>(rng());
      }
      what = "bytes";
    } else if (kind <= 6) {
      static const uint64_t kValues[] = {0,
                                         1,
                                         0xFF,
                                         0x7F,
                                         0xFFFF,
                                         0x8000,
                                         0xFFFFFFFF,
                                         0x80000000,
                                         0x1FFFFFFF,
                                         ~uint64_t{0},
                                         0x7FFFFFFFFFFFFFFF};
      const int widths[] = {1, 2, 4, 8};
      const int w = widths[rng() % 4];
      const uint64_t v = kValues[rng() % (sizeof kValues / sizeof kValues[0])];
      const uint64_t at = pick();
      for (int i = 0; i < w && at + i < m.size(); ++i)
        m[at + i] = static_cast<uint8_t>(v >> (8 * i));
      what = "field";
    } else {
      const uint64_t from = pick(), to = pick();
      for (int i = 0; i < 8 && from + i < m.size() && to + i < m.size(); ++i)
        m[to + i] = f.bytes[from + i];
      what = "copy";
    }
    const std::string name = f.name + " case " + std::to_string(c) + " (" + what + ")";
    dog.Start(name);
    const ExtractRun r = ListAndExtract(api, m, format, static_cast<uint32_t>(c) * perCase, perCase,
                                        nullptr, dir, name, &written);
    dog.Stop();
    extractions += r.extractions;
    worst = std::max(worst, r.maxReadCalls);
    if (::testing::Test::HasFailure()) break;  // one case's report is enough
  }
  if (HaveOlefile()) {
    for (const std::string& bad : OlefileRejects(written, dir))
      ADD_FAILURE() << "reported written, but olefile cannot read it: " << bad;
  }
  std::printf("%s: %d cases, %llu extractions, at most %llu reads in one (store of %zu bytes)\n",
              f.name.c_str(), cases, static_cast<unsigned long long>(extractions),
              static_cast<unsigned long long>(worst), f.bytes.size());
  std::filesystem::remove_all(dir);
}

class SampleExtractMutation : public ::testing::TestWithParam<std::string> {};

TEST_P(SampleExtractMutation, EndsAndReportsTruly) {
  REQUIRE_SAMPLES();
  for (const auto& f : SampleFixtures())
    if (f.name == GetParam()) return MutateAndExtract(f);
  GTEST_SKIP() << "sample not present";
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleExtractMutation, ::testing::ValuesIn(SampleParams()),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (auto& ch : s)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

// The rich built store (recipients, attachments, an attached message two
// levels deep, an OLE object, named and multi-valued properties) of each
// variant, its blocks encoded.
class BuiltExtractMutation : public ::testing::TestWithParam<std::string> {};

TEST_P(BuiltExtractMutation, EndsAndReportsTruly) {
#ifdef PST_HAVE_STOREBUILD
  using pstbuild::Variant;
  const std::pair<Variant, const char*> variants[] = {
      {Variant::kAnsi, "ansi"}, {Variant::kUnicode, "unicode"}, {Variant::kUnicode4k, "4k"}};
  for (const auto& [variant, vname] : variants) {
    if (GetParam() != std::string("rich-") + vname) continue;
    Fixture f{GetParam(), {}};
    std::string error;
    ASSERT_TRUE(pstbuild::BuildStore(seeds::RichStore(variant, pstbuild::Encoding::kPermute),
                                     &f.bytes, nullptr, &error))
        << error;
    return MutateAndExtract(f);
  }
#endif
  GTEST_SKIP() << "store builder not available";
}

INSTANTIATE_TEST_SUITE_P(Built, BuiltExtractMutation,
                         ::testing::Values("rich-ansi", "rich-unicode", "rich-4k"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (auto& ch : s)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

}  // namespace
