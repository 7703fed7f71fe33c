// Messages of every body kind, from Unicode and ANSI stores of the store
// builder, written with `pstfilter extract --all` and read by three readers
// that share no code with the filter (tests/oracles/reader_bodies.py):
// Apache POI (the .msg reader inside Apache Tika) must read every field
// without an error, and the body each reader shows, and the text of the RTF
// POI decompresses, must be the message's text.  Skipped where no JDK or no
// POI is installed (msgreader and msgconvert are then still asked).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storebuild.h"
#include "test_cli_run.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pstbuild::Folder;
using pstbuild::Message;
using pstbuild::Prop;
using pstbuild::StoreDesc;
using pstbuild::Variant;

// Line ends as LF and no trailing white space: RTF readers and MIME writers
// differ in both, never in the text.
std::string Normal(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out.push_back(s[i]);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r'))
    out.pop_back();
  return out;
}

std::string Text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

struct Kind {
  const char* subject;
  bool plain, html, rtf, emptySubmissionId;
};

const Kind kKinds[] = {
    {"no body", false, false, false, false},
    {"plain", true, false, false, false},
    {"plain and html", true, true, false, false},
    {"html only", false, true, false, false},
    {"rtf only", false, false, true, false},
    {"plain and rtf", true, false, true, false},
    {"plain, empty submission id", true, false, false, true},
};

const char kRtfText[] = "Rich text here";

TEST(MsgReaders, EveryBodyKindReadsWithoutErrorAndShowsItsText) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "run in the plain build";
#endif
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  for (Variant variant : {Variant::kUnicode, Variant::kAnsi}) {
    const bool wide = variant == Variant::kUnicode;
    SCOPED_TRACE(wide ? "Unicode store" : "ANSI store");
    // The text as UTF-8; an ANSI store holds its code points as bytes, read
    // back as Windows-1252.
    const std::string body = wide ? "Gr\xC3\xBC\xC3\x9F"
                                    "e {x} \\ y\r\n\xE6\x97\xA5\xE6\x9C\xAC\r\n\tlast"
                                  : "Gr\xC3\xBC\xC3\x9F"
                                    "e {x} \\ y\r\nsecond\r\n\tlast";
    StoreDesc d;
    d.options.variant = variant;
    Folder inbox;
    inbox.name = "Inbox";
    for (const Kind& k : kKinds) {
      Message m;
      m.subject = k.subject;
      if (k.plain) m.body = body;
      if (k.html) m.html = "<html><body><p>Gr&uuml;&szlig;e</p></body></html>";
      if (k.rtf) m.rtf = std::string("{\\rtf1\\ansi\\deff0 ") + kRtfText + "\\par }";
      if (k.emptySubmissionId) {
        Prop id = Prop::Binary(0x0047, {});
        id.keepEmpty = true;
        m.extra.push_back(id);
      }
      inbox.messages.push_back(m);
    }
    d.folders = {inbox};
    const std::string store = TempPath("readers.pst"), out = TempPath("readers");
    std::string error;
    ASSERT_TRUE(pstbuild::BuildStoreFile(d, store, nullptr, &error)) << error;
    CliResult x = RunCli({"extract", "--all", "--quiet", "--jobs", "1", "-o", out, store});
    ASSERT_EQ(x.code, 0) << x.err;
    std::map<std::string, std::string> fileOf;  // subject -> file
    std::istringstream manifest(ReadWholeFile(out + "/manifest.jsonl"));
    for (std::string line; std::getline(manifest, line);) {
      json j = json::parse(line);
      fileOf[j["subject"].get<std::string>()] = out + "/" + j["file"].get<std::string>();
    }
    std::vector<std::string> files;
    for (const Kind& k : kKinds) files.push_back(fileOf[k.subject]);
    std::vector<std::string> args = {std::string(PST_SOURCE_DIR) +
                                     "/tests/oracles/reader_bodies.py"};
    args.insert(args.end(), files.begin(), files.end());
    CliResult judged = RunProgram("/usr/bin/python3", args);
    ASSERT_EQ(judged.code, 0) << judged.err;

    std::map<std::string, json> views;
    std::istringstream lines(judged.out);
    for (std::string line; std::getline(lines, line);) {
      json j = json::parse(line);
      views[j["file"].get<std::string>()] = j;
    }
    bool poiRan = false;
    for (size_t i = 0; i < files.size(); ++i) {
      const Kind& k = kKinds[i];
      SCOPED_TRACE(k.subject);
      ASSERT_EQ(views.count(files[i]), 1u) << judged.out;
      const json& v = views[files[i]];
      const std::string want = k.plain ? Normal(body) : "";
      // What a reader that prefers the RTF to the plain text shows (Tika):
      // the store's RTF, else the RTF made of the plain body.
      const std::string wantRtf = k.rtf ? kRtfText : want;
      if (!v["poi"].is_null()) {
        poiRan = true;
        const json& p = v["poi"];
        for (const auto& e : p["errors"]) {
          // POI's own fault, reported for stores that hold an empty
          // PidTagMessageSubmissionId (copied as the store holds it):
          // MessageSubmissionChunk failing to parse it.  POI 4.0.1 reads
          // the empty value here; any other error is the file's.
          const std::string what = e.get<std::string>();
          EXPECT_TRUE(k.emptySubmissionId &&
                      what.find("MessageSubmissionChunk") != std::string::npos)
              << what;
        }
        ASSERT_TRUE(p["view"].is_object()) << p.dump();
        EXPECT_EQ(Text(p["view"]["subject"]), k.subject);
        EXPECT_EQ(Normal(Text(p["view"]["body"])), want);
        ASSERT_TRUE(p["view"]["rtf_text"].is_string()) << "every message has an RTF POI reads";
        EXPECT_EQ(Normal(Text(p["view"]["rtf_text"])), wantRtf);
      }
      if (!v["msgreader"].is_null()) {
        EXPECT_FALSE(v["msgreader"].contains("error")) << v["msgreader"].dump();
        EXPECT_EQ(Normal(Text(v["msgreader"]["body"])), want);
      }
      if (!v["msgconvert"].is_null() && !k.html) {
        EXPECT_FALSE(v["msgconvert"].contains("error")) << v["msgconvert"].dump();
        EXPECT_EQ(Normal(Text(v["msgconvert"]["text"])), want);
      }
    }
    if (!poiRan) {
      fs::remove_all(out);
      fs::remove(store);
      GTEST_SKIP() << "no JDK or no Apache POI (default-jdk-headless, libapache-poi-java)";
    }
    fs::remove_all(out);
    fs::remove(store);
  }
}

}  // namespace
