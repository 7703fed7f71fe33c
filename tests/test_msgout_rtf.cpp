// The RTF a message without one is given (src/msgout/rtf_body.cpp): the text
// encapsulated and compressed exactly as the first, plain version of the
// writer did (kept below as the reference), and read back whole by the
// host's decompressor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "msgout/msgout_internal.h"
#include "platform/crc32.h"
#include "platform/heap.h"
#include "rtf_compressed.h"
#include "temp_folder.h"
#include "test_cli_run.h"

namespace {

// The reference: the text as RTF and the compressor as first written, one
// byte and one candidate at a time.
const char kPrefix[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New "
    "RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr uint32_t kPrefixSize = sizeof kPrefix - 1;

std::string ReferenceTextRtf(const std::string& bytes, bool wide, uint32_t codepage) {
  char head[320];
  std::snprintf(head, sizeof head,
                "{\\rtf1\\ansi\\ansicpg%u\\fromtext \\fbidis \\deff0{\\fonttbl\r\n"
                "{\\f0\\fswiss Arial;}\r\n{\\f1\\fmodern Courier New;}\r\n"
                "{\\f2\\fnil\\fcharset2 Symbol;}\r\n{\\f3\\fmodern\\fcharset0 Courier New;}}\r\n"
                "{\\colortbl\\red0\\green0\\blue0;\\red0\\green0\\blue255;}\r\n"
                "\\uc1\\pard\\plain\\deftab360 \\f0\\fs20 ",
                codepage);
  std::string out = head;
  const auto* text = reinterpret_cast<const uint8_t*>(bytes.data());
  uint32_t length = static_cast<uint32_t>(bytes.size());
  const uint32_t unit = wide ? 2 : 1;
  while (length >= unit && text[length - 1] == 0 && text[length - unit] == 0) length -= unit;
  const uint32_t count = length / unit;
  auto at = [&](uint32_t i) -> uint32_t {
    if (i >= count) return 0;
    return wide ? uint32_t{text[2 * i]} | uint32_t{text[2 * i + 1]} << 8 : text[i];
  };
  auto escaped = [&](uint8_t c) {
    char e[8];
    std::snprintf(e, sizeof e, "\\'%02x", c);
    out += e;
  };
  auto lead = [&](uint8_t c) {
    if (codepage == 932) return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    if (codepage == 936 || codepage == 949 || codepage == 950) return c >= 0x81 && c <= 0xFE;
    return false;
  };
  bool skip = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t c = at(i);
    if (skip) {
      skip = false;
      continue;
    }
    if (c == '\r' || c == '\n') {
      out += "\\par\r\n";
      skip = c == '\r' && at(i + 1) == '\n';
    } else if (c == '\t') {
      out += "\\tab ";
    } else if (c == '\\' || c == '{' || c == '}') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && wide) {
      out += "\\u" + std::to_string(static_cast<int16_t>(c)) + "?";
    } else if (c >= 0x80) {
      escaped(static_cast<uint8_t>(c));
      if (lead(static_cast<uint8_t>(c)) && i + 1 < count) {
        escaped(static_cast<uint8_t>(at(i + 1)));
        skip = true;
      }
    }
  }
  return out + "}";
}

std::string ReferenceCompress(const std::string& rtf) {
  const std::string all = std::string(kPrefix) + rtf;
  const auto total = static_cast<uint32_t>(all.size());
  auto byte = [&](uint32_t p) { return static_cast<uint8_t>(all[p]); };
  constexpr uint32_t kNone = ~uint32_t{0};
  std::vector<uint32_t> head(4096, kNone), chain(4096);
  auto hash = [&](uint32_t p) {
    return (byte(p) * 33u * 33u + byte(p + 1) * 33u + byte(p + 2)) & 4095u;
  };
  auto insert = [&](uint32_t p) {
    if (p + 3 > total) return;
    chain[p % 4096] = head[hash(p)];
    head[hash(p)] = p;
  };
  for (uint32_t p = 0; p + 3 <= kPrefixSize; ++p) insert(p);
  std::string out(16, '\0');
  size_t control = 0;
  uint32_t tokens = 0;
  auto token = [&](bool ref) {
    if (tokens == 0) {
      control = out.size();
      out += '\0';
    }
    if (ref) out[control] = static_cast<char>(out[control] | 1 << tokens);
    tokens = (tokens + 1) % 8;
  };
  auto reference = [&](uint32_t offset, uint32_t len) {
    token(true);
    const uint32_t word = (offset % 4096) << 4 | (len - 2);
    out += static_cast<char>(word >> 8);
    out += static_cast<char>(word & 255);
  };
  uint32_t cur = kPrefixSize;
  while (cur < total) {
    uint32_t best = 0, bestAt = 0;
    if (cur + 3 <= total) {
      uint32_t cand = head[hash(cur)];
      for (uint32_t step = 0; cand != kNone && step < 16; ++step) {
        if (cand >= cur || cur - cand >= 4096) break;
        uint32_t n = 0;
        const uint32_t limit = std::min({17u, total - cur, cur - cand});
        while (n < limit && all[cand + n] == all[cur + n]) ++n;
        if (n > best) {
          best = n;
          bestAt = cand;
          if (n == 17) break;
        }
        const uint32_t next = chain[cand % 4096];
        if (next == kNone || next >= cand) break;
        cand = next;
      }
    }
    if (best >= 2) {
      reference(bestAt, best);
      for (uint32_t k = 0; k < best; k += 2) insert(cur + k);
      cur += best;
    } else {
      token(false);
      out += all[cur];
      insert(cur);
      ++cur;
    }
  }
  reference(cur, 2);
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> 8 * i);
  };
  le32(0, static_cast<uint32_t>(out.size() - 4));
  le32(4, static_cast<uint32_t>(rtf.size()));
  le32(8, 0x75465A4C);
  le32(12, StoreCrc32(reinterpret_cast<const uint8_t*>(out.data()) + 16,
                      static_cast<uint32_t>(out.size() - 16)));
  return out;
}

std::string Taken(BlockBuffer* b) {
  std::string s(reinterpret_cast<const char*>(b->data), b->length);
  PlatformFree(b->data);
  *b = BlockBuffer{};
  return s;
}

std::string TextRtf(const std::string& text, bool wide, uint32_t codepage) {
  BlockBuffer b{};
  if (!msgout::MakeTextRtf(reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()), wide, codepage, &b)) {
    ADD_FAILURE() << "MakeTextRtf failed";
    return {};
  }
  return Taken(&b);
}

std::string Compressed(const std::string& rtf) {
  BlockBuffer b{};
  if (!msgout::CompressRtf(reinterpret_cast<const uint8_t*>(rtf.data()),
                           static_cast<uint32_t>(rtf.size()), &b)) {
    ADD_FAILURE() << "CompressRtf failed";
    return {};
  }
  return Taken(&b);
}

// The compressor's bytes against the reference's, and the RTF read back.
void ExpectCompressedAsReference(const std::string& rtf) {
  const std::string got = Compressed(rtf);
  ASSERT_EQ(got, ReferenceCompress(rtf)) << rtf.size() << " bytes";
  RtfDecompressResult back;
  std::string error;
  ASSERT_TRUE(
      DecompressRtf(reinterpret_cast<const uint8_t*>(got.data()), got.size(), &back, &error))
      << error;
  EXPECT_TRUE(back.crcOk) << back.warning;
  EXPECT_EQ(back.rtf, rtf);
}

std::string Utf16(const std::u16string& s) {
  std::string b;
  for (char16_t c : s) {
    b += static_cast<char>(c & 0xFF);
    b += static_cast<char>(c >> 8);
  }
  return b;
}

// 8-bit text as UTF-16LE, unit for byte.
std::string Widened(const std::string& s) {
  std::string b;
  for (char c : s) b += std::string{c, '\0'};
  return b;
}

// Words from a small vocabulary, as message bodies are: long matches.
std::string Words(size_t bytes, uint32_t seed) {
  static const char* kWords[] = {"meeting", "project", "report", "notes",      "question", "draft",
                                 "budget",  "release", "{team}", "status\r\n", "plan\\",   "lunch"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < bytes) s += std::string(kWords[rng() % 12]) + " ";
  s.resize(bytes);
  return s;
}

std::string Repeated(const std::string& s, int times) {
  std::string r;
  for (int i = 0; i < times; ++i) r += s;
  return r;
}

std::string Random(size_t bytes, uint32_t alphabet, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(bytes, '\0');
  for (char& c : s) c = static_cast<char>(rng() % alphabet + (alphabet <= 26 ? 'a' : 0));
  return s;
}

TEST(RtfPlaceholder, TextAsRtfAsTheReference) {
  struct Case {
    const char* what;
    std::string text;
    bool wide;
    uint32_t codepage;
  };
  const std::vector<Case> cases = {
      {"empty", "", false, 1252},
      {"only terminators", std::string(4, '\0'), true, 1252},
      {"controls, escapes, CR LF, lone CR and LF, tab, DEL, terminator",
       std::string("a\\b{c}\r\nd\re\nf\tg\x01h\x7f\r\r\n\n") + '\0', false, 1252},
      {"CR at the very end", "end\r", false, 1252},
      {"wide: escapes and units below and above 0x8000",
       Utf16(u"x\\{}\r\n\t\u00e9\u7f8e\u8000\uffff\uac00 \u0080\u7fff") + std::string(2, '\0'),
       true, 1252},
      {"wide, odd length", Utf16(u"ab\u00e9") + "z", true, 1252},
      {"8-bit Latin", "caf\xe9 na\xefve \x80\xff", false, 1252},
      {"932: lead bytes with escaped trail bytes, one at the end",
       "\x83\x5c\x81\x7b\x88\x7d \x82\xa0\x9f", false, 932},
      {"936 and 950 lead ranges", "\x81\x40\xfe\xfe\x80", false, 936},
      {"950: a lead byte before CR LF", "\xa4\r\n!", false, 950},
      {"words", Words(5000, 1), false, 1252},
      {"wide words", Widened(Words(3000, 2)), true, 1252},
      {"every byte value", Random(20000, 256, 3), false, 932},
      {"every unit value", Random(40000, 256, 4), true, 1252},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rtf = TextRtf(c.text, c.wide, c.codepage);
    EXPECT_EQ(rtf, ReferenceTextRtf(c.text, c.wide, c.codepage));
    ExpectCompressedAsReference(rtf);
  }
}

TEST(RtfPlaceholder, CompressesAsTheReferenceAndReadsBack) {
  struct Case {
    const char* what;
    std::string rtf;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "a"},
      {"two bytes", "ab"},
      {"three equal bytes", "aaa"},
      {"the dictionary's prefix itself", kPrefix},
      {"the prefix twice, cut", (std::string(kPrefix) + kPrefix).substr(3, 350)},
      {"one byte repeated", std::string(100000, 'x')},
      {"two bytes repeated", Repeated("ab", 25001)},
      {"periods of 17 and 18", Repeated(Words(17, 6), 3) + Repeated(Words(18, 7), 3)},
      {"random bytes", Random(100000, 256, 8)},
      {"random over two letters", Random(30000, 2, 9)},
      {"random over four letters", Random(30000, 4, 10)},
      {"words, 4 MiB", Words(4u << 20, 11)},
      {"random, 4 MiB", Random(4u << 20, 256, 12)},
  };
  // Around the dictionary's size, counted with and without the prefix.
  for (const uint32_t edge : {4096u - kPrefixSize, 4096u, 8192u - kPrefixSize, 8192u})
    for (const int d : {-18, -17, -2, -1, 0, 1, 2, 17})
      cases.push_back({"around the dictionary's size", Words(edge + d, edge + d)});
  // Three bytes met again only after a long run of one byte: what the
  // compressor remembers of them from 64 KiB earlier is out of the window.
  for (uint32_t run = 65536 - 400; run < 65536 + 400; run += 37)
    cases.push_back(
        {"a match remembered from 64 KiB before", "xxQ" + std::string(run, 'x') + "ZxxQ xxQ"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectCompressedAsReference(c.rtf);
  }
}

TEST(RtfPlaceholder, RandomTextsAsTheReference) {
  // Small alphabets give long chains, hash collisions and matches cut by
  // every limit; many lengths end a match at every place.
  std::mt19937 rng(13);
  for (int i = 0; i < 300; ++i) {
    const uint32_t alphabet = std::vector<uint32_t>{2, 3, 5, 16, 64, 256}[i % 6];
    const size_t bytes = rng() % 12000;
    std::string rtf = Random(bytes, alphabet, rng());
    // Stretches copied from earlier on, at distances near the window's end.
    for (size_t at = 4000; at + 40 < rtf.size(); at += 997)
      rtf.replace(at, 30, rtf.substr(at - (4060 + rng() % 80) % at, 30));
    SCOPED_TRACE("alphabet " + std::to_string(alphabet) + ", " + std::to_string(bytes) + " bytes");
    ExpectCompressedAsReference(rtf);
    if (HasFatalFailure()) return;
  }
}

TEST(RtfPlaceholder, SampleBodiesAsTheReference) {
  const std::filesystem::path samples = PST_SAMPLES_DIR;
  std::vector<std::string> args = {std::string(PST_SOURCE_DIR) + "/tests/oracles/plain_bodies.py"};
  TempFolder dir;
  args.push_back(dir.path);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(samples, ec)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".pst" || ext == ".ost") args.push_back(e.path().string());
  }
  if (args.size() == 2) GTEST_SKIP() << "no samples in " << samples;
  const CliResult r = RunProgram("/usr/bin/python3", args);
  if (r.code == 2) GTEST_SKIP() << "no pypff";
  ASSERT_EQ(r.code, 0) << r.err;
  int bodies = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream f(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    const bool wide = e.path().extension() == ".w";
    for (const uint32_t codepage :
         wide ? std::vector<uint32_t>{1252} : std::vector<uint32_t>{1252, 932}) {
      const std::string rtf = TextRtf(text, wide, codepage);
      ASSERT_EQ(rtf, ReferenceTextRtf(text, wide, codepage));
      ExpectCompressedAsReference(rtf);
    }
    ++bodies;
  }
  EXPECT_GT(bodies, 100);
}

}  // namespace
