// Mailbox names on the wire: a folder's path as one IMAP mailbox name.
//
// A component is the store folder's name with what cannot stand in a name
// replaced: the server's hierarchy separator by a character that looks like
// it (so a folder "a/b" stays one folder, "a∕b"), and likewise '/' on any
// server and the characters some servers refuse in a name (! ; < > ^ ` { | }
// by their fullwidth forms), control characters and the LIST wildcards '%'
// and '*' by '_', an empty name by "_".  The name is
// then modified UTF-7 (RFC 3501 5.1.3), or UTF-8 where the server took
// UTF8=ACCEPT.
#pragma once

#include <string>
#include <vector>

// Text (UTF-8) as modified UTF-7.
std::string ToModifiedUtf7(const std::string& utf8);
// One store folder name as a mailbox name component (UTF-8).
std::string MailboxComponent(const std::string& name, char separator);
// The components joined with the separator, in the wire's encoding.
std::string MailboxWireName(const std::vector<std::string>& components, char separator,
                            bool utf8);
// An IMAP quoted string, or a literal when the text cannot be quoted
// (a line end, a NUL, 8-bit bytes without UTF-8): "{n}\r\n..." or, with
// `nonSync`, "{n+}\r\n...".
std::string ImapString(const std::string& text, bool utf8, bool nonSync);
// Whether ImapString gives a quoted string.
bool ImapQuotable(const std::string& text, bool utf8);
