// The own MIME writer against GMime: for every part tree it writes, the bytes are those of the
// same tree made as GMime objects, boundaries set and written by GMime.  Random texts over the
// characters where the encodings' rules turn (blanks before line ends, '=', 8-bit, controls,
// "From " lines, long lines), binary sizes around base64's line, raw content with bare LFs and
// CRs, file names around the folding length, nested multiparts.  Where the writer declines a
// tree, GMime writes it; the common trees must not be declined.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mime/mime_internal.h"
#include "mime/mime_writer.h"

namespace {

std::string ByGMime(const MimePart& part) {
  GMimeObject* o = MimePartObject(part);
  SetBoundaries(o);
  std::string out = WriteObject(o);
  g_object_unref(o);
  return out;
}

// True when the writer took the tree; then its bytes must be GMime's.
bool Same(const MimePart& part) {
  std::string own;
  if (!WriteMimePart(part, &own)) return false;
  EXPECT_EQ(own, ByGMime(part));
  return true;
}

MimePart Leaf(const std::string& type, const std::string& subtype, std::string content,
              MimePart::Encoding encoding) {
  MimePart p;
  p.type = type;
  p.subtype = subtype;
  p.SetContent(std::move(content));
  p.encoding = encoding;
  return p;
}

MimePart Text(const std::string& subtype, std::string text) {
  MimePart p = Leaf("text", subtype, std::move(text), MimePart::Encoding::kBest);
  p.params.emplace_back("charset", "utf-8");
  return p;
}

MimePart Multi(const char* subtype, std::vector<MimePart> parts) {
  MimePart m;
  m.type = "multipart";
  m.subtype = subtype;
  m.parts = std::move(parts);
  return m;
}

TEST(MimeWriter, TextEncodingsAsGMime) {
  g_mime_init();
  static const char* const kPieces[] = {"a", "b", " ", "\t", "\n", "=", "\xc3\xa9", "\x01",
                                        "From ", "word ", "\xe6\x97\xa5"};
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = random() % (round < 2000 ? 300 : 2500);
    // Mostly ASCII, so that quoted-printable, 7bit and base64 are all chosen.
    const unsigned eightBitShare = random() % 4;
    while (text.size() < length) {
      const size_t k = random() % (sizeof kPieces / sizeof *kPieces);
      if ((k == 6 || k == 10) && random() % 4 >= eightBitShare) continue;
      text += kPieces[k];
    }
    if (round % 7 == 0) text += std::string(999 + random() % 3, 'x');
    SCOPED_TRACE(round);
    EXPECT_TRUE(Same(Text(round % 2 ? "plain" : "html", text)));
  }
}

TEST(MimeWriter, RawAndBase64AsGMime) {
  g_mime_init();
  std::mt19937 random(11);
  for (size_t n : {0, 1, 2, 3, 56, 57, 58, 114, 171, 4095, 4096, 4097, 10000}) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    SCOPED_TRACE(n);
    EXPECT_TRUE(Same(Leaf("application", "octet-stream", bytes, MimePart::Encoding::kBase64)));
  }
  for (const char* raw : {"a\r\nb\nc\rd\r\r\ne", "\n\n", "x", "", "a\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    EXPECT_TRUE(Same(Leaf("message", "rfc822", raw, MimePart::Encoding::kDefault)));
    EXPECT_TRUE(Same(Leaf("message", "delivery-status", raw, MimePart::Encoding::kSevenBit)));
    EXPECT_TRUE(Same(Leaf("message", "rfc822", std::string(raw) + std::string(1, '\0') + "\n",
                          MimePart::Encoding::kBinary)));
  }
  // A line end that falls on the boundary of GMime's reads.
  std::string big(4095, 'x');
  big += "\r\n" + std::string(5000, 'y') + "\n";
  EXPECT_TRUE(Same(Leaf("message", "rfc822", big, MimePart::Encoding::kDefault)));
}

TEST(MimeWriter, HeadersAsGMime) {
  g_mime_init();
  struct Case {
    std::string name;
    bool taken;  // the writer must write it (else it may leave it to GMime)
  } cases[] = {
      {"file1.bin", true},         {"text file.txt", true},       {"a(b).pdf", true},
      {"50%.doc", true},           {"it's.txt", true},            {"r\xc3\xa9sum\xc3\xa9.pdf", true},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", true}, {"quote\".txt", false}, {"back\\slash", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* disposition : {"attachment", "inline"}) {
      MimePart p = Leaf("image", "png", "\x89PNG", MimePart::Encoding::kBase64);
      p.disposition = disposition;
      p.fileName = c.name;
      p.contentId = "image001.png@01CC3097.BF0BAC70";
      p.contentLocation = "http://outlook/specs/welcomemsg/yellowbg.gif";
      EXPECT_EQ(Same(p), c.taken) << disposition;
    }
  }
  // Lengths around the folding of a parameter, with and without blanks and quoting.
  for (size_t n = 20; n < 70; ++n) {
    for (const char* fill : {"a", "a b", "a@b"}) {
      std::string name;
      while (name.size() < n) name += fill;
      name.resize(n);
      SCOPED_TRACE(name);
      MimePart t = Text("calendar", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
      t.params.emplace_back("method", "REQUEST");
      t.disposition = "attachment";
      t.fileName = name;
      Same(t);
      MimePart b = Leaf("application", "vnd.ms-excel", "x", MimePart::Encoding::kBase64);
      b.disposition = "attachment";
      b.fileName = name;
      Same(b);
    }
  }
}

TEST(MimeWriter, MultipartsAsGMime) {
  g_mime_init();
  std::vector<MimePart> alternative;
  alternative.push_back(Text("plain", "text body\n"));
  alternative.push_back(Text("html", "<p>caf\xc3\xa9</p>"));
  std::vector<MimePart> related;
  related.push_back(Multi("alternative", std::move(alternative)));
  related.push_back(Leaf("image", "gif", "GIF89a", MimePart::Encoding::kBase64));
  MimePart rel = Multi("related", std::move(related));
  rel.params.emplace_back("type", "multipart/alternative");
  std::vector<MimePart> mixed;
  mixed.push_back(std::move(rel));
  mixed.push_back(Leaf("message", "rfc822", "Subject: x\r\n\r\nbody\r\n", MimePart::Encoding::kDefault));
  mixed.push_back(Text("plain", std::string(3000, 'q')));
  EXPECT_TRUE(Same(Multi("mixed", std::move(mixed))));
  // An empty multipart is left to GMime.
  std::string out;
  EXPECT_FALSE(WriteMimePart(Multi("mixed", {}), &out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
