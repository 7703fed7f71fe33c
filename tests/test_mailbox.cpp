// Mail folder forms: mboxrd From lines and quoting, Maildir flags and names,
// the envelope read from a message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mailbox/mail_envelope.h"
#include "mailbox/mboxrd.h"

namespace {

TEST(Mboxrd, FromLines) {
  struct Row {
    const char* sender;
    int64_t time;
    const char* line;
  };
  const Row rows[] = {
      {"alice@example.com", 0, "From alice@example.com Thu Jan  1 00:00:00 1970\r\n"},
      {"a@b", 1425658753, "From a@b Fri Mar  6 16:19:13 2015\r\n"},
      {"a@b", 1700000000, "From a@b Tue Nov 14 22:13:20 2023\r\n"},
      {"", 951782400, "From MAILER-DAEMON Tue Feb 29 00:00:00 2000\r\n"},
      {"a b@c", 0, "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\r\n"},
      {"a\tb@c", 0, "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\r\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(MboxFromLine(r.sender, r.time), r.line) << r.sender;
}

TEST(Mboxrd, QuotesEveryFromLineOnce) {
  struct Row {
    const char* message;
    const char* quoted;
  };
  const Row rows[] = {
      {"Subject: x\r\n\r\nFrom here\r\n", "Subject: x\r\n\r\n>From here\r\n"},
      {"a\r\n>From b\r\n>>From c\r\n", "a\r\n>>From b\r\n>>>From c\r\n"},
      {"From: header\r\n From x\r\nxFrom y\r\nFrom\r\n>From\r\n",
       "From: header\r\n From x\r\nxFrom y\r\nFrom\r\n>From\r\n"},
      {"a\r\nFrom the end", "a\r\n>From the end"},
      {"From first\nFrom second\n", ">From first\n>From second\n"},
      {"", ""},
  };
  for (const Row& r : rows) {
    std::string out;
    AppendMboxrdQuoted(r.message, &out);
    EXPECT_EQ(out, r.quoted) << r.message;
  }
}

TEST(Mboxrd, EntryEndsInABlankLine) {
  EXPECT_EQ(MboxEntry("a@b", 0, "S: x\r\n\r\nFrom y\r\n"),
            "From a@b Thu Jan  1 00:00:00 1970\r\nS: x\r\n\r\n>From y\r\n\r\n");
  EXPECT_EQ(MboxEntry("a@b", 0, "S: x\r\n\r\nno end"),
            "From a@b Thu Jan  1 00:00:00 1970\r\nS: x\r\n\r\nno end\r\n\r\n");
}

// The state lines mbox readers take, from the Maildir flags; a header's own
// state fields (folded ones too) are dropped, so that ours are the only ones.
TEST(Mboxrd, StatusLinesFromTheFlags) {
  struct Row {
    const char* message;
    const char* flags;
    const char* out;
  };
  const Row rows[] = {
      {"Subject: x\r\n\r\nbody\r\n", "", "Subject: x\r\nStatus: O\r\n\r\nbody\r\n"},
      {"Subject: x\r\n\r\n", "DFPRS", "Subject: x\r\nStatus: RO\r\nX-Status: AFT\r\n\r\n"},
      {"Subject: x\r\n\r\n", "P", "Subject: x\r\nStatus: O\r\n\r\n"},
      {"A: 1\r\nstatus: RO\r\nX-Status : D\r\nX-UID: 7\r\n X-UID: folded\r\nB: 2\r\n"
       "Content-Length: 0\r\nX-Keywords: $a\r\nX-IMAPbase: 1 2\r\nX-IMAP: 1\r\n\r\n"
       "Status: body line\r\n",
       "S", "A: 1\r\nB: 2\r\nStatus: RO\r\n\r\nStatus: body line\r\n"},
      {"X-Statusbar: kept\r\nNo colon here\r\nStatus: gone\r\n\r\n", "",
       "X-Statusbar: kept\r\nNo colon here\r\nStatus: O\r\n\r\n"},
      {"Subject: only a header", "R", "Subject: only a header\r\nStatus: O\r\nX-Status: A\r\n"},
      {"A: 1\n\nlf\n", "S", "A: 1\nStatus: RO\r\n\nlf\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(WithMboxStatus(r.message, r.flags), r.out) << r.message;
}

void SetInt(MessageTree* m, uint16_t id, int32_t value) {
  MapiProp p;
  p.type = kPtI4;
  p.bytes.assign(8, 0);
  std::memcpy(p.bytes.data(), &value, 4);
  m->props.props[id] = p;
}

void SetText(MessageTree* m, uint16_t id, const std::string& ascii) {
  MapiProp p;
  p.type = kPtUnicode;
  for (char c : ascii) {
    p.bytes.push_back(static_cast<uint8_t>(c));
    p.bytes.push_back(0);
  }
  m->props.props[id] = p;
}

void SetTime(MessageTree* m, uint16_t id, int64_t unixSeconds) {
  MapiProp p;
  p.type = kPtSysTime;
  const uint64_t ticks = (static_cast<uint64_t>(unixSeconds) + 11644473600ull) * 10000000ull;
  p.bytes.assign(8, 0);
  std::memcpy(p.bytes.data(), &ticks, 8);
  m->props.props[id] = p;
}

TEST(Maildir, FlagsFromTheMessage) {
  enum : uint16_t { kFlags = 0x0E07, kIcon = 0x1080, kVerb = 0x1081, kFlagStatus = 0x1090 };
  struct Row {
    std::vector<std::pair<uint16_t, int32_t>> props;
    const char* flags;
  };
  const Row rows[] = {
      {{}, ""},
      {{{kFlags, 0x1}}, "S"},
      {{{kFlags, 0x2}}, ""},  // unmodified only
      {{{kFlags, 0x9}}, "DS"},
      {{{kFlagStatus, 2}}, "F"},
      {{{kFlagStatus, 1}}, ""},  // complete: no longer flagged
      {{{kVerb, 102}}, "R"},
      {{{kVerb, 103}}, "R"},
      {{{kVerb, 104}}, "P"},
      {{{kIcon, 0x105}}, "R"},
      {{{kIcon, 0x106}}, "P"},
      {{{kIcon, 0x100}}, ""},
      {{{kFlags, 0x9}, {kFlagStatus, 2}, {kVerb, 104}, {kIcon, 0x105}}, "DFPRS"},
  };
  for (const Row& r : rows) {
    MessageTree m;
    for (const auto& [id, value] : r.props) SetInt(&m, id, value);
    EXPECT_EQ(MaildirFlags(m), r.flags);
  }
  EXPECT_EQ(MaildirFileName(1700000000, 0x200044, "FS"), "1700000000.0x200044.pstfilter:2,FS");
  EXPECT_EQ(MaildirFileName(0, 0x21, ""), "0.0x21.pstfilter:2,");
}

TEST(Envelope, SenderAndTime) {
  enum : uint16_t {
    kSubmit = 0x0039,
    kSrType = 0x0064,
    kSrEmail = 0x0065,
    kSType = 0x0C1E,
    kSEmail = 0x0C1F,
    kDelivery = 0x0E06,
    kCreation = 0x3007,
    kSSmtp = 0x5D01,
    kSrSmtp = 0x5D02,
  };
  struct Row {
    std::vector<std::pair<uint16_t, const char*>> props;
    const char* sender;
  };
  const Row rows[] = {
      {{{kSrSmtp, "rep@example.com"}, {kSSmtp, "sender@example.com"}}, "rep@example.com"},
      {{{kSSmtp, "sender@example.com"}}, "sender@example.com"},
      {{{kSrType, "SMTP"}, {kSrEmail, "a@example.com"}}, "a@example.com"},
      {{{kSrType, "EX"}, {kSrEmail, "/o=org/cn=a"}, {kSType, "smtp"}, {kSEmail, "b@example.com"}},
       "b@example.com"},
      {{{kSrType, "EX"}, {kSrEmail, "/o=org/cn=a"}}, ""},
      {{{kSrSmtp, "no at sign"}}, ""},
  };
  for (const Row& r : rows) {
    MessageTree m;
    for (const auto& [id, text] : r.props) SetText(&m, id, text);
    EXPECT_EQ(EnvelopeSender(m, 1252), r.sender);
  }
  MessageTree m;
  EXPECT_EQ(MessageUnixTime(m), 0);
  SetTime(&m, kCreation, 100);
  EXPECT_EQ(MessageUnixTime(m), 100);
  SetTime(&m, kDelivery, 200);
  EXPECT_EQ(MessageUnixTime(m), 200);
  SetTime(&m, kSubmit, 300);
  EXPECT_EQ(MessageUnixTime(m), 300);
}

}  // namespace
