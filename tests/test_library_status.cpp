// The library rooms say nothing themselves: opening a store, extract --all
// and convert return what happened as a status, and every line they have
// goes through the caller's report (the Python module gathers them; only
// the command line prints).  Each case runs with stderr captured, which
// must stay empty.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "access/store_open.h"
#include "base/status.h"
#include "export/convert_run.h"
#include "export/extract_all.h"
#include "storebuild.h"
#include "temp_folder.h"
#include "test_support.h"

namespace {

struct Gathered {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Report() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  bool Said(const std::string& part) const {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

std::string Write(const TempFolder& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.path + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string BuiltStore(const TempFolder& dir, const std::string& name,
                       std::optional<std::string> password = std::nullopt) {
  pstbuild::StoreDesc d;
  d.options.password = password;
  pstbuild::Message m;
  m.subject = "hello";
  pstbuild::Folder inbox;
  inbox.name = "Inbox";
  inbox.messages.push_back(m);
  d.folders.push_back(inbox);
  const std::string path = dir.path + "/" + name;
  std::string error;
  EXPECT_TRUE(pstbuild::BuildStoreFile(d, path, nullptr, &error)) << error;
  return path;
}

TEST(LibraryStatus, OpeningAStoreReportsThroughTheCallerOnly) {
  TempFolder dir;
  const std::string plain = BuiltStore(dir, "plain.pst");
  const std::string locked = BuiltStore(dir, "locked.pst", "s3cret");
  const std::string wrong = Write(dir, "wrong", "nope\n");
  const std::string notStore = Write(dir, "page.pst", "<html>not a store</html>");
  struct Case {
    const char* what;
    std::string store;
    std::optional<std::string> passwordFile;
    bool verbose;
    StatusCode code;
    const char* said;     // a part of a reported line; "" none reported
    const char* message;  // a part of the status's message
  } cases[] = {
      {"opens, --verbose lines reported", plain, std::nullopt, true, StatusCode::kOk, "library ",
       ""},
      {"missing file", dir.path + "/none.pst", std::nullopt, false, StatusCode::kNotAStore,
       "cannot read", ""},
      {"not a store", notStore, std::nullopt, false, StatusCode::kNotAStore, "not a PST/OST store",
       ""},
      {"no password given", locked, std::nullopt, false, StatusCode::kPasswordRefused,
       "protected by a password", ""},
      {"wrong password", locked, wrong, false, StatusCode::kPasswordRefused, "wrong password", ""},
      {"unreadable password file", locked, dir.path + "/missing", false, StatusCode::kUsage, "",
       "cannot read the password file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gathered g;
    StoreAccess access;
    access.store = c.store;
    access.passwordFile = c.passwordFile;
    access.verbose = c.verbose;
    access.promptOnTerminal = false;
    access.report = g.Report();
    OpenedStore opened;
    std::string usage;
    testing::internal::CaptureStderr();
    const Status status = OpenStoreForCommand(access, &opened, &usage);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(static_cast<int>(status.code), static_cast<int>(c.code));
    if (*c.said != 0)
      EXPECT_TRUE(g.Said(c.said)) << ::testing::PrintToString(g.lines);
    else
      EXPECT_TRUE(g.lines.empty()) << ::testing::PrintToString(g.lines);
    EXPECT_NE(status.message.find(c.message), std::string::npos) << status.message;
  }
}

TEST(LibraryStatus, ExtractAllLeavesAUsageErrorToItsCaller) {
  TempFolder dir;
  Gathered g;
  ExtractAllOptions o;
  o.access.store = BuiltStore(dir, "locked.pst", "s3cret");
  o.access.passwordFile = dir.path + "/missing";
  o.access.report = g.Report();
  o.output = dir.path + "/out";
  o.quiet = true;
  testing::internal::CaptureStderr();
  const Status status = RunExtractAll(o);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status, StatusCode::kUsage);
  EXPECT_NE(status.message.find("cannot read the password file"), std::string::npos)
      << status.message;
  EXPECT_TRUE(g.lines.empty()) << ::testing::PrintToString(g.lines);
}

TEST(LibraryStatus, ConvertReportsEachFileAndTheWorstStatus) {
  TempFolder dir;
  const std::string bad = Write(dir, "bad.msg", "not a compound file");
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    StatusCode code;
    std::vector<std::string> said;
  } cases[] = {
      {"not found", {dir.path + "/none.msg"}, StatusCode::kNotFound, {"none.msg: not found"}},
      {"unreadable wins over not found",
       {dir.path + "/none.msg", bad},
       StatusCode::kExtractFailed,
       {"none.msg: not found", "bad.msg: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gathered g;
    ConvertOptions o;
    o.inputs = c.inputs;
    o.output = dir.path + "/out/";
    o.report = g.Report();
    testing::internal::CaptureStderr();
    const Status status = RunConvert(o);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status, c.code);
    ASSERT_EQ(g.lines.size(), c.said.size()) << ::testing::PrintToString(g.lines);
    for (size_t i = 0; i < c.said.size(); ++i)
      EXPECT_NE(g.lines[i].find(c.said[i]), std::string::npos) << g.lines[i];
  }
}

}  // namespace
