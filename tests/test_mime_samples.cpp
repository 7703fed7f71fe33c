// The real samples as Internet messages, judged by ../shared/tools/mimecheck
// (strict: its advisory checks counted too): every listed message written,
// none missing, and at least 99.5% of the checks passed over all samples.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test_cli_run.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The number after "key": in a JSON text; -1 when absent.
double JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atof(json.c_str() + at + key.size() + 3);
}

TEST(MimeSamples, MimecheckStrict) {
  const std::string mimecheck = std::string(PST_SOURCE_DIR) + "/../shared/tools/mimecheck/mimecheck.py";
  if (!fs::exists(SamplesDir()) || !fs::exists(mimecheck)) GTEST_SKIP() << "no samples or mimecheck";
  if (RunProgram("/usr/bin/python3", {"-c", "import pypff"}).code != 0) GTEST_SKIP() << "no pypff";
  const std::string dir = TempPath("mime-samples");
  double passed = 0, applicable = 0;
  for (const auto& e : fs::directory_iterator(SamplesDir())) {
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    if (name.rfind("bad-", 0) == 0 || (ext != ".pst" && ext != ".ost")) continue;
    SCOPED_TRACE(name);
    const std::string out = dir + "/" + name;
    CliResult r = RunCli({"extract", "--all", "--format", "eml", "--quiet", "--no-store-hash",
                          "--skip-password-check", "-o", out, e.path().string()});
    EXPECT_EQ(r.code, 0) << r.err;
    r = RunProgram("/usr/bin/python3", {mimecheck, "--store", e.path().string(), "--manifest",
                                        out + "/manifest.jsonl", "--strict", "-q", "--summary",
                                        out + ".json"});
    const std::string summary = ReadWholeFile(out + ".json");
    ASSERT_FALSE(summary.empty()) << r.err;
    EXPECT_EQ(JsonNumber(summary, "missing"), 0) << summary;
    EXPECT_EQ(JsonNumber(summary, "export_failed"), 0) << summary;
    passed += std::max(0.0, JsonNumber(summary, "passed"));
    applicable += std::max(0.0, JsonNumber(summary, "applicable"));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_GT(applicable, 0);
  std::printf("mimecheck --strict: %.0f of %.0f checks passed (%.2f%%)\n", passed, applicable,
              100 * passed / applicable);
  EXPECT_GE(passed / applicable, 0.995);
}

}  // namespace
