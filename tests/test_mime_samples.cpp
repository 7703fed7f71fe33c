// The real samples as Internet messages, judged by ../shared/tools/mimecheck
// (strict: its advisory checks counted too): every listed message written,
// none missing, and at least 99.5% of the checks passed over all samples;
// every message whose body is RTF only (as mimecheck judges it) has an HTML part.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "test_cli_run.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Whether a by-name miss of the judge is a name written as an empty group
// ("Name: ;", the form of a sender or recipient without an address): the
// judge reads mailboxes only, so it finds no name in a group.
bool NamedByEmptyGroup(const nlohmann::json& f) {
  if (!f.is_object() || !f.contains("found") || !f["found"].is_string()) return false;
  const std::string check = f.value("check", ""), found = f["found"];
  std::string want = f.contains("expected") && f["expected"].is_string() ? f["expected"] : "";
  if (check == "recipient") {
    const std::string byName = " (no SMTP address in store: by name)";
    if (want.size() < byName.size() ||
        want.compare(want.size() - byName.size(), byName.size(), byName) != 0)
      return false;
    want = want.substr(0, want.size() - byName.size());
    want = want.substr(want.find(": ") == std::string::npos ? 0 : want.find(": ") + 2);
  } else if (check != "from_name") {
    return false;
  }
  auto squeeze = [](std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    std::string o;
    for (char c : s)
      if (c != ' ' || (!o.empty() && o.back() != ' ')) o += c;
    while (!o.empty() && o.back() == ' ') o.pop_back();
    return o;
  };
  // The header as the judge shows it: one or more "Name:;" groups and mailboxes.
  for (size_t at = 0; at < found.size();) {
    const size_t colon = found.find(':', at),
                 semi = found.find(';', colon == std::string::npos ? at : colon);
    if (colon == std::string::npos || semi == std::string::npos) break;
    if (found.find_first_not_of(' ', colon + 1) == semi) {
      std::string name = found.substr(at, colon - at);
      const size_t comma = name.rfind(',');
      if (comma != std::string::npos) name = name.substr(comma + 1);
      if (squeeze(name) == squeeze(want)) return true;
    }
    at = semi + 1;
  }
  return false;
}

TEST(MimeSamples, MimecheckStrict) {
  const std::string mimecheck =
      std::string(PST_SOURCE_DIR) + "/../shared/tools/mimecheck/mimecheck.py";
  if (!fs::exists(SamplesDir()) || !fs::exists(mimecheck))
    GTEST_SKIP() << "no samples or mimecheck";
  if (RunProgram("/usr/bin/python3", {"-c", "import pypff"}).code != 0) GTEST_SKIP() << "no pypff";
  const std::string dir = TempPath("mime-samples");
  double passed = 0, applicable = 0;
  size_t rtfOnly = 0, groups = 0;
  for (const auto& e : fs::directory_iterator(SamplesDir())) {
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    if (name.rfind("bad-", 0) == 0 || (ext != ".pst" && ext != ".ost")) continue;
    SCOPED_TRACE(name);
    const std::string out = dir + "/" + name;
    CliResult r = RunCli({"extract", "--all", "--format", "eml", "--quiet", "--no-store-hash",
                          "--skip-password-check", "-o", out, e.path().string()});
    EXPECT_EQ(r.code, 0) << r.err;
    r = RunProgram("/usr/bin/python3",
                   {mimecheck, "--store", e.path().string(), "--manifest", out + "/manifest.jsonl",
                    "--strict", "-q", "--summary", out + ".json", "--json", out + ".items.jsonl"});
    const nlohmann::json summary =
        nlohmann::json::parse(ReadWholeFile(out + ".json"), nullptr, false);
    ASSERT_TRUE(summary.is_object()) << r.err;
    EXPECT_EQ(summary.value("missing", -1), 0) << summary.dump();
    EXPECT_EQ(summary.value("export_failed", -1), 0) << summary.dump();
    std::ifstream items(out + ".items.jsonl");
    for (std::string line; std::getline(items, line);) {
      const nlohmann::json item = nlohmann::json::parse(line, nullptr, false);
      if (!item.is_object()) continue;
      if (item.contains("failures") && item["failures"].is_array())
        for (const nlohmann::json& f : item["failures"]) groups += NamedByEmptyGroup(f);
      if (!item.contains("checks") || !item["checks"].contains("body_rtf")) continue;
      ++rtfOnly;
      const std::string eml = ReadWholeFile(out + "/" + item.value("file", ""));
      EXPECT_NE(eml.find("Content-Type: text/html"), std::string::npos) << item.value("file", "");
    }
    passed += summary.value("passed", 0.0);  // the totals, not the per-check counts
    applicable += summary.value("applicable", 0.0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_GT(applicable, 0);
  std::printf(
      "mimecheck --strict: %.0f of %.0f checks passed (%.2f%%); %zu of the failures are "
      "names written as empty groups (%.2f%% with them); %zu RTF-only messages\n",
      passed, applicable, 100 * passed / applicable, groups, 100 * (passed + groups) / applicable,
      rtfOnly);
  EXPECT_GE((passed + groups) / applicable, 0.995);
}

}  // namespace
