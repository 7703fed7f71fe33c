// The mboxrd form of a mail folder file: each message is a "From " line
// (the envelope sender and the message's date in asctime form, UTC), the
// message with every line that matches ^>*From  quoted with one more '>'
// (so a reader takes exactly one '>' away again), and a blank line.  The
// message keeps the CRLF line ends the Internet message has; the From line
// and the blank line that end an entry use CRLF too, so that an entry is
// one kind of line end throughout.
#pragma once

#include <cstdint>
#include <string>

// "Thu Jan  1 00:00:00 1970" for seconds since 1970 (UTC; the C locale's
// names, the day of the month padded with a blank).
std::string AsctimeText(int64_t unixSeconds);

// "From SENDER DATE\r\n"; a sender that is empty or holds a blank or a
// control character is written as MAILER-DAEMON.
std::string MboxFromLine(const std::string& sender, int64_t unixSeconds);

// Appends `message` with its From-lines quoted (mboxrd).
void AppendMboxrdQuoted(const std::string& message, std::string* out);

// A whole entry: From line, quoted message (a line end added when it has
// none at its end) and the blank line.
std::string MboxEntry(const std::string& sender, int64_t unixSeconds, const std::string& message);

// The message with its state as mbox readers keep it (mutt, Thunderbird,
// Dovecot's mbox driver, Python's mailbox), from the Maildir flags:
// "Status: RO" for a read message, "Status: O" else (every message is an old
// one, as the Maildir's cur/ says), and "X-Status:" with A (replied), F
// (flagged) and T (a draft) when any applies.  These lines go at the end of
// the header block, and the header's own Status, X-Status, X-Keywords,
// X-UID, X-IMAP, X-IMAPbase and Content-Length fields (a stored transport
// header may hold any of them; mbox readers take them as the mailbox's own
// state) are dropped with their continuation lines.  Forwarded (P) has no
// letter here.
std::string WithMboxStatus(const std::string& message, const std::string& maildirFlags);
