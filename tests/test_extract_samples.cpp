// Every real sample written out with `pstfilter extract --all` (the default,
// own compound-file writer) and judged by readers that share no code with
// the filter (tests/oracles/extract_judges.py): pypff against olefile
// property by property, msgcheck.py and msgcheck.js, msgconvert, Apache
// POI, and msgreader's and POI's view of each message; and written again with
// `--writer libgsf`, whose files must hold the same trees.  Skipped without the
// samples or the shared tools; not run in the sanitizer build (it adds
// nothing there but minutes).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_cli_run.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path ToolsDir() { return SamplesDir().parent_path() / "tools"; }

struct Judged {
  std::string store;
  int extractCode = -1;
  std::string extractErr;
  std::string judges;  // the judges' JSON line
  std::string judgesErr;
};

Judged ExtractAndJudge(const std::string& name, const fs::path& root, const fs::path& poiClasses) {
  Judged j;
  j.store = name;
  const fs::path dir = root / name;
  CliResult r =
      RunProgram(CliPath(), {"extract", "--all", "--quiet", "--jobs", "2", "--skip-password-check",
                             "-o", dir.string(), SamplePath(name)});
  j.extractCode = r.code;
  j.extractErr = r.err;
  if (r.code != 0) return j;
  const fs::path gsf = root / (name + ".libgsf");
  r = RunProgram(CliPath(), {"extract", "--all", "--quiet", "--jobs", "2", "--writer", "libgsf",
                             "--skip-password-check", "-o", gsf.string(), SamplePath(name)});
  j.extractCode = r.code;
  j.extractErr = "--writer libgsf: " + r.err;
  if (r.code != 0) return j;
  CliResult judged = RunProgram("/usr/bin/python3",
                                {std::string(PST_SOURCE_DIR) + "/tests/oracles/extract_judges.py",
                                 "--store", SamplePath(name), "--dir", dir.string(), "--tools",
                                 ToolsDir().string(), "--jobs", "2", "--same-as", gsf.string(),
                                 "--poi-classes", poiClasses.string()});
  j.judges = judged.out;
  j.judgesErr = "exit " + std::to_string(judged.code) + ": " +
                (judged.err.size() > 4000 ? judged.err.substr(judged.err.size() - 4000) : judged.err);
  return j;
}

TEST(ExtractSamples, EveryItemWrittenFaithfullyAndReadableByEveryReader) {
  REQUIRE_SAMPLES();
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "run in the plain build";
#endif
  if (!fs::exists(ToolsDir() / "msgfidelity" / "compare_extract.py"))
    GTEST_SKIP() << "no shared tools beside the samples";
  if (RunProgram("/usr/bin/python3", {"-c", "import pypff, olefile"}).code != 0)
    GTEST_SKIP() << "pypff or olefile missing";

  const fs::path root = fs::path(TempPath("samples"));
  fs::create_directories(root);
  std::vector<std::string> names;
  for (const std::string& n : AllSampleNames()) names.push_back(n);

  // POI's checker compiled once for all the judges.
  const fs::path poiClasses = root / "poi-classes";
  RunProgram("/usr/bin/python3", {std::string(PST_SOURCE_DIR) + "/tests/oracles/poi.py",
                                  "--compile", poiClasses.string()});
  // Every store at once: the time is that of the slowest.
  std::vector<std::future<Judged>> running;
  for (const std::string& name : names)
    running.push_back(std::async(std::launch::async, ExtractAndJudge, name, root, poiClasses));
  std::vector<Judged> results;
  for (auto& f : running) results.push_back(f.get());

  uint64_t source = 0, carried = 0;
  for (const Judged& j : results) {
    SCOPED_TRACE(j.store);
    // The damaged samples that are no store at all are refused as for list.
    if (j.store.rfind("bad-", 0) == 0 && j.extractCode == 3) continue;
    ASSERT_EQ(j.extractCode, 0) << j.extractErr;
    json d = json::parse(j.judges, nullptr, false);
    ASSERT_FALSE(d.is_discarded()) << j.judges << j.judgesErr;
    EXPECT_EQ(d["ok"], d["manifest_lines"]);
    EXPECT_EQ(d["same_as"], json::array()) << d["same_as"].dump();
    EXPECT_EQ(d["msgcheck_py"], json::array()) << d["msgcheck_py"].dump();
    if (!d["msgcheck_js"].is_null())
      EXPECT_EQ(d["msgcheck_js"], json::array()) << d["msgcheck_js"].dump();
    if (!d["msgconvert"].is_null())
      EXPECT_EQ(d["msgconvert"], json::array()) << d["msgconvert"].dump();
    if (!d["reader_view"].is_null())
      EXPECT_EQ(d["reader_view"], json::array()) << d["reader_view"].dump();
    // Apache POI (null without a JDK): no error the file causes, and the
    // store's subjects and counts.
    if (!d["poi"].is_null()) EXPECT_EQ(d["poi"], json::array()) << d["poi"].dump();
    if (!d["poi_view"].is_null()) EXPECT_EQ(d["poi_view"], json::array()) << d["poi_view"].dump();
    const json& t = d["fidelity"];
    // pypff cannot read a damaged sample the filter reads: the readers
    // above still judge its files.
    if (t.is_null() && j.store.rfind("bad-", 0) == 0) continue;
    ASSERT_TRUE(t.is_object()) << j.judges;
    EXPECT_EQ(t["not_extracted"], 0);
    if (!t["compared"].is_number() || t["compared"] == 0) continue;  // an empty store
    EXPECT_EQ(t["all"]["altered"], 0) << t["top_altered"].dump();
    EXPECT_EQ(t["all"]["missing"], 0) << t["top_missing"].dump();
    EXPECT_EQ(t["recipients_matched"], t["recipients_source"]);
    EXPECT_EQ(t["attachments_matched"], t["attachments_source"]);
    EXPECT_EQ(t["attachments_data_equal"], t["attachments_with_data"]);
    EXPECT_EQ(t["embedded_matched"], t["embedded_source"]);
    const json& all = t["all"];
    source += all["source"].get<uint64_t>() - all["unresolved"].get<uint64_t>() -
              all["internal"].get<uint64_t>() - all["empty_cell"].get<uint64_t>();
    carried += all["exact"].get<uint64_t>() + all["allowed"].get<uint64_t>();
  }
  ASSERT_GT(source, 0u);
  EXPECT_GE(static_cast<double>(carried) / static_cast<double>(source), 0.995);
  fs::remove_all(root);
}

}  // namespace
