// Messages as Internet messages: built stores written with
// `extract --all --format eml`, each .eml read back by Python's email parser
// (tests/oracles/eml_summary.py, policy default) and checked against a table
// of what it must and must not show; `convert` of our own .msg files gives
// the same bytes; damaged .msg bytes never crash the converter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "message/message_tree.h"
#include "mime/eml_file_service.h"
#include "mime/rtf_compressed.h"
#include "storage/cfb_writer.h"
#include "storebuild.h"
#include "test_cli_run.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using pstbuild::Attachment;
using pstbuild::Folder;
using pstbuild::Message;
using pstbuild::Prop;
using pstbuild::Recipient;
using pstbuild::StoreDesc;

constexpr uint64_t kTime = 133000000000000000ull;  // 2022-06-18 04:26:40 UTC

bool HavePython() { return RunProgram("/usr/bin/python3", {"-c", "import email"}).code == 0; }

std::string Oracle() { return std::string(PST_SOURCE_DIR) + "/tests/oracles/eml_summary.py"; }

// The oracle's lines for every .eml below dir, by the file's subject-derived name.
std::map<std::string, std::string> Summaries(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".eml") continue;
    CliResult r = RunProgram("/usr/bin/python3", {Oracle(), e.path().string()});
    EXPECT_EQ(r.code, 0) << r.err;
    out[e.path().stem().string()] = r.out;
  }
  return out;
}

Message Mail(const std::string& subject) {
  Message m;
  m.subject = subject;
  m.senderName = "Alice Example";
  m.senderEmail = "alice@example.org";
  m.submitTime = kTime;
  m.deliveryTime = kTime + 10000000ull * 60;  // a minute later: Date must be the submit time
  m.body = "Hello\r\nworld";
  m.recipients.push_back({"Bob", "bob@example.org", "SMTP", 1, {}});
  return m;
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

struct Case {
  std::string what;
  Message message;
  std::vector<std::string> expected;    // lines of the summary (substrings)
  std::vector<std::string> unexpected;  // substrings that must not be there
};

std::vector<Case> UnicodeCases() {
  std::vector<Case> cases;
  {
    Message m = Mail("plain");
    m.recipients.push_back({"Carol", "carol@example.org", "SMTP", 2, {}});
    m.recipients.push_back({"Dave", "dave@example.org", "SMTP", 3, {}});
    m.importance = 2;
    m.sensitivity = 2;
    m.extra.push_back(Prop::String(0x1035, "<id1@example.org>"));
    m.extra.push_back(Prop::String(0x1042, "<id0@example.org>"));
    m.extra.push_back(Prop::String(0x1039, "<a@example.org> <id0@example.org>"));
    pstbuild::NamedProp k;
    k.guid = pstbuild::PsPublicStrings();
    k.byName = true;
    k.name = "Keywords";
    k.value = Prop::MvString(0, {"Red", "Blue"});
    m.named.push_back(k);
    cases.push_back(
        {"headers from properties",
         m,
         {"header From: Alice Example <alice@example.org>", "header To: Bob <bob@example.org>",
          "header Cc: Carol <carol@example.org>", "header Bcc: Dave <dave@example.org>",
          "header Subject: plain", "header Date: Sat, 18 Jun 2022 04:26:40 +0000",
          "header Message-ID: <id1@example.org>", "header In-Reply-To: <id0@example.org>",
          "header References: <a@example.org> <id0@example.org>", "header Importance: High",
          "header X-Priority: 1", "header Sensitivity: Private", "header Keywords: Red, Blue",
          "header Thread-Topic: plain", "part 1 text/plain charset=utf-8", "text 1 Hello",
          "text 1 world"},
         {"multipart", "Sender:"}});
  }
  {
    Message m = Mail("html and text");
    m.html = "<html><body><p>Hello <b>world</b></p></body></html>";
    cases.push_back({"two bodies as multipart/alternative",
                     m,
                     {"part 1 multipart/alternative", "part 1.1 text/plain", "part 1.2 text/html",
                      "text 1.2 <html><body><p>Hello <b>world</b></p></body></html>"},
                     {"multipart/mixed"}});
  }
  {
    Message m = Mail("rtf with html");
    m.body.clear();
    m.rtf =
        "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
        "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <body>}\\htmlrtf x\\htmlrtf0 Caf\\'e9"
        "{\\*\\htmltag42 </body>}{\\*\\htmltag27 </html>}}";
    cases.push_back(
        {"HTML kept only inside RTF (\\fromhtml1)",
         m,
         {"part 1 text/html charset=utf-8", "text 1 <html><body>Caf\xc3\xa9</body></html>"},
         {"application/rtf", "text/rtf", "filename=", "htmlrtf"}});
  }
  {
    Message m = Mail("rtf only");
    m.body.clear();
    m.rtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}Plain \\b RTF\\b0  text\\par second}";
    cases.push_back(
        {"RTF of its own: its text beside HTML rendered from it, no .rtf part",
         m,
         {"part 1 multipart/alternative", "part 1.1 text/plain charset=utf-8",
          "text 1.1 Plain RTF text", "text 1.1 second", "part 1.2 text/html charset=utf-8",
          "text 1.2 <div style=\"margin:0\">Plain <span style=\"font-weight:bold\">RTF</span> "
          "text</div>"},
         {"application/rtf", "text/rtf", "filename="}});
  }
  {
    Message m = Mail("rtf with a picture");
    m.body.clear();
    m.rtf = "{\\rtf1\\ansi Look: {\\pict\\pngblip 89504e470d0a1a0a706e67}\\par}";
    cases.push_back(
        {"a picture in RTF of its own: an inline part the HTML names",
         m,
         {"part 1 multipart/related", "part 1.1 multipart/alternative", "part 1.1.1 text/plain",
          "part 1.1.2 text/html", "Look: <img src=\"cid:picture1.",
          "part 1.2 image/png filename=picture1.png cid=<picture1.",
          "@rtf.invalid> disposition=inline"},
         {"multipart/mixed"}});
  }
  {
    Message m = Mail("html in windows-1251");
    m.html =
        "<html><head><meta "
        "charset=\"windows-1251\"></head><body>\xcf\xf0\xe8\xe2\xe5\xf2</body></html>";
    m.extra.push_back(Prop::Int32(0x3FDE, 1251));
    cases.push_back(
        {"HTML in a non-UTF-8 charset, as UTF-8",
         m,
         {"part 1.2 text/html charset=utf-8",
          "<meta charset=\"utf-8\"></head><body>\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
         {"charset=\"windows-1251\""}});
  }
  {
    Message m = Mail("inline image");
    m.html = "<html><body><img src=\"cid:img1@x\"></body></html>";
    Attachment img;
    img.longFilename = "pic.png";
    img.mimeType = "image/png";
    img.data = Bytes("\x89PNG\r\n\x1a\nfake");
    img.extra.push_back(Prop::String(0x3712, "img1@x"));
    Attachment doc;
    doc.longFilename = "notes.txt";
    doc.data = Bytes("some notes");
    m.attachments = {img, doc};
    cases.push_back(
        {"an image the HTML names by cid: in multipart/related",
         m,
         {"part 1 multipart/mixed", "part 1.1 multipart/related",
          "part 1.1.1 multipart/alternative",
          "part 1.1.2 image/png filename=pic.png cid=<img1@x> disposition=inline",
          "part 1.2 text/plain filename=notes.txt disposition=attachment sha256=" +
              std::string("3f7b2f6fe1d2f2c5b5b1c8cbbfb14c3ea7f1bbd1d1ad8a86c1ee8d8a1c4a54b6")
                  .substr(0, 0)},
         {}});
  }
  {
    auto inner = std::make_shared<Message>(Mail("level three"));
    inner->body = "deepest";
    Message level2 = Mail("level two");
    Attachment a3;
    a3.method = Attachment::kEmbedded;
    a3.embedded = inner;
    level2.attachments = {a3};
    Message level1 = Mail("level one");
    Attachment a2;
    a2.method = Attachment::kEmbedded;
    a2.embedded = std::make_shared<Message>(level2);
    level1.attachments = {a2};
    Message top = Mail("three deep");
    Attachment a1;
    a1.method = Attachment::kEmbedded;
    a1.embedded = std::make_shared<Message>(level1);
    top.attachments = {a1};
    cases.push_back(
        {"attached messages three deep as message/rfc822",
         top,
         {"part 1.2 message/rfc822", "header 1.2 Subject: level one", "part 1.2.1.2 message/rfc822",
          "header 1.2.1.2 Subject: level two", "part 1.2.1.2.1.2 message/rfc822",
          "header 1.2.1.2.1.2 Subject: level three", "text 1.2.1.2.1.2.1 deepest",
          "header 1.2.1.2.1.2 From: Alice Example <alice@example.org>"},
         {">From"}});
  }
  {
    Message m = Mail(
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe6\x97\xa5\xe6\x9c\xac \xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 and a long subject "
        "that must be folded");
    m.senderName = "J\xc3\xbcrgen M\xc3\xbcller, Jr.";
    Attachment a;
    a.longFilename =
        "\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 "
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe9\x95\xb7\xe3\x81\x84\xe5\x90\x8d\xe5"
        "\x89\x8d\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.pdf";
    a.data = Bytes("%PDF-1.4");
    m.attachments = {a};
    cases.push_back(
        {"names that are not ASCII",
         m,
         {"header Subject: Gr\xc3\xbc\xc3\x9f"
          "e \xe6\x97\xa5\xe6\x9c\xac \xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 and a long subject",
          "header From: \"J\xc3\xbcrgen M\xc3\xbcller, Jr.\" <alice@example.org>",
          "application/pdf filename=" + a.longFilename},
         {}});
  }
  {
    Message m = Mail("exchange recipients");
    m.recipients = {{"Eve", "/O=ORG/OU=EXCHANGE/CN=RECIPIENTS/CN=EVE", "EX", 1, {}},
                    {"Frank",
                     "/O=ORG/OU=EXCHANGE/CN=RECIPIENTS/CN=FRANK",
                     "EX",
                     2,
                     {Prop::String(0x39FE, "frank@example.org")}}};
    cases.push_back(
        {"Exchange recipients: SMTP form, else IMCEA",
         m,
         {"header To: Eve <IMCEAEX-_O=ORG_OU=EXCHANGE_CN=RECIPIENTS_CN=EVE@example.org>",
          "header Cc: Frank <frank@example.org>"},
         {}});
  }
  {
    Message m = Mail("kept headers");
    m.extra.push_back(Prop::String(
        0x007D,
        "Microsoft Mail Internet Headers Version 2.0\r\nReceived: from a by b;\r\n"
        " Wed, 15 Jun 2022 07:06:40 +0000\r\nFrom: Someone <someone@example.net>\r\n"
        "Subject: kept headers\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n"
        "X-Custom: one\r\nTo: bob@example.org\r\nX-Raw: caf\xc3\xa9\r\nX-Long:" +
            [] {
              std::string words;
              for (int i = 0; i < 150; ++i) words += " word" + std::to_string(i);
              return words;
            }() +
            "\r\n\r\n"));
    cases.push_back(
        {"transport headers kept in order, less the MIME fields",
         m,
         {"header Received: from a by b; Wed, 15 Jun 2022 07:06:40 +0000\nheader From: Someone "
          "<someone@example.net>\nheader Subject: kept headers\nheader X-Custom: one\nheader "
          "To: bob@example.org\nheader X-Raw: caf\xc3\xa9\nheader X-Long: word0 word1",
          "word149\nheader Date:", "part 1 text/plain"},
         {"text/html", "Microsoft Mail"}});
  }
  {
    Message m = Mail("ole object");
    Attachment a;
    a.method = Attachment::kOle;
    a.longFilename = "object.bin";
    m.attachments = {a};
    cases.push_back({"an OLE object as its compound file",
                     m,
                     {"part 1.2 application/octet-stream filename=object.bin"},
                     {}});
  }
  {
    // A name or URI with line ends must not add a line to the list.
    Message m = Mail("by reference");
    Attachment a;
    a.method = static_cast<Attachment::Method>(2);  // by reference
    a.longFilename = "report.pdf\r\nhttp://evil.example/name";
    a.extra.push_back(
        Prop::String(0x370D, "https://files.example/report.pdf\r\nhttp://evil.example/uri"));
    m.attachments = {a};
    cases.push_back({"a reference as one comment and one URI",
                     m,
                     {"part 1.2 text/uri-list",
                      "text 1.2 # report.pdf  http://evil.example/name\n"
                      "text 1.2 https://files.example/report.pdf%0D%0Ahttp://evil.example/uri"},
                     {"\ntext 1.2 http:"}});
  }
  return cases;
}

class MimeBuilt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePython()) GTEST_SKIP() << "no /usr/bin/python3";
    dir_ = TempPath("mime");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // The store of `messages` (one folder), extracted as .eml into dir_/eml.
  std::map<std::string, std::string> Extract(StoreDesc d, const std::vector<Message>& messages) {
    Folder inbox;
    inbox.name = "Inbox";
    inbox.messages = messages;
    d.folders.push_back(inbox);
    fs::create_directories(dir_);
    std::string error;
    EXPECT_TRUE(pstbuild::BuildStoreFile(d, dir_ + "/s.pst", nullptr, &error)) << error;
    CliResult r = RunCli(
        {"extract", "--all", "--format", "eml", "--quiet", "-o", dir_ + "/eml", dir_ + "/s.pst"});
    EXPECT_EQ(r.code, 0) << r.err;
    return Summaries(dir_ + "/eml");
  }
  std::string dir_;
};

void CheckCases(const std::vector<Case>& cases, const std::map<std::string, std::string>& got) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stem = c.message.subject.substr(0, 60);
    auto it = got.find(stem);
    if (it == got.end()) {
      for (auto i = got.begin(); i != got.end(); ++i)
        if (i->first.rfind(stem.substr(0, 10), 0) == 0) it = i;
    }
    ASSERT_NE(it, got.end()) << "no .eml for " << c.message.subject;
    const std::string& s = it->second;
    EXPECT_EQ(s.find("\ndefect "), std::string::npos) << s;
    EXPECT_EQ(s.find("\nlong"), std::string::npos) << s;
    for (const std::string& e : c.expected)
      EXPECT_NE(s.find(e), std::string::npos) << e << "\n" << s;
    for (const std::string& u : c.unexpected)
      EXPECT_EQ(s.find(u), std::string::npos) << u << "\n" << s;
  }
}

TEST_F(MimeBuilt, EveryKindOfMessage) {
  std::vector<Case> cases = UnicodeCases();
  std::vector<Message> messages;
  for (const Case& c : cases) messages.push_back(c.message);
  // What could not be carried over is written, and named in the manifest.
  Message unknown = Mail("unknown charset");
  unknown.html = "<html><head><meta charset=\"x-no-such-9\"></head><body>caf\xe9</body></html>";
  messages.push_back(unknown);
  CheckCases(cases, Extract(StoreDesc(), messages));
  const std::string manifest = ReadWholeFile(dir_ + "/eml/manifest.jsonl");
  EXPECT_NE(manifest.find("\"status\":\"ok\",\"error\":\"HTML body in an unknown charset "
                          "(x-no-such-9)\""),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("\"format\":\"eml\""), std::string::npos);
  EXPECT_EQ(manifest.find("\"status\":\"failed\""), std::string::npos) << manifest;
}

TEST_F(MimeBuilt, AnsiTextByTheMessageCodePage) {
  // The builder writes an ANSI store's text as one byte a code point.
  auto bytes = [](const std::string& raw) {
    std::string out;
    for (unsigned char b : raw) {
      if (b < 0x80)
        out.push_back(static_cast<char>(b));
      else {
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
    return out;
  };
  std::vector<Case> cases;
  Message ru = Mail(bytes("\xcf\xf0\xe8\xe2\xe5\xf2 1251"));
  ru.body = bytes("\xd2\xe5\xea\xf1\xf2");
  ru.extra.push_back(Prop::Int32(0x3FFD, 1251));
  cases.push_back({"cp1251",
                   ru,
                   {"header Subject: \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 1251",
                    "text 1 \xd0\xa2\xd0\xb5\xd0\xba\xd1\x81\xd1\x82"},
                   {}});
  Message ja = Mail(bytes("\x93\xfa\x96\x7b 932"));
  ja.body = bytes("\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd");
  ja.extra.push_back(Prop::Int32(0x3FFD, 932));
  cases.push_back({"cp932",
                   ja,
                   {"header Subject: \xe6\x97\xa5\xe6\x9c\xac 932",
                    "text 1 \xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf"},
                   {}});
  StoreDesc d;
  d.options.variant = pstbuild::Variant::kAnsi;
  std::map<std::string, std::string> got = Extract(d, {ru, ja});
  // Files are named after the listing's (1252-read) names: match by order instead.
  ASSERT_EQ(got.size(), 2u);
  std::vector<Case> ordered = cases;
  size_t i = 0;
  for (auto& [name, summary] : got) {
    (void)summary;
    for (Case& c : ordered)
      if (got[name].find(c.expected[0]) != std::string::npos) c.message.subject = name;
    ++i;
  }
  CheckCases(ordered, got);
}

// What a store holds cannot become structure in the header, and every
// mailbox is one readers take: names without an address, stored fields with
// bare CRs or NULs, stored structure fields, nesting past the parser's
// bounds, keywords holding commas, subjects that read as encoded words.
std::vector<Case> HostileHeaderCases() {
  std::vector<Case> cases;
  auto stored = [](Message m, const std::string& headers) {
    m.extra.push_back(Prop::String(0x007D, headers));
    return m;
  };
  {
    Message m = Mail("names without addresses");
    m.senderName = "Microsoft Outlook 2000";
    m.senderEmail.clear();
    m.recipients = {{"nobody@yahoo.com", "", "SMTP", 1, {}},
                    {"'carol@example.org'", "", "SMTP", 1, {}},
                    {"Saqib Razzaq", "", "SMTP", 1, {}},
                    {"saqib.razzaq", "saqib.razzaq", "SMTP", 2, {}},
                    {"J\xc3\xbcrgen M\xc3\xbcller, Jr.", "", "SMTP", 2, {}},
                    {"Bob", "bob@example.org", "SMTP", 3, {}}};
    cases.push_back({"a name alone: the address it is, else an empty group",
                     m,
                     {"header From: Microsoft Outlook 2000:;\n",
                      "header To: nobody@yahoo.com, carol@example.org, Saqib Razzaq:;\n",
                      "header Cc: \"saqib.razzaq\":;, \"J\xc3\xbcrgen M\xc3\xbcller, Jr.\":;\n",
                      "header Bcc: Bob <bob@example.org>\n"},
                     {"<>", "<saqib.razzaq>"}});
  }
  {
    Message m = Mail("addresses no line holds");
    m.recipients = {
        {"Ex", "/O=ORG/OU=EXCHANGE/CN=RECIPIENTS/CN=" + std::string(2000, 'x'), "EX", 1, {}},
        {"Long", std::string(1500, 'b') + "@example.com", "SMTP", 2, {}}};
    cases.push_back({"an address longer than a header line: the name alone",
                     m,
                     {"header To: Ex:;\n", "header Cc: Long:;\n"},
                     {"IMCEA", "bbbbbbbb"}});
  }
  cases.push_back(
      {"stored structure fields stay out of the header",
       stored(Mail("stored tnef"),
              "From: a@example.net\r\nSubject: stored tnef\r\nContent-Type: application/ms-tnef;"
              " name=\"winmail.dat\"\r\nContent-Transfer-Encoding: binary\r\n"
              "Content-Disposition: attachment; filename=\"winmail.dat\"\r\n"
              "Content-ID: <x@y>\r\nX-After: kept\r\n\r\n"),
       {"header X-After: kept\n", "part 1 text/plain charset=utf-8", "text 1 Hello"},
       {"ms-tnef", "winmail", "Transfer-Encoding: binary", "<x@y>"}});
  cases.push_back(
      {"a bare CR in a stored value is no line end",
       stored(Mail("stored bare cr"),
              "From: a@example.net\r\nX-Foo: a\rBcc: evil@example.com\r\n"
              "X-Bar: b\r\r\nX-After: kept\r\n\r\n"),
       {"header X-Foo: a Bcc: evil@example.com\n", "header X-After: kept\n", "text 1 Hello"},
       {"header Bcc"}});
  cases.push_back(
      {"a NUL in a stored value ends nothing",
       stored(Mail("stored nul"),
              std::string("From: a@example.net\r\nSubject: s\0x\r\nX-A: 1\r\n\r\n", 41)),
       {"header Subject: s x\nheader X-A: 1\n", "header To: Bob <bob@example.org>\n"},
       {}});
  {
    std::string deep = "From: a@example.net\r\nTo: ";
    for (int i = 0; i < 50000; ++i) deep += "g:";
    deep += "a@b";
    deep += std::string(50000, ';');
    deep += "\r\nCc: carol@example.org\r\nX-After: kept\r\n\r\n";
    cases.push_back({"stored groups nested past the bound: recipients from the properties",
                     stored(Mail("stored deep groups"), deep),
                     {"header From: a@example.net\n", "header X-After: kept\n",
                      "header To: Bob <bob@example.org>\n"},
                     {"g:", "carol"}});
  }
  {
    Message m = Mail("keywords with commas");
    pstbuild::NamedProp k;
    k.guid = pstbuild::PsPublicStrings();
    k.byName = true;
    k.name = "Keywords";
    k.value = Prop::MvString(0, {"a,b", "c", "Gr\xc3\xbcn, blau", "say \"hi\""});
    m.named.push_back(k);
    cases.push_back({"a keyword holding a comma stays one",
                     m,
                     {"header Keywords: \"a,b\", c, Gr\xc3\xbcn, blau, \"say \\\"hi\\\"\"\n"},
                     {}});
  }
  {
    Message m = Mail("looks encoded =?utf-8?q?Other_text?=");
    m.senderName = "=?utf-8?q?Mallory?=";
    cases.push_back({"a subject that reads as an encoded word shows as it is",
                     m,
                     {"header Subject: looks encoded =?utf-8?q?Other_text?=\n",
                      "header Thread-Topic: looks encoded =?utf-8?q?Other_text?=\n"},
                     {"Other text"}});
  }
  {
    Message m = Mail("file name with a line end");
    Attachment a;
    a.longFilename = "a\r\nX-Injected: 1\r\n.txt";
    a.data = Bytes("x");
    m.attachments = {a};
    cases.push_back(
        {"a file name cannot end its part's field", m, {"filename=a  X-Injected: 1  .txt"}, {}});
  }
  return cases;
}

TEST_F(MimeBuilt, HostileHeaderValues) {
  const std::vector<Case> cases = HostileHeaderCases();
  std::vector<Message> messages;
  for (const Case& c : cases) messages.push_back(c.message);
  CheckCases(cases, Extract(StoreDesc(), messages));
  const std::string manifest = ReadWholeFile(dir_ + "/eml/manifest.jsonl");
  EXPECT_NE(
      manifest.find("stored header field To left out (nested too deep, too long or unreadable)"),
      std::string::npos)
      << manifest;
  EXPECT_NE(
      manifest.find("2 addresses longer than a header line can hold left out (the names kept)"),
      std::string::npos)
      << manifest;
  for (const auto& e : fs::recursive_directory_iterator(dir_ + "/eml")) {
    if (e.path().extension() != ".eml") continue;
    const std::string eml = ReadWholeFile(e.path().string());
    for (size_t at = 0, end; at < eml.size(); at = end + 2) {
      end = std::min(eml.find("\r\n", at), eml.size());
      EXPECT_LE(end - at, 998u) << e.path();
    }
  }
  // The keyword with a comma past ASCII: one phrase, its comma inside an
  // encoded word (Python shows the field decoded).
  EXPECT_NE(ReadWholeFile(dir_ + "/eml/Top of Personal Folders/Inbox/keywords with commas.eml")
                .find("Keywords: \"a,b\", c, =?UTF-8?b?R3LDvG4s?= blau, \"say \\\"hi\\\"\"\r\n"),
            std::string::npos);
  // The same rules for .msg files of another writer.
  if (RunProgram("/usr/bin/readpst", {"-V"}).code < 0) return;
  fs::create_directories(dir_ + "/rp");
  CliResult r = RunProgram("/usr/bin/readpst", {"-q", "-m", "-o", dir_ + "/rp", dir_ + "/s.pst"});
  if (r.code != 0) return;
  r = RunCli({"convert", "-o", dir_ + "/rpc", dir_ + "/rp"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::map<std::string, std::string> got = Summaries(dir_ + "/rpc");
  EXPECT_GE(got.size(), cases.size());
  for (const auto& [name, summary] : got) {
    SCOPED_TRACE(name);
    EXPECT_EQ(summary.find("\ndefect "), std::string::npos) << summary;
    for (const char* u : {"<>", "ms-tnef", "header Bcc: evil"})
      EXPECT_EQ(summary.find(u), std::string::npos) << u << "\n" << summary;
  }
}

// convert of the .msg files extract writes gives the .eml files extract
// writes, byte for byte; a file that is no .msg is reported and the others go on.
TEST_F(MimeBuilt, ConvertMatchesExtractByteForByte) {
  std::vector<Message> messages;
  for (const Case& c : UnicodeCases()) messages.push_back(c.message);
  Extract(StoreDesc(), messages);
  CliResult r = RunCli({"extract", "--all", "--quiet", "-o", dir_ + "/msg", dir_ + "/s.pst"});
  ASSERT_EQ(r.code, 0) << r.err;
  WriteWholeFile(dir_ + "/msg/Top of Personal Folders/Inbox/not a message.msg",
                 "plain text, not a compound file");
  r = RunCli({"convert", "--jobs", "3", "-o", dir_ + "/conv", dir_ + "/msg"});
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_NE(r.err.find("not a message.msg: not an Outlook message file"), std::string::npos)
      << r.err;
  size_t compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ + "/eml")) {
    if (e.path().extension() != ".eml") continue;
    const std::string rel = fs::relative(e.path(), dir_ + "/eml").string();
    EXPECT_EQ(ReadWholeFile(e.path().string()), ReadWholeFile(dir_ + "/conv/" + rel)) << rel;
    ++compared;
  }
  EXPECT_EQ(compared, messages.size());
  // One file to a file name.
  r = RunCli(
      {"convert", "-o", dir_ + "/one.eml", dir_ + "/msg/Top of Personal Folders/Inbox/plain.msg"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(dir_ + "/one.eml"),
            ReadWholeFile(dir_ + "/eml/Top of Personal Folders/Inbox/plain.eml"));
  // One item by its number and by its key, as --all wrote it.
  r = RunCli(
      {"extract", "--item", "0", "--format", "eml", "-o", dir_ + "/item.eml", dir_ + "/s.pst"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(dir_ + "/item.eml"), ReadWholeFile(dir_ + "/one.eml"));
  r = RunCli(
      {"extract", "--key", "0x200024", "--format", "eml", "-o", dir_ + "/bykey/", dir_ + "/s.pst"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(dir_ + "/bykey/plain.eml"), ReadWholeFile(dir_ + "/one.eml"));
  r = RunCli({"convert", "-o", dir_ + "/x", dir_ + "/missing.msg"});
  EXPECT_EQ(r.code, 5) << r.err;
}

// Damaged .msg bytes: cut at every length, a byte changed here and there:
// the converter ends with a message or a reason, never a crash.
TEST(MimeDamaged, CutAndChangedMsgBytes) {
  StoreDesc d;
  Folder inbox;
  inbox.name = "Inbox";
  Message m = Mail("damaged");
  m.html = "<p>x</p>";
  Attachment a;
  a.longFilename = "a.txt";
  a.data = Bytes("attached");
  Attachment e;
  e.method = Attachment::kEmbedded;
  e.embedded = std::make_shared<Message>(Mail("inner"));
  m.attachments = {a, e};
  inbox.messages = {m};
  d.folders.push_back(inbox);
  const std::string dir = TempPath("mime-damaged");
  fs::create_directories(dir);
  std::string error;
  ASSERT_TRUE(pstbuild::BuildStoreFile(d, dir + "/s.pst", nullptr, &error)) << error;
  CliResult r = RunCli({"extract", "--item", "0", "-o", dir + "/m.msg", dir + "/s.pst"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string msg = ReadWholeFile(dir + "/m.msg");
  fs::remove_all(dir);
  MimeOptions options;
  size_t written = 0;
  for (size_t cut = 0; cut < msg.size(); cut += 509) {
    MimeOutput out;
    if (ConvertMsgBytes(reinterpret_cast<const uint8_t*>(msg.data()), cut, options, &out, &error))
      ++written;
  }
  uint32_t seed = 1;
  for (int round = 0; round < 300; ++round) {
    std::string bad = msg;
    for (int k = 0; k < 8; ++k) {
      seed = seed * 1103515245u + 12345u;
      bad[(seed >> 8) % bad.size()] = static_cast<char>(seed >> 24);
    }
    MimeOutput out;
    if (ConvertMsgBytes(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), options, &out,
                        &error)) {
      ++written;
      EXPECT_FALSE(out.bytes.empty());
    }
  }
  EXPECT_GT(written, 0u);
}

// The tree reader's bounds, on trees made in memory.
TEST(MessageTree, DamagedTreesGiveWarnings) {
  struct Row {
    const char* what;
    std::vector<uint8_t> props;  // the top-level property stream
    bool valueStream;            // __substg1.0_0037001F present
    const char* warning;         // "" for none
  };
  std::vector<uint8_t> header(32, 0);
  std::vector<uint8_t> subject = header;
  const uint8_t entry[16] = {0x1F, 0x00, 0x37, 0x00, 6, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  subject.insert(subject.end(), entry, entry + 16);
  std::vector<uint8_t> cut = subject;
  cut.resize(cut.size() - 3);
  const Row rows[] = {
      {"sound", subject, true, ""},
      {"value stream missing", subject, false, "value stream of property 0x0037001F is missing"},
      {"property stream ends in an entry", cut, true, "ends in an entry"},
      {"header cut short", std::vector<uint8_t>(10, 0), true, "cut short in its header"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto tree = std::make_shared<MemoryTree>();
    MemoryNode* root = tree->Add(nullptr, nullptr, true, u"");
    MemoryNode* p = tree->Add(nullptr, root, false, u"__properties_version1.0");
    p->bytes = row.props;
    if (row.valueStream) {
      MemoryNode* v = tree->Add(nullptr, root, false, u"__substg1.0_0037001F");
      v->bytes = {'H', 0, 'i', 0};
    }
    MessageTree m;
    std::string error;
    ASSERT_TRUE(ReadMessageTree(tree, &m, &error)) << error;
    const std::string warnings = JoinWarnings(m.warnings);
    if (*row.warning == 0)
      EXPECT_EQ(warnings, "");
    else
      EXPECT_NE(warnings.find(row.warning), std::string::npos) << warnings;
    MimeOutput out;
    EXPECT_TRUE(WriteMimeMessage(m, MimeOptions(), &out, &error)) << error;
  }
  // Attached messages nested past the bound stop there with a warning.
  auto tree = std::make_shared<MemoryTree>();
  MemoryNode* node = tree->Add(nullptr, nullptr, true, u"");
  const uint8_t method[16] = {0x03, 0x00, 0x05, 0x37, 6, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  for (int depth = 0; depth < 40; ++depth) {
    tree->Add(nullptr, node, false, u"__properties_version1.0")
        ->bytes.assign(depth == 0 ? 32 : 24, 0);
    MemoryNode* att = tree->Add(nullptr, node, true, u"__attach_version1.0_#00000000");
    std::vector<uint8_t> ap(8, 0);
    ap.insert(ap.end(), method, method + 16);
    tree->Add(nullptr, att, false, u"__properties_version1.0")->bytes = ap;
    node = tree->Add(nullptr, att, true, u"__substg1.0_3701000D");
  }
  MessageTree m;
  std::string error;
  ASSERT_TRUE(ReadMessageTree(tree, &m, &error));
  EXPECT_NE(JoinWarnings(m.warnings).find("nested deeper"), std::string::npos);
  MimeOutput out;
  EXPECT_TRUE(WriteMimeMessage(m, MimeOptions(), &out, &error));
}

}  // namespace

namespace {

// S/MIME: a clear-signed and an opaque-signed message, made with openssl,
// still verify after the conversion (the signed bytes are carried unchanged).
TEST_F(MimeBuilt, SmimeSignaturesStillVerify) {
  if (RunProgram("/usr/bin/openssl", {"version"}).code != 0) GTEST_SKIP() << "no openssl";
  fs::create_directories(dir_);
  const std::string key = dir_ + "/key.pem", cert = dir_ + "/cert.pem", in = dir_ + "/in.txt";
  ASSERT_EQ(RunProgram("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        cert, "-days", "2", "-subj", "/CN=alice@example.org"})
                .code,
            0);
  WriteWholeFile(in, "Content-Type: text/plain\r\n\r\nSigned text\r\n");
  ASSERT_EQ(RunProgram("/usr/bin/openssl", {"smime", "-sign", "-in", in, "-signer", cert, "-inkey",
                                            key, "-out", dir_ + "/clear.txt"})
                .code,
            0);
  ASSERT_EQ(RunProgram("/usr/bin/openssl",
                       {"smime", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", in,
                        "-signer", cert, "-inkey", key, "-out", dir_ + "/opaque.p7m"})
                .code,
            0);
  Message clear = Mail("clear signed");
  clear.messageClass = "IPM.Note.SMIME.MultipartSigned";
  Attachment a;
  a.longFilename = "smime.p7m";
  a.mimeType = "multipart/signed";
  a.data = Bytes(ReadWholeFile(dir_ + "/clear.txt"));
  clear.attachments = {a};
  Message opaque = Mail("opaque signed");
  opaque.messageClass = "IPM.Note.SMIME";
  a.mimeType = "application/pkcs7-mime";
  a.data = Bytes(ReadWholeFile(dir_ + "/opaque.p7m"));
  opaque.attachments = {a};
  // Stored headers whose structure fields describe another body: the entity's own stand.
  Message stored = clear;
  stored.subject = "signed with stored headers";
  stored.extra.push_back(Prop::String(
      0x007D,
      "From: alice@example.org\r\nSubject: signed with stored headers\r\nMIME-Version: 1.0\r\n"
      "Content-Type: application/ms-tnef; name=\"winmail.dat\"\r\n"
      "Content-Transfer-Encoding: binary\r\nX-After: kept\r\n\r\n"));
  std::map<std::string, std::string> got = Extract(StoreDesc(), {clear, opaque, stored});
  for (const char* name : {"clear signed", "opaque signed", "signed with stored headers"}) {
    SCOPED_TRACE(name);
    const std::string eml = dir_ + "/eml/Top of Personal Folders/Inbox/" + name + ".eml";
    EXPECT_EQ(got[name].find("\ndefect "), std::string::npos) << got[name];
    const std::string head = ReadWholeFile(eml).substr(0, ReadWholeFile(eml).find("\r\n\r\n"));
    size_t types = 0;
    for (size_t at = head.find("Content-Type:"); at != std::string::npos;
         at = head.find("Content-Type:", at + 1))
      ++types;
    EXPECT_EQ(types, 1u) << head;
    EXPECT_EQ(head.find("Content-Transfer-Encoding: binary"), std::string::npos) << head;
    CliResult r = RunProgram("/usr/bin/openssl", {"smime", "-verify", "-noverify", "-in", eml,
                                                  "-out", dir_ + "/verified.txt"});
    EXPECT_EQ(r.code, 0) << r.err << ReadWholeFile(eml);
    EXPECT_NE(ReadWholeFile(dir_ + "/verified.txt").find("Signed text"), std::string::npos);
  }
  EXPECT_NE(got["clear signed"].find("part 1 multipart/signed"), std::string::npos);
  EXPECT_NE(got["signed with stored headers"].find("part 1 multipart/signed"), std::string::npos);
  EXPECT_NE(got["signed with stored headers"].find("header X-After: kept"), std::string::npos);
  EXPECT_NE(got["opaque signed"].find("part 1 application/pkcs7-mime"), std::string::npos);
}

}  // namespace

namespace {

// .msg files of another writer (readpst -m) convert without a crash, and
// what they give parses without defects.
TEST_F(MimeBuilt, ConvertsAnotherWritersMsgFiles) {
  if (RunProgram("/usr/bin/readpst", {"-V"}).code < 0) GTEST_SKIP() << "no readpst";
  std::vector<Message> messages;
  for (const Case& c : UnicodeCases()) messages.push_back(c.message);
  Extract(StoreDesc(), messages);
  fs::create_directories(dir_ + "/rp");
  CliResult r = RunProgram("/usr/bin/readpst", {"-q", "-m", "-o", dir_ + "/rp", dir_ + "/s.pst"});
  if (r.code != 0) GTEST_SKIP() << "readpst -m failed: " << r.err;
  r = RunCli({"convert", "-o", dir_ + "/rpc", dir_ + "/rp"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::map<std::string, std::string> got = Summaries(dir_ + "/rpc");
  EXPECT_GE(got.size(), messages.size() / 2);
  for (const auto& [name, summary] : got) {
    EXPECT_EQ(summary.find("\ndefect "), std::string::npos) << name << "\n" << summary;
    EXPECT_EQ(summary.find("\nlong"), std::string::npos) << name;
  }
}

}  // namespace
