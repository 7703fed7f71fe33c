// Mailbox names on the wire and the Message-ID the search uses.
#include <gtest/gtest.h>

#include "imap/imap_client.h"
#include "imap/mailbox_names.h"

TEST(ImapNames, ModifiedUtf7) {
  struct Case {
    const char* what;
    const char* utf8;
    const char* wire;
  } const cases[] = {
      {"ASCII as it is", "Sent Items", "Sent Items"},
      {"'&' doubled as &-", "R&D", "R&-D"},
      {"RFC 3501's example", "~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"a letter outside the BMP, a surrogate pair", "\xf0\x9f\x93\xa7", "&2D3c5w-"},
      {"a byte that is no UTF-8: U+FFFD", "a\xff", "a&,,0-"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToModifiedUtf7(c.utf8), c.wire) << c.what;
}

TEST(ImapNames, Components) {
  struct Case {
    const char* what;
    std::string name;
    char separator;
    const char* component;
  } const cases[] = {
      {"'/' in a name: the division slash", "a/b", '/', "a\xe2\x88\x95" "b"},
      {"'.' in a name under Maildir++: the one dot leader", "v1.2", '.', "v1\xe2\x80\xa4" "2"},
      {"'/' under Maildir++: the division slash too", "Q1/Q2", '.', "Q1\xe2\x88\x95" "Q2"},
      {"what some servers refuse: fullwidth", "a!b;<>^`{|}", '/',
       "a\xef\xbc\x81" "b\xef\xbc\x9b\xef\xbc\x9c\xef\xbc\x9e\xef\xbc\xbe\xef\xbd\x80"
       "\xef\xbd\x9b\xef\xbd\x9c\xef\xbd\x9d"},
      {"a line end and the LIST wildcards", "x\r\n%*", '/', "x____"},
      {"an empty name", "", '/', "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(MailboxComponent(c.name, c.separator), c.component) << c.what;
  EXPECT_EQ(MailboxWireName({"INBOX", "R&D", "a/b"}, '/', false), "INBOX/R&-D/a&IhU-b");
  EXPECT_EQ(MailboxWireName({"INBOX", "a/b"}, '/', true), "INBOX/a\xe2\x88\x95" "b");
}

TEST(ImapNames, Strings) {
  EXPECT_EQ(ImapString("a \"b\" \\c", false, false), "\"a \\\"b\\\" \\\\c\"");
  EXPECT_EQ(ImapString("two\r\nlines", false, true), "{10+}\r\ntwo\r\nlines");
  EXPECT_EQ(ImapString("caf\xc3\xa9", false, false), "{5}\r\ncaf\xc3\xa9");
  EXPECT_EQ(ImapString("caf\xc3\xa9", true, false), "\"caf\xc3\xa9\"");
}

TEST(ImapNames, MessageIdOfHeaders) {
  EXPECT_EQ(MessageIdOf("Subject: x\r\nmessage-id:\r\n  <a@b>  \r\n\r\nMessage-ID: <body@x>\r\n"),
            "<a@b>");
  EXPECT_EQ(MessageIdOf("Subject: x\r\n\r\nMessage-ID: <in the body>\r\n"), "");
  EXPECT_EQ(ImapDateTime(1709283605), "01-Mar-2024 09:00:05 +0000");
}
