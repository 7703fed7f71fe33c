// The host side of `pstfilter list`: the writers over a hand-made item, the
// text decoding of both emission modes, times, the kestut provider's
// answers, and the tool's option handling and exit codes.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kestut.h"
#include "field_values.h"
#include "text/output_format.h"
#include "session/session.h"
#include "test_cli_run.h"
#include "test_support.h"
#include "base/utf.h"

namespace {

constexpr double kMay2009 = 128865397170000000.0;  // 2009-05-11T18:21:57Z
const std::u16string kEntryId = u"00000000000102030405060708090A0B0C0D0E0F24002000";

// A note as the sink models it: sender in field 2, To in field 3.
ListedItem Note() {
  ListedItem it;
  it.nameParts = {u"Personal Folders", u"Inbox", u"Hello, \"world\".msg"};
  it.fields[1] = Text(u"Ann \u00C9ve");
  it.fields[2] = Text(u"Bob; Carol");
  it.fields[3] = Text(u"Dan, \"D\"");
  it.fields[4] = Text(u"Line1\nLine2 \xD800 end");  // a lone surrogate
  it.fields[5] = Number(1234);
  it.fields[6] = Time(kMay2009);
  it.fields[8] = Time(kMay2009 + 1230000);  // + 123 ms
  it.fields[9] = Number(2);
  it.fields[10] = Number(0);
  it.fields[11] = Number(0);
  it.fields[12] = Number(1);
  it.fields[16] = Text(kEntryId);
  it.fields[17] = Number(11);
  it.fields[18] = Number(0x30000);
  it.fields[19] = Key(0x200024);
  return it;
}

// A contact: sender in field 16, To in field 14, its name in field 15.
ListedItem Contact() {
  ListedItem it;
  it.nameParts = {u"Store", u"Contacts", u"\u65E5\u672C\u8A9E.msg"};
  it.fields[13] = Text(u"to@example.com");
  it.fields[14] = Text(u"\u65E5\u672C\u8A9E");
  it.fields[15] = Text(u"me");
  it.fields[17] = Number(5);
  it.fields[18] = Number(0x40000);
  it.fields[19] = Key(0x200044);
  return it;
}

std::string Write(OutputFormat format, const std::vector<ListingRow>& rows) {
  auto w = MakeListingWriter(format);
  std::string out;
  w->Begin(&out);
  for (const auto& r : rows) w->Row(r, &out);
  w->End(rows.size(), &out);
  return out;
}

std::vector<ListingRow> TwoRows() {
  TextDecoder d;
  EXPECT_TRUE(d.Init(PST_CHARSET_UNICODE, nullptr));
  return {RowFromItem(Note(), &d, 0), RowFromItem(Contact(), &d, std::nullopt)};
}

TEST(ListingRow, FieldsByKind) {
  auto rows = TwoRows();
  const ListingRow& note = rows[0];
  EXPECT_EQ(note.path, (std::vector<std::string>{"Personal Folders", "Inbox"}));
  EXPECT_EQ(note.name, "Hello, \"world\".msg");
  EXPECT_EQ(note.sender, "Ann \xC3\x89ve");
  EXPECT_EQ(note.to, "Bob; Carol");
  EXPECT_EQ(note.subject, "Line1\nLine2 \xEF\xBF\xBD end");
  EXPECT_EQ(note.key, 0x200024u);
  EXPECT_FALSE(note.submitted.has_value());
  const ListingRow& contact = rows[1];
  EXPECT_EQ(contact.sender, "me");
  EXPECT_EQ(contact.to, "to@example.com");
  EXPECT_EQ(contact.contactName, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
  EXPECT_EQ(contact.path, (std::vector<std::string>{"Store", "Contacts"}));
}

TEST(Writers, JsonLines) {
  std::string out = Write(OutputFormat::Jsonl, TwoRows());
  std::string first = out.substr(0, out.find('\n') + 1);
  EXPECT_EQ(first,
            "{\"item\":0,\"key\":2097188,\"path\":[\"Personal Folders\",\"Inbox\"],"
            "\"name\":\"Hello, \\\"world\\\".msg\",\"sender\":\"Ann \xC3\x89ve\","
            "\"to\":\"Bob; Carol\",\"cc\":\"Dan, \\\"D\\\"\","
            "\"subject\":\"Line1\\nLine2 \xEF\xBF\xBD end\",\"contact_name\":\"\",\"size\":1234,"
            "\"delivered\":\"2009-05-11T18:21:57Z\",\"submitted\":null,"
            "\"modified\":\"2009-05-11T18:21:57.123Z\",\"importance\":2,\"sensitivity\":0,"
            "\"status\":0,\"flags\":1,\"display_kind\":11,\"kind\":\"note\","
            "\"entry_id\":\"00000000000102030405060708090A0B0C0D0E0F24002000\"}\n");
  std::string second = out.substr(first.size());
  EXPECT_EQ(second.rfind("{\"item\":null,\"key\":2097220,", 0), 0u) << second;
  EXPECT_NE(second.find("\"kind\":\"contact\""), std::string::npos);
  EXPECT_EQ(second.back(), '\n');
}

TEST(Writers, CsvQuotesAndHeader) {
  std::string out = Write(OutputFormat::Csv, TwoRows());
  std::string header = out.substr(0, out.find("\r\n"));
  EXPECT_EQ(header,
            "item,key,path,name,sender,to,cc,subject,contact_name,size,delivered,submitted,"
            "modified,importance,sensitivity,status,flags,display_kind,kind,entry_id");
  EXPECT_NE(
      out.find("\r\n0,2097188,Personal Folders/Inbox,\"Hello, \"\"world\"\".msg\","
               "Ann \xC3\x89ve,Bob; Carol,\"Dan, \"\"D\"\"\",\"Line1\nLine2 \xEF\xBF\xBD end\",,"
               "1234,2009-05-11T18:21:57Z,,2009-05-11T18:21:57.123Z,2,0,0,1,11,note,"
               "00000000000102030405060708090A0B0C0D0E0F24002000\r\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("\r\n,2097220,Store/Contacts,"), std::string::npos);  // no number: empty
}

// The table at 80 and 132 columns: every line fits, the fixed columns
// keep their places, subject and folder take what is left (the folder cut
// from its front), and the date column shows the delivery time it names.
TEST(Writers, TableFitsTheTerminalWidth) {
  auto rows = TwoRows();
  rows[0].subject = std::string(100, 's');
  rows[0].path = {"Personal Folders", "Top of Personal Folders", "Projects", "2009", "Reports"};
  for (size_t width : {80u, 132u}) {
    SCOPED_TRACE(width);
    auto w = MakeListingWriter(OutputFormat::Table, width);
    std::string out;
    w->Begin(&out);
    for (const auto& r : rows) w->Row(r, &out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("ITEM  KIND     DELIVERED (UTC)  FROM             SUBJECT", 0), 0u)
        << lines[0];
    for (const auto& l : lines) EXPECT_LE(DisplayWidth(l), width) << l;
    const TableColumns cols = TableColumnsFor(width);
    EXPECT_EQ(DisplayWidth(lines[0]), 49u + cols.subject + 1 + 6);  // "FOLDER" ends the header
    EXPECT_GT(cols.subject, cols.folder);
    // The subject's line break shows as a blank; the folder column starts
    // at the same place on every line and keeps the end of the path.
    EXPECT_NE(lines[1].find("2009-05-11 18:21"), std::string::npos);
    EXPECT_NE(lines[1].find(std::string(cols.subject - 3, 's') + "... "), std::string::npos);
    const size_t folderCol = DisplayWidth(lines[0].substr(0, lines[0].find("FOLDER")));
    const std::string folder = lines[1].substr(lines[1].size() - cols.folder);
    EXPECT_EQ(DisplayWidth(lines[1]) - DisplayWidth(folder), folderCol);
    const std::string fullPath = "Top of Personal Folders/Projects/2009/Reports";
    EXPECT_EQ(folder, "..." + fullPath.substr(fullPath.size() - (cols.folder - 3)));
    // The contact has no delivery time: its date is blank, whatever else it holds.
    EXPECT_EQ(lines[2].rfind("    - contact  " + std::string(17, ' ') + "me", 0), 0u) << lines[2];
    EXPECT_EQ(DisplayWidth(lines[2].substr(0, lines[2].rfind("Contacts"))), folderCol);
  }
  EXPECT_EQ(FitToWidthKeepingEnd("Inbox", 8), "Inbox");
  EXPECT_EQ(FitToWidthKeepingEnd("a/\xE6\x97\xA5\xE6\x9C\xAC", 5), "...\xE6\x9C\xAC");
}

TEST(Writers, FitToWidthCountsWideCharacters) {
  struct {
    std::string in;
    size_t width;
    std::string out;
  } cases[] = {
      {"abc", 5, "abc  "},
      {"abcdefgh", 6, "abc..."},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 6, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 5, "\xE6\x97\xA5..."},
      {"abc", 2, ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FitToWidth(c.in, c.width), c.out);
    EXPECT_EQ(DisplayWidth(FitToWidth(c.in, c.width)), c.width);
  }
}

TEST(Times, IsoFromTicks) {
  struct {
    double ticks;
    const char* iso;  // nullptr = no time
  } cases[] = {
      {0, nullptr},
      {-1e17, nullptr},
      {1, "1601-01-01T00:00:00Z"},
      {116444736000000000.0, "1970-01-01T00:00:00Z"},
      {125963423990000000.0, "2000-02-29T23:59:59Z"},
      {kMay2009, "2009-05-11T18:21:57Z"},
      {kMay2009 + 9990000, "2009-05-11T18:21:57.999Z"},
      {2650467743990000000.0, "9999-12-31T23:59:59Z"},
      {2650467744000000000.0, nullptr},
      {1.8e19, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    auto iso = IsoTimeFromTicks(c.ticks);
    if (c.iso == nullptr)
      EXPECT_FALSE(iso.has_value()) << *iso;
    else
      EXPECT_EQ(iso.value_or("none"), c.iso);
  }
}

TEST(Kinds, NamesOfItemKindCodes) {
  EXPECT_STREQ(KindName(0x30000), "note");
  EXPECT_STREQ(KindName(0x40000), "contact");
  EXPECT_STREQ(KindName(0x50000), "appointment");
  EXPECT_STREQ(KindName(0x60000), "sticky");
  EXPECT_STREQ(KindName(0x70000), "task");
  EXPECT_STREQ(KindName(0x80000), "activity");
  EXPECT_STREQ(KindName(0), "unknown");
}

TEST(TextDecoder, UnitAndByteModes) {
  struct {
    uint32_t charset;
    std::u16string units;
    std::string utf8;
  } cases[] = {
      // Unit mode: UTF-16; a lone surrogate becomes U+FFFD.
      {PST_CHARSET_UNICODE, u"H\u00E9\u4E2D", "H\xC3\xA9\xE4\xB8\xAD"},
      {PST_CHARSET_UNICODE, std::u16string(u"a\xDC00z"), "a\xEF\xBF\xBDz"},
      {0x00000100u, u"\u00FC", "\xC3\xBC"},  // bit 0x100: unit mode too
      // Byte mode, double-byte code page: lead * 256 + trail as one unit.
      {KESTUT_CHARSET_FOR_CODEPAGE(932), std::u16string{0x82A0, 0x41},
       "\xE3\x81\x82"
       "A"},
      // A lead byte that ended the text arrives shifted, alone.
      {KESTUT_CHARSET_FOR_CODEPAGE(932), std::u16string{0x41, 0x8200}, "A\xEF\xBF\xBD"},
      // A byte the code page does not map.
      {KESTUT_CHARSET_FOR_CODEPAGE(932), std::u16string{0x41, 0xA0, 0x42},
       "A\xEF\xBF\xBD"
       "B"},
      {KESTUT_CHARSET_FOR_CODEPAGE(936), std::u16string{0xD6D0}, "\xE4\xB8\xAD"},
      // Byte mode, single-byte code page.
      {KESTUT_CHARSET_FOR_CODEPAGE(1252), std::u16string{0x80, 0xE9}, "\xE2\x82\xAC\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    TextDecoder d;
    ASSERT_TRUE(d.Init(c.charset, nullptr));
    EXPECT_EQ(d.byteMode(), !IsUnitModeCharset(c.charset));
    EXPECT_EQ(d.Decode(c.units), c.utf8);
  }
  TextDecoder unknown;
  std::string error;
  EXPECT_FALSE(unknown.Init(KESTUT_CHARSET_FOR_CODEPAGE(12345), &error));
  EXPECT_NE(error.find("12345"), std::string::npos);
}

// An ANSI store's bytes, one unit each, read by a code page: the table of
// a single-byte page, iconv for pages with lead bytes or shift states, and
// the pages iconv knows by other names than CP and the number.
TEST(TextDecoder, BytesOfEveryKindOfCodePage) {
  struct {
    uint32_t codepage;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {1252, "\x93hi\x94 \x80", "\xE2\x80\x9Chi\xE2\x80\x9D \xE2\x82\xAC"},
      {1252, "\x81", "\xEF\xBF\xBD"},  // not mapped
      {28591, "\xE9\x80", "\xC3\xA9\xC2\x80"},
      {20127, "A\xE9", "A\xEF\xBF\xBD"},
      {65001, "caf\xC3\xA9", "caf\xC3\xA9"},
      {65001, "a\xC3", "a\xEF\xBF\xBD"},  // cut in the middle of a character
      {1251, "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {20866, "\xC1", "\xD0\xB0"},                 // KOI8-R
      {51932, "\xA4\xA2", "\xE3\x81\x82"},         // EUC-JP
      {50220, "\x1B$B$\"\x1B(B", "\xE3\x81\x82"},  // ISO-2022-JP, with its shifts
      {932, "\x82\xA0", "\xE3\x81\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codepage);
    EXPECT_TRUE(CodepageKnown(c.codepage));
    TextDecoder d;
    std::string error;
    ASSERT_TRUE(d.InitBytes(c.codepage, &error)) << error;
    EXPECT_TRUE(d.byteMode());
    std::u16string units;
    for (unsigned char b : c.bytes) units.push_back(b);
    EXPECT_EQ(d.Decode(units), c.utf8);
    // The table of a single-byte page; pages with lead bytes or shifts have none.
    std::string table = "untouched";
    const bool single =
        c.codepage != 65001 && c.codepage != 51932 && c.codepage != 50220 && c.codepage != 932;
    EXPECT_EQ(DecodeSingleByteCodepage(c.codepage, c.bytes, &table), single);
    EXPECT_EQ(table, single ? c.utf8 : "untouched");
  }
  // A table gives what iconv gives for the whole string at once, every byte of the page.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string held = "untouched";
  // iconv holds a Hebrew letter back for the marks that may follow: no table.
  EXPECT_FALSE(DecodeSingleByteCodepage(1255, all, &held));
  EXPECT_EQ(held, "untouched");
  for (const uint32_t codepage : {1250u, 1252u, 1253u, 1257u, 437u, 850u, 28592u, 20127u}) {
    SCOPED_TRACE(codepage);
    std::string table;
    ASSERT_TRUE(DecodeSingleByteCodepage(codepage, all, &table));
    iconv_t cd = iconv_open("UTF-8", IconvCodepageName(codepage).c_str());
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string whole;
    char* in = all.data();
    size_t inLeft = all.size();
    while (inLeft > 0) {
      char buffer[4096];
      char* o = buffer;
      size_t oLeft = sizeof buffer;
      const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
      whole.append(buffer, static_cast<size_t>(o - buffer));
      if (r == static_cast<size_t>(-1)) {
        ASSERT_EQ(errno, EILSEQ);
        whole += "\xEF\xBF\xBD";
        ++in;
        --inLeft;
      }
    }
    iconv_close(cd);
    EXPECT_EQ(table, whole);
  }
  EXPECT_EQ(IconvCodepageName(65001), "UTF-8");
  EXPECT_EQ(IconvCodepageName(28591), "ISO-8859-1");
  EXPECT_EQ(IconvCodepageName(1252), "CP1252");
  EXPECT_EQ(IconvCodepageName(12345), "");
  TextDecoder none;
  EXPECT_FALSE(none.InitBytes(12345, nullptr));
}

TEST(TextDecoder, Utf16FromUtf8KeepsStrayBytes) {
  EXPECT_EQ(Utf16FromUtf8("p\xC3\xA4ss"), u"p\u00E4ss");
  EXPECT_EQ(Utf16FromUtf8("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(Utf16FromUtf8("a\xE4"
                          "b"),
            std::u16string(u"a\u00E4b"));                                 // Latin-1 byte
  EXPECT_EQ(Utf16FromUtf8("\xC0\x80"), std::u16string(u"\u00C0\u0080"));  // overlong
}

// ---- The kestut provider a session installs -------------------------------

std::u16string AnswerOf(const uint16_t* a) {
  std::u16string s;
  for (size_t i = 0; a[i] != 0; ++i) s.push_back(static_cast<char16_t>(a[i]));
  return s;
}

uint16_t Ask(uint16_t* answer) {
  PasswordRequest request{};
  request.size = sizeof request;
  std::memset(answer, 0xFF, 512);
  return UTGetFileAccess(1, &request, answer, 512, 0);
}

TEST(SessionProvider, GivenPasswordIsAnsweredOnceThenRefused) {
  SessionOptions o;
  o.password.fixed = "pass12345";
  HostSession s(o);
  std::string error;
  ASSERT_TRUE(s.Load(&error)) << error;
  uint16_t answer[256];
  EXPECT_EQ(Ask(answer), 0);
  EXPECT_EQ(AnswerOf(answer), u"pass12345");
  EXPECT_EQ(s.passwordOutcome(), PasswordOutcome::Answered);
  // Asked again: the password was wrong.  A refusal, not a cancel (20).
  uint16_t again = Ask(answer);
  EXPECT_NE(again, 0);
  EXPECT_NE(again, UT_ACCESS_CANCELLED);
  EXPECT_EQ(s.passwordOutcome(), PasswordOutcome::Wrong);
  EXPECT_EQ(s.passwordRequests(), 2);
}

TEST(SessionProvider, LongPasswordIsCutToTheAnswerBuffer) {
  SessionOptions o;
  o.password.fixed = std::string(400, 'x');
  HostSession s(o);
  ASSERT_TRUE(s.Load(nullptr));
  uint16_t answer[300];
  PasswordRequest request{};
  answer[255] = 0xFFFF;
  ASSERT_EQ(UTGetFileAccess(1, &request, answer, 512, 0), 0);
  EXPECT_EQ(AnswerOf(answer).size(), 255u);  // 255 units and the terminator
  EXPECT_EQ(answer[255], 0);
}

TEST(SessionProvider, PromptThreeTimesThenCancel) {
  SessionOptions o;
  std::vector<int> attempts;
  o.password.prompt = [&](int attempt, std::string* pw) {
    attempts.push_back(attempt);
    *pw = "try" + std::to_string(attempt);
    return true;
  };
  HostSession s(o);
  ASSERT_TRUE(s.Load(nullptr));
  uint16_t answer[256];
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Ask(answer), 0);
    EXPECT_EQ(AnswerOf(answer), u"try" + std::u16string(1, static_cast<char16_t>('0' + i)));
  }
  EXPECT_EQ(Ask(answer), UT_ACCESS_CANCELLED);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.passwordOutcome(), PasswordOutcome::TriesUsedUp);
}

TEST(SessionProvider, PromptCancelledAndNoSource) {
  {
    SessionOptions o;
    o.password.prompt = [](int, std::string*) { return false; };
    HostSession s(o);
    ASSERT_TRUE(s.Load(nullptr));
    uint16_t answer[256];
    EXPECT_EQ(Ask(answer), UT_ACCESS_CANCELLED);
    EXPECT_EQ(s.passwordOutcome(), PasswordOutcome::Cancelled);
  }
  HostSession s(SessionOptions{});
  ASSERT_TRUE(s.Load(nullptr));
  uint16_t answer[256];
  uint16_t r = Ask(answer);
  EXPECT_NE(r, 0);
  EXPECT_NE(r, UT_ACCESS_CANCELLED);
  EXPECT_EQ(s.passwordOutcome(), PasswordOutcome::NoSource);
}

TEST(SessionProvider, SkipOptionAndStreamPath) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    SessionOptions o;
    o.skipPasswordCheck = skip;
    HostSession s(o);
    ASSERT_TRUE(s.Load(nullptr));
    uint32_t value = 0, size = 4;
    EXPECT_EQ(UTGetGlobalOption(UT_OPTION_SKIP_PASSWORD, &value, &size), skip ? 1u : 0u);
    EXPECT_EQ(value, skip ? 1u : 0u);
    value = 7;
    EXPECT_EQ(UTGetGlobalOption(4711, &value, &size), 0u);  // unknown option
    EXPECT_EQ(value, 7u);

    s.SetStorePath("/tmp/d\xC3\xA9j\xC3\xA0.pst");
    HostPathRecord record{};
    ASSERT_EQ(IOFillDPathName(nullptr, &record), 0);
    ASSERT_NE(record.path, nullptr);
    EXPECT_EQ(AnswerOf(record.path), u"/tmp/d\u00E9j\u00E0.pst");
    std::free(record.path);
  }
  // Without a session nobody answers.
  uint32_t value = 0, size = 4;
  EXPECT_EQ(UTGetGlobalOption(UT_OPTION_SKIP_PASSWORD, &value, &size), 0u);
  HostPathRecord record{};
  EXPECT_EQ(IOFillDPathName(nullptr, &record), -3);
}

// ---- The tool's options and exit codes -------------------------------------

TEST(ListCommand, UsageErrors) {
  std::string passwordFile = TempPath("pw");
  WriteWholeFile(passwordFile, "x\n");
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no STORE given"},
      {{"--frobnicate", "a.pst"}, "unknown option '--frobnicate'"},
      {{"--format", "xml", "a.pst"}, "unknown format 'xml'"},
      {{"a.pst", "--format"}, "--format needs"},
      {{"--chunk", "0", "a.pst"}, "--chunk needs a positive number"},
      {{"--chunk=-3", "a.pst"}, "--chunk needs a positive number"},
      {{"--chunk", "12x", "a.pst"}, "--chunk needs a positive number"},
      {{"--chunk", "99999999999", "a.pst"}, "--chunk needs a positive number"},
      {{"--codepage", "abc", "a.pst"}, "--codepage needs"},
      {{"--codepage", "12345", "a.pst"}, "code page 12345 is not known"},
      {{"--strict=yes", "a.pst"}, "unknown option"},
      {{"--password", "secret", "a.pst"}, "never taken from the command line"},
      {{"--password=secret", "a.pst"}, "never taken from the command line"},
      {{"--password-stdin=yes", "a.pst"}, "unknown option"},
      {{"--password-file", passwordFile, "--password-stdin", "a.pst"}, "exclude each other"},
      {{"--password-file", "/nonexistent/pw", "a.pst"}, "cannot read the password file"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = RunCli(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: pstfilter list"), std::string::npos);
    EXPECT_EQ(r.out, "");
    // A password typed by mistake is not echoed back.
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
  }
  unlink(passwordFile.c_str());
}

TEST(ListCommand, HelpAndFilesThatAreNoStores) {
  CliResult help = RunCli({"list", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: pstfilter list [options] STORE"), std::string::npos);
  EXPECT_NE(help.out.find("--password-file"), std::string::npos);
  EXPECT_NE(help.out.find("exit codes"), std::string::npos);
  EXPECT_NE(RunCli({"--help"}).out.find("list STORE"), std::string::npos);

  std::string text = TempPath("text.pst"), wrongVersion = TempPath("ver.pst");
  WriteWholeFile(text, "From someone@example.com\nSubject: hi\n\nbody\n");
  std::string header(600, '\0');
  header.replace(0, 4, "!BDN");
  header[10] = 99;  // wVer 99: no variant
  WriteWholeFile(wrongVersion, header);
  struct {
    std::string path;
    const char* message;
  } cases[] = {
      {"/nonexistent/store.pst", "cannot read: No such file or directory"},
      {text, "not a PST/OST store (no \"!BDN\" header)"},
      {wrongVersion, "not a PST/OST store (unknown format version 99)"},
      {"/tmp", "not a PST/OST store"},
      {"/dev/null", "not a PST/OST store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CliResult r = RunCli({"list", c.path});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A store the tool recognises, but no filter library to hand it to.
  std::string header23(600, '\0');
  header23.replace(0, 4, "!BDN");
  header23[10] = 23;
  std::string unicode = TempPath("u.pst");
  WriteWholeFile(unicode, header23);
  setenv("PSTFILTER_LIBRARY", "/nonexistent/libpstfilter.so", 1);
  CliResult noLibrary = RunCli({"list", unicode});
  unsetenv("PSTFILTER_LIBRARY");
  EXPECT_EQ(noLibrary.code, 1);
  EXPECT_NE(noLibrary.err.find("cannot load the filter library"), std::string::npos);
  unlink(unicode.c_str());

  // After "--" a name that starts with '-' is the store.
  CliResult dashed = RunCli({"list", "--", "-no-such.pst"});
  EXPECT_EQ(dashed.code, 3);
  EXPECT_NE(dashed.err.find("-no-such.pst: cannot read"), std::string::npos) << dashed.err;
  unlink(text.c_str());
  unlink(wrongVersion.c_str());
}

TEST(ListCommand, SamplesThatAreNoStores) {
  REQUIRE_SAMPLES();
  for (const char* name : {"bad-html-page-named-pst.pst", "bad-mbox-text-named-pst.pst"}) {
    SCOPED_TRACE(name);
    CliResult r = RunCli({"list", SamplePath(name)});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("not a PST/OST store"), std::string::npos) << r.err;
  }
}

}  // namespace
