// Inputs the fuzz targets once found faulty (a crash, a sanitizer report or
// a hang), each under tests/fixtures/fuzz/<target>/ with a name that says
// what it showed; every one must now run through its target cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

extern "C" int Run_fuzz_listing(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_restore(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_ndb(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_ltp(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_extract(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_extract_msgout(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_compound(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_rtf_decompress(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_rtf_body(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_mime(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_headers(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_convert(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_recurrence(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_time_zone(const uint8_t* data, size_t size);
extern "C" int Run_fuzz_recover(const uint8_t* data, size_t size);

namespace {

using Target = int (*)(const uint8_t*, size_t);

void RunAll(const char* target, Target run) {
  std::filesystem::path dir =
      std::filesystem::path(PST_SOURCE_DIR) / "tests/fixtures/fuzz" / target;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no findings kept for " << target;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    auto start = std::chrono::steady_clock::now();
    run(bytes.data(), bytes.size());
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0) << "a finding that hung runs long again";
  }
}

TEST(FuzzRegressions, Listing) { RunAll("fuzz_listing", Run_fuzz_listing); }
TEST(FuzzRegressions, RestoredPosition) { RunAll("fuzz_restore", Run_fuzz_restore); }
TEST(FuzzRegressions, NodeDatabase) { RunAll("fuzz_ndb", Run_fuzz_ndb); }
TEST(FuzzRegressions, TablesAndProperties) { RunAll("fuzz_ltp", Run_fuzz_ltp); }
TEST(FuzzRegressions, Extraction) { RunAll("fuzz_extract", Run_fuzz_extract); }
TEST(FuzzRegressions, MessageFileWriter) { RunAll("fuzz_extract_msgout", Run_fuzz_extract_msgout); }
TEST(FuzzRegressions, CompoundCopy) { RunAll("fuzz_compound", Run_fuzz_compound); }
TEST(FuzzRegressions, RtfDecompression) { RunAll("fuzz_rtf_decompress", Run_fuzz_rtf_decompress); }
TEST(FuzzRegressions, RtfBody) { RunAll("fuzz_rtf_body", Run_fuzz_rtf_body); }
TEST(FuzzRegressions, Mime) { RunAll("fuzz_mime", Run_fuzz_mime); }
TEST(FuzzRegressions, TransportHeaders) { RunAll("fuzz_headers", Run_fuzz_headers); }
TEST(FuzzRegressions, Convert) { RunAll("fuzz_convert", Run_fuzz_convert); }
TEST(FuzzRegressions, Recurrence) { RunAll("fuzz_recurrence", Run_fuzz_recurrence); }
TEST(FuzzRegressions, TimeZone) { RunAll("fuzz_time_zone", Run_fuzz_time_zone); }
TEST(FuzzRegressions, Recovery) { RunAll("fuzz_recover", Run_fuzz_recover); }

}  // namespace
