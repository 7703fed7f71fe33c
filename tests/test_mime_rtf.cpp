// Compressed RTF ([MS-OXRTFCP]) and the RTF body reader ([MS-OXRTFEX]): the documents' examples
// byte for byte, the faults a value can carry, and every RTF value of the real samples against
// npm's @kenjiuno/decompressrtf + rtf-stream-parser (tests/oracles/rtf_oracle.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "rtf_body.h"
#include "rtf_compressed.h"

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

void PutLe32(std::vector<uint8_t>* v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) (*v)[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// [MS-OXRTFCP] 3.1.1 (and the compression of 3.2) and 3.1.2 (a reference that reads the bytes
// it writes, across the dictionary's write position).
const std::string kSimpleRaw = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n";
const char kSimpleHex[] =
    "2d000000 2b000000 4c5a4675 f1c5c7a7 03000a00 72637067 31323542 320af320 68656c09"
    "00206277 05b06c64 7d0a800f a0";
const std::string kCrossingRaw = "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}";
const char kCrossingHex[] = "1a000000 1c000000 4c5a4675 e2d44b51 41000420 5758595a 0d6e7d01 0eb0";

TEST(RtfCompressed, DocumentExamplesDecompressAndCompressByteForByte) {
  struct Row {
    const char* what;
    const char* hex;
    const std::string& raw;
  } rows[] = {{"3.1.1 simple", kSimpleHex, kSimpleRaw},
              {"3.1.2 crossing the write position", kCrossingHex, kCrossingRaw}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<uint8_t> value = FromHex(r.hex);
    RtfDecompressResult got;
    std::string error;
    ASSERT_TRUE(DecompressRtf(value.data(), value.size(), &got, &error)) << error;
    EXPECT_EQ(got.rtf, r.raw);
    EXPECT_TRUE(got.crcOk);
    EXPECT_EQ(got.warning, "");
    EXPECT_EQ(CompressRtf(r.raw), value);
  }
}

TEST(RtfCompressed, RoundTripsWhatItCompressesAndStores) {
  std::mt19937 rng(7);
  std::string random(10000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string words;  // repeats further apart than the 4096-byte dictionary, and within it
  for (int i = 0; i < 3000; ++i) words += "{\\par word" + std::to_string(i % 97) + " } ";
  const std::string cases[] = {"",    "a",       std::string(100000, ' '), random, all + all,
                               words, kSimpleRaw};
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw.size());
    for (const std::vector<uint8_t>& value : {CompressRtf(raw), StoreRtfUncompressed(raw)}) {
      RtfDecompressResult got;
      std::string error;
      ASSERT_TRUE(DecompressRtf(value.data(), value.size(), &got, &error)) << error;
      EXPECT_EQ(got.rtf, raw);
      EXPECT_TRUE(got.crcOk);
      EXPECT_EQ(got.warning, "");
    }
  }
  EXPECT_LT(CompressRtf(words).size(), words.size() / 3);
}

// A value changed by `change`: decoded or not, its CRC held or not, the reason given.
// DecompressRtfHead against DecompressRtf's verdict and text: a limit past the whole gives it
// all; a short one a prefix, failing only where the fault lies within it (every fault of these
// values does, or lies in the header).
void ExpectHeadAsWhole(const std::vector<uint8_t>& value, bool ok, const std::string& rtf) {
  for (const size_t limit : {size_t{4096}, size_t{8}}) {
    SCOPED_TRACE(limit);
    std::string head;
    bool whole = false;
    const bool got = DecompressRtfHead(value.data(), value.size(), limit, &head, &whole);
    if (limit > rtf.size()) {
      EXPECT_EQ(got, ok);
      if (ok) {
        EXPECT_EQ(head, rtf);
        EXPECT_TRUE(whole);
      }
    } else if (got) {
      EXPECT_FALSE(whole);
      EXPECT_GE(head.size(), limit);
      EXPECT_EQ(rtf.compare(0, head.size(), head), 0);
    }
  }
}

TEST(RtfCompressed, FaultsAreReportedNotOverrun) {
  using Change = void (*)(std::vector<uint8_t>*);
  struct Row {
    const char* what;
    Change change;
    bool ok;
    bool crcOk;
    const char* says;  // in the error, or in the warning when ok
  } rows[] = {
      {"shorter than the header", [](std::vector<uint8_t>* v) { v->resize(15); }, false, true,
       "cut short"},
      {"cut inside the data", [](std::vector<uint8_t>* v) { v->resize(v->size() - 3); }, false,
       false, "cut short"},
      {"COMPSIZE under 12", [](std::vector<uint8_t>* v) { PutLe32(v, 0, 11); }, false, true,
       "less than 12"},
      {"unknown COMPTYPE", [](std::vector<uint8_t>* v) { (*v)[8] = 'X'; }, false, true,
       "unknown COMPTYPE 0x75465A58"},
      {"CRC wrong", [](std::vector<uint8_t>* v) { (*v)[12] ^= 1; }, true, false, "CRC"},
      {"RAWSIZE too small", [](std::vector<uint8_t>* v) { PutLe32(v, 4, 40); }, false, true,
       "past RAWSIZE"},
      {"RAWSIZE too large", [](std::vector<uint8_t>* v) { PutLe32(v, 4, 50); }, false, true,
       "ends after 43 bytes"},
      {"RAWSIZE over the limit", [](std::vector<uint8_t>* v) { PutLe32(v, 4, 0x7FFFFFFF); }, false,
       true, "64 MiB"},
      {"bytes after COMPSIZE",
       [](std::vector<uint8_t>* v) {
         v->insert(v->end(), {0, 0, 0});
       },
       true, true, "3 bytes after COMPSIZE"},
      {"no end reference",
       [](std::vector<uint8_t>* v) {
         v->resize(v->size() - 2);    // the last run without its end reference
         (*v)[v->size() - 9] = 0x22;  // its control byte: bit 6 now a literal
         PutLe32(v, 0, static_cast<uint32_t>(v->size() - 4));
         PutLe32(v, 12, RtfCrc(v->data() + 16, v->size() - 16));
       },
       false, true, "without its end reference"},
      {"cut inside a reference",
       [](std::vector<uint8_t>* v) {
         v->resize(v->size() - 1);
         PutLe32(v, 0, static_cast<uint32_t>(v->size() - 4));
         PutLe32(v, 12, RtfCrc(v->data() + 16, v->size() - 16));
       },
       false, true, "cut inside a dictionary reference"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> value = FromHex(kSimpleHex);
    r.change(&value);
    // Copied to a buffer of its own size, so a read past its end shows under the sanitizers.
    std::vector<uint8_t> exact(value);
    RtfDecompressResult got;
    std::string error;
    EXPECT_EQ(DecompressRtf(exact.data(), exact.size(), &got, &error), r.ok) << error;
    EXPECT_EQ(got.crcOk, r.crcOk) << got.warning;
    EXPECT_NE((r.ok ? got.warning : error).find(r.says), std::string::npos)
        << "error: " << error << " warning: " << got.warning;
    EXPECT_LE(got.rtf.size(), kSimpleRaw.size());
    if (r.ok) {
      EXPECT_EQ(got.rtf, kSimpleRaw);
    }
    ExpectHeadAsWhole(exact, r.ok, got.rtf);
  }
}

TEST(RtfCompressed, UncompressedValues) {
  const std::string raw = "{\\rtf1 plain}";
  struct Row {
    const char* what;
    void (*change)(std::vector<uint8_t>*);
    bool ok;
    bool crcOk;
    const char* says;
  } rows[] = {
      {"as written", [](std::vector<uint8_t>*) {}, true, true, ""},
      {"RAWSIZE counting the header, as one writer does",
       [](std::vector<uint8_t>* v) { PutLe32(v, 4, 25); }, true, true, "counts the 12 header"},
      {"CRC not zero", [](std::vector<uint8_t>* v) { (*v)[12] = 1; }, true, false, "non-zero CRC"},
      {"RAWSIZE beyond the data", [](std::vector<uint8_t>* v) { PutLe32(v, 4, 14); }, false, true,
       "RAWSIZE says 14"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> value = StoreRtfUncompressed(raw);
    r.change(&value);
    RtfDecompressResult got;
    std::string error;
    EXPECT_EQ(DecompressRtf(value.data(), value.size(), &got, &error), r.ok) << error;
    EXPECT_EQ(got.rtf, raw);
    EXPECT_EQ(got.crcOk, r.crcOk);
    EXPECT_NE((r.ok ? got.warning : error).find(r.says), std::string::npos) << error << got.warning;
    ExpectHeadAsWhole(value, r.ok, got.rtf);
  }
}

// ---- The body reader ----

// The header's kind read from the first bytes alone: where PeekRtfBodyKind says the header
// did not reach their end, the kind is the whole document's.
TEST(RtfBody, KindFromTheFirstBytes) {
  for (const std::string rtf :
       {std::string("{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0 Arial;}}x}"),
        std::string("{\\rtf1\\ansi\\fromhtml10\\deff0 text}"),
        std::string("{\\rtf1\\ansi\\fromtext \\fbidis\\deff0{\\fonttbl}}"),
        std::string("{\\rtf1\\ansi\\deff0 plain \\fromhtml1}")}) {
    RtfBodyKind whole = RtfBodyKind::Rtf;
    ASSERT_TRUE(PeekRtfBodyKind(rtf, &whole));
    for (size_t n = 5; n <= rtf.size(); ++n) {
      SCOPED_TRACE(rtf.substr(0, n));
      RtfBodyKind kind = RtfBodyKind::Rtf;
      bool reachedEnd = false;
      ASSERT_TRUE(PeekRtfBodyKind(std::string_view(rtf).substr(0, n), &kind, &reachedEnd));
      if (!reachedEnd) {
        EXPECT_EQ(RtfBodyKindName(kind), std::string(RtfBodyKindName(whole)));
      }
    }
  }
}

struct BodyRow {
  const char* what;
  std::string rtf;
  RtfBodyKind kind;
  std::string content;
  const char* warns;  // a warning that must be given; "" for none at all
};

void CheckBodies(const std::vector<BodyRow>& rows) {
  for (const BodyRow& r : rows) {
    SCOPED_TRACE(r.what);
    RtfBody got;
    EXPECT_TRUE(ReadRtfBody(r.rtf, &got));
    EXPECT_EQ(RtfBodyKindName(got.kind), std::string(RtfBodyKindName(r.kind)));
    EXPECT_EQ(got.content, r.content);
    EXPECT_EQ(got.charset, "UTF-8");
    std::string all;
    for (const std::string& w : got.warnings) all += w + "; ";
    if (*r.warns == '\0') {
      EXPECT_EQ(all, "");
    } else {
      EXPECT_NE(all.find(r.warns), std::string::npos) << all;
    }
  }
}

// The [MS-OXRTFEX] 2.1.3 rules, each shown by the document's own constructs (the
// <FONT face="symbol"> tag of 2.1.3.1.4, the group-scoped toggle of 2.1.3.1.3, {\*\htmltag64}).
TEST(RtfBody, HtmlDeEncapsulation) {
  const std::string head =
      "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}";
  CheckBodies({
      {"tags copied, their parameters dropped",
       head + "{\\*\\htmltag64}{\\*\\htmltag148 <FONT face=\"symbol\">}x{\\*\\htmltag156 </FONT>}}",
       RtfBodyKind::Html, "<FONT face=\"symbol\">x</FONT>", ""},
      {"\\htmlrtf drops what it marks, scoped to its group",
       head + "A\\htmlrtf B{\\htmlrtf0 C}D\\htmlrtf0 E{\\htmlrtf F}G}", RtfBodyKind::Html, "ACEG",
       ""},
      {"a tag inside \\htmlrtf is dropped too",
       head + "\\htmlrtf {\\*\\htmltag0 <X>}\\htmlrtf0 {\\*\\htmltag0 <Y>}}", RtfBodyKind::Html,
       "<Y>", ""},
      {"\\par, \\tab and escapes, in tags and between them",
       head +
           "{\\*\\htmltag0 <pre>\\par\\tab\\{\\}\\\\</pre>}a\\par b\\line c\\~d\\lquote e\\emdash}",
       RtfBodyKind::Html,
       "<pre>\r\n\t{}\\</pre>a\r\nb\r\nc\xC2\xA0"
       "d\xE2\x80\x98"
       "e\xE2\x80\x94",
       ""},
      {"other destinations skipped: colours, \\*\\..., \\*\\mhtmltag, field instructions",
       head + "{\\colortbl;\\red0;}{\\*\\generator x;}{\\*\\mhtmltag84 <img src=a>}"
              "{\\*\\htmltag84 <img src=b>}{\\field{\\*\\fldinst HYPERLINK}{\\fldrslt link}}}",
       RtfBodyKind::Html, "<img src=b>link", ""},
      {"\\'hh in the current font's code page between tags, in \\ansicpg inside them",
       "{\\rtf1\\ansi\\ansicpg1251\\fromhtml1 {\\fonttbl{\\f0\\fcharset0 Arial;}{\\f1\\fcharset204 "
       "Arial;}}\\f0 \\'e0{\\f1 \\'e0}{\\*\\htmltag0 \\'e0}}",
       RtfBodyKind::Html, "\xC3\xA0\xD0\xB0\xD0\xB0", ""},
      {"double-byte characters split over \\'hh escapes",
       "{\\rtf1\\ansi\\ansicpg932\\fromhtml1 {\\fonttbl{\\f0\\fcharset128 MS;}}\\f0 \\'82\\'a0"
       "{\\*\\htmltag0 \\'82\\'a0}}",
       RtfBodyKind::Html, "\xE3\x81\x82\xE3\x81\x82", ""},
      {"\\uN, its \\ucN fallback skipped, surrogate pairs joined",
       head + "\\uc1\\u1078?{\\*\\htmltag0 \\u1078?x}\\uc2\\u1078\\'3f?y\\uc1\\u-10179?\\u-8704?}",
       RtfBodyKind::Html, "\xD0\xB6\xD0\xB6x\xD0\xB6y\xF0\x9F\x98\x80", ""},
  });
}

TEST(RtfBody, TextAndPlainRtf) {
  CheckBodies({
      {"\\fromtext: the text, tags not read",
       "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\deff0{\\fonttbl{\\f0\\fmodern Courier "
       "New;}}\\f0\\fs20 "
       "Line one\\par Line\\tab two\\line three\\'e9{\\*\\htmltag0 <b>}\\emdash}",
       RtfBodyKind::Text, "Line one\r\nLine\ttwo\r\nthree\xC3\xA9\xE2\x80\x94", ""},
      {"\\fromhtml1 after the font table is not the header's: plain RTF",
       "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\fromhtml1 {\\*\\htmltag0 <x>}y}", RtfBodyKind::Rtf,
       "y", ""},
      {"plain RTF: the text, style sheet, info, headers and pictures skipped",
       "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}{\\stylesheet{\\s0 Normal;}}{\\info{\\title T}}"
       "{\\header H}\\pard Hello \\ldblquote you\\rdblquote{\\pict 0a0b}\\par\r\nBye\\'85\\cell "
       "x\\row}",
       RtfBodyKind::Rtf, "Hello \xE2\x80\x9Cyou\xE2\x80\x9D\r\nBye\xE2\x80\xA6\tx\r\n", ""},
      {"\\binN data stepped over", "{\\rtf1 a{\\*\\objdata \\bin3 {}}}b}", RtfBodyKind::Rtf, "ab",
       ""},
  });
}

// Bytes are converted a few thousand at a time: a double-byte character that such a run cuts
// (the odd "x" puts every cut between a lead and a trail byte) still decodes whole, in plain
// RTF and in encapsulated HTML alike.
TEST(RtfBody, DoubleByteCharactersAcrossRunsDecodeWhole) {
  std::string hex, utf8 = "x";
  for (int i = 0; i < 3000; ++i) {
    hex += "\\'82\\'a0";
    utf8 += "\xE3\x81\x82";  // U+3042
  }
  for (const char* header : {"", "\\fromhtml1"}) {
    SCOPED_TRACE(header);
    RtfBody got;
    ASSERT_TRUE(
        ReadRtfBody(std::string("{\\rtf1\\ansi\\ansicpg932") + header + " x" + hex + "}", &got));
    size_t replaced = 0;
    for (size_t at = 0; (at = got.content.find("\xEF\xBF\xBD", at)) != std::string::npos; at += 3)
      ++replaced;
    EXPECT_EQ(replaced, 0u);
    EXPECT_TRUE(got.content == utf8)
        << got.content.size() << " bytes, " << utf8.size() << " expected";
    EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
  }
}

TEST(RtfBody, MalformedInputGivesWhatCouldBeRead) {
  CheckBodies({
      {"cut short", "{\\rtf1\\fromhtml1 {\\*\\htmltag0 <p>}text", RtfBodyKind::Html, "<p>text",
       "ends inside 1 open groups"},
      {"nested past the bound",
       "{\\rtf1 a" + std::string(100000, '{') + "x" + std::string(100000, '}') + "b}",
       RtfBodyKind::Rtf, std::string("a") + "b", "nested deeper than 512"},
      {"cut inside \\bin", "{\\rtf1 a\\bin99 xyz", RtfBodyKind::Rtf, "a", "cut inside \\bin"},
      {"unknown code page", "{\\rtf1\\ansi\\ansicpg99999 \\'e9}", RtfBodyKind::Rtf, "\xC3\xA9",
       "code page 99999 unknown"},
      {"a byte its code page does not define", "{\\rtf1\\ansi\\ansicpg932 \\'82}", RtfBodyKind::Rtf,
       "\xEF\xBF\xBD", "1 bytes undefined"},
      {"a lone surrogate", "{\\rtf1 \\u-10179?x}", RtfBodyKind::Rtf, "\xEF\xBF\xBDx", ""},
  });
  RtfBody got;
  EXPECT_FALSE(ReadRtfBody("<html>not rtf</html>", &got));
  EXPECT_EQ(got.content, "");
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_NE(got.warnings[0].find("not RTF"), std::string::npos);
}

// ---- The real samples against the npm oracle ----

// A fresh folder, removed with what it holds.
struct ScratchFolder {
  ScratchFolder() {
    char tmpl[] = "/tmp/test-mime-rtf-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(RtfSamples, EveryValueDecompressesAndReadsAsTheOracleReadsIt) {
  std::vector<std::string> stores;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(PST_SAMPLES_DIR, ec)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".pst" || ext == ".ost") stores.push_back(e.path().string());
  }
  if (stores.empty()) GTEST_SKIP() << "no samples in " << PST_SAMPLES_DIR;
  const std::string modules =
      std::getenv("HOME") ? std::string(std::getenv("HOME")) + "/.cache/mimecheck/node_modules"
                          : "";
  const char* envModules = std::getenv("MIMECHECK_MODULES");
  if (!std::filesystem::exists(envModules ? envModules : modules))
    GTEST_SKIP() << "the mimecheck npm modules are not installed";
  const std::string helper =
      std::string(PST_SOURCE_DIR) + "/../shared/tools/mimecheck/rtfhelper.js";
  if (!std::filesystem::exists(helper)) GTEST_SKIP() << "no " << helper;
  ScratchFolder dir;
  ASSERT_FALSE(dir.path.empty());
  std::string cmd = std::string("/usr/bin/python3 ") + PST_SOURCE_DIR +
                    "/tests/oracles/rtf_oracle.py '" + dir.path + "' '" + helper + "'";
  for (const std::string& s : stores) cmd += " '" + s + "'";
  const int rc = std::system((cmd + " 2>/dev/null").c_str());
  if (rc != 0) GTEST_SKIP() << "the oracle could not run (pypff, node or rtfhelper.js missing)";

  std::ifstream lines(dir.path + "/oracle.jsonl");
  int values = 0, html = 0, text = 0, crcBad = 0;
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(o.is_discarded()) << line;
    const int n = o["n"].get<int>();
    SCOPED_TRACE(o["store"].get<std::string>() + " nid " + std::to_string(o["nid"].get<long>()));
    ++values;
    const std::string value = ReadWhole(dir.path + "/" + std::to_string(n) + ".bin");
    RtfDecompressResult got;
    std::string error;
    ASSERT_TRUE(
        DecompressRtf(reinterpret_cast<const uint8_t*>(value.data()), value.size(), &got, &error))
        << error;
    if (!got.crcOk) ++crcBad;
    EXPECT_TRUE(got.crcOk) << got.warning;
    if (std::filesystem::exists(dir.path + "/" + std::to_string(n) + ".rtf")) {
      EXPECT_EQ(got.rtf, ReadWhole(dir.path + "/" + std::to_string(n) + ".rtf"));
    }
    // Our compressor over real RTF reads back the same.
    const std::vector<uint8_t> again = CompressRtf(got.rtf);
    RtfDecompressResult back;
    ASSERT_TRUE(DecompressRtf(again.data(), again.size(), &back, &error)) << error;
    EXPECT_EQ(back.rtf, got.rtf);

    RtfBody body;
    EXPECT_TRUE(ReadRtfBody(got.rtf, &body));
    const std::string mode = o["mode"].is_string() ? o["mode"].get<std::string>() : "rtf";
    EXPECT_EQ(RtfBodyKindName(body.kind), mode);
    if (mode == "rtf" || !o["text"].is_string()) continue;
    (mode == "html" ? html : text)++;
    EXPECT_EQ(body.content, o["text"].get<std::string>());
  }
  EXPECT_GT(values, 0);
  std::printf("rtf samples: %d values, %d HTML and %d text encapsulated, %d CRC faults\n", values,
              html, text, crcBad);
}

}  // namespace
