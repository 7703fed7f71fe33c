// Extraction under failures of its environment, in process: the process
// heap failing the Nth allocation (every N until the extraction no longer
// meets one), and the storage host failing a create or a write (recording
// service) or the disk filling up under a real file (compound-file
// service).  Whatever fails, every host object is closed, nothing leaks or
// is used after release (the ASan build runs these too), and a file is kept
// only when everything was written.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "extract_harness.h"
#include "storage/gsf_storage.h"
#include "seed_stores.h"
#include "test_support.h"

namespace {

using pstbuild::Variant;

uint16_t FormatFor(Variant v) {
  return v == Variant::kAnsi      ? PST_FORMAT_ANSI
         : v == Variant::kUnicode ? PST_FORMAT_UNICODE
                                  : PST_FORMAT_UNICODE4K;
}

// The rich store of one variant, opened in process.
class OpenStore {
 public:
  explicit OpenStore(Variant v) : api_(harness::InProcessApi()) {
    std::string error;
    if (!pstbuild::BuildStore(seeds::RichStore(v), &bytes_, &info_, &error)) {
      ADD_FAILURE() << error;
      return;
    }
    stream_ = OpenBufferStream(bytes_.data(), bytes_.size());
    h_ = api_.alloc();
    harness::Register(api_, h_, &counts_);
    HostOpenRecord rec{};
    opened_ = api_.open(stream_, FormatFor(v), 0, &rec, h_) == StatusOk;
    EXPECT_TRUE(opened_);
  }
  ~OpenStore() {
    if (opened_) api_.close(stream_, h_);
    if (h_ != nullptr) api_.free(h_);
    if (stream_ != nullptr) CloseHostStream(stream_);
  }
  int32_t Extract(uint32_t nid, uint64_t hostObject) {
    return xharness::ExtractByKey(stream_, h_, nid, hostObject);
  }
  const pstbuild::BuildInfo& info() const { return info_; }
  bool opened() const { return opened_; }

 private:
  harness::Api api_;
  std::vector<uint8_t> bytes_;
  pstbuild::BuildInfo info_;
  HostStream* stream_ = nullptr;
  FilterHandle h_ = nullptr;
  harness::Counts counts_;
  bool opened_ = false;
};

// The whole recorded file: tree, then every stream's bytes.
std::string Snapshot(const RecordedFile* f) {
  std::string s = f->Tree();
  for (const auto& o : f->objects)
    s += o->path + "=" + std::string(o->bytes.begin(), o->bytes.end()) + "\n";
  return s;
}

const std::pair<Variant, const char*> kVariants[] = {
    {Variant::kAnsi, "ANSI"}, {Variant::kUnicode, "Unicode"}, {Variant::kUnicode4k, "4 KiB"}};

TEST(ExtractFaults, EveryAllocationMayFail) {
  for (const auto& [variant, name] : kVariants) {
    SCOPED_TRACE(name);
    OpenStore store(variant);
    ASSERT_TRUE(store.opened());
    RecordingStorageService service;
    xharness::Provider provider(&service);
    const uint32_t nid = store.info().messages.at(0);  // every part the writer writes
    RecordedFile* clean = service.NewFile();
    ASSERT_EQ(store.Extract(nid, RecordingStorageService::HandleOf(clean)), StatusOk);
    const std::string expected = Snapshot(clean);

    uint64_t n = 1;
    for (;; ++n) {
      RecordedFile* f = service.NewFile();
      PlatformFailAllocation(n);
      const int32_t status = store.Extract(nid, RecordingStorageService::HandleOf(f));
      const uint64_t made = PlatformAllocationCount();
      PlatformFailAllocation(0);
      EXPECT_EQ(f->Problems(), std::vector<std::string>{}) << "allocation " << n << " failed";
      if (made < n) {
        // No allocation failed: the extraction ran whole, as the first did.
        EXPECT_EQ(status, StatusOk);
        EXPECT_EQ(Snapshot(f), expected);
        break;
      }
      // Something was left out of the file: that is a failure, not a success.
      EXPECT_EQ(status, StatusExtractFailed) << "allocation " << n << " failed";
      ASSERT_LT(n, 100000u) << "the extraction never ends without an allocation";
    }
    EXPECT_GT(n, 20u) << "the extraction makes fewer allocations than expected";
    // Nothing of a failed extraction lingers in the instance.
    RecordedFile* after = service.NewFile();
    EXPECT_EQ(store.Extract(nid, RecordingStorageService::HandleOf(after)), StatusOk);
    EXPECT_EQ(Snapshot(after), expected);
    EXPECT_EQ(service.strayCalls(), std::vector<std::string>{});
  }
}

TEST(ExtractFaults, EveryCreateAndWriteMayFail) {
  OpenStore store(Variant::kUnicode);
  ASSERT_TRUE(store.opened());
  RecordingStorageService service;
  xharness::Provider provider(&service);
  const uint32_t nid = store.info().messages.at(0);
  RecordedFile* clean = service.NewFile();
  ASSERT_EQ(store.Extract(nid, RecordingStorageService::HandleOf(clean)), StatusOk);
  ASSERT_TRUE(clean->Written());
  for (int kind = 0; kind < 2; ++kind) {
    const uint32_t all = kind == 0 ? clean->creates : clean->writes;
    for (uint32_t n = 1; n <= all; ++n) {
      RecordingFaults faults;
      (kind == 0 ? faults.failCreateNumber : faults.failWritesFrom) = n;
      RecordedFile* f = service.NewFile(faults);
      const int32_t status = store.Extract(nid, RecordingStorageService::HandleOf(f));
      SCOPED_TRACE(std::string(kind == 0 ? "create " : "write ") + std::to_string(n));
      EXPECT_TRUE(status == StatusOk || status == StatusExtractFailed) << status;
      EXPECT_FALSE(f->Written()) << "the host must see the fault and discard the file";
      EXPECT_EQ(f->Problems(), std::vector<std::string>{});
    }
  }
}

// The compound-file service on a disk that fills up: the file size limit
// of the process makes the write that crosses it fail (EFBIG), wherever
// libgsf makes it (a stream's write, a close, the directory at the end).
TEST(ExtractFaults, DiskFullLeavesNoFile) {
  OpenStore store(Variant::kUnicode);
  ASSERT_TRUE(store.opened());
  GsfStorageService gsf;
  xharness::Provider provider(&gsf);
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / ("extract-faults-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const uint32_t nid = store.info().messages.at(0);
  const std::string whole = (dir / "whole.msg").string();
  MessageFileTarget* target = gsf.BeginMessageFile(whole);
  std::string error;
  ASSERT_EQ(store.Extract(nid, GsfStorageService::HandleOf(target)), StatusOk);
  ASSERT_TRUE(gsf.FinishMessageFile(target, true, &error)) << error;
  const uintmax_t size = std::filesystem::file_size(whole);
  ASSERT_GT(size, 4096u);

  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (uintmax_t limit :
       {uintmax_t{0}, uintmax_t{1}, uintmax_t{512}, uintmax_t{4096}, size / 2, size - 1}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    const std::string path = (dir / "limited.msg").string();
    MessageFileTarget* t = gsf.BeginMessageFile(path);
    rlimit lower = saved;
    lower.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
    const int32_t status = store.Extract(nid, GsfStorageService::HandleOf(t));
    std::string why;
    const bool kept = gsf.FinishMessageFile(t, status == StatusOk, &why);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(status, StatusOk);  // the filter cannot see the disk
    EXPECT_FALSE(kept);
    EXPECT_FALSE(why.empty());
    // Neither the file nor a temporary one is left behind.
    size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename() != "whole.msg") ++left;
    EXPECT_EQ(left, 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
