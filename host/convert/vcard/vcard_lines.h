// vCard content lines ([RFC 6350] 3.2-3.4, [RFC 2426] 2.1.3-2.6): written
// here because no Debian library writes vCard.  A line is
// `NAME;PARAM=value:VALUE`, CRLF-terminated, folded so that no physical
// line passes 75 octets (a fold is CRLF and one space, never inside a UTF-8
// sequence).  Text values escape backslash, comma, semicolon and newline;
// parameter values are quoted when they hold ':' or ';' (a comma lists values).  What
// checks it: Python's vobject, Radicale (CardDAV PUT and read-back), and
// the round-trip rows of tests/test_vcard.cpp.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct VcardParam {
  std::string name, value;
};

// A text value with \\, \, \; and \n escapes (CR LF and lone CR as \n).
std::string VcardEscapeText(const std::string& utf8);
// A structured value: components escaped and joined with ';'.
std::string VcardJoinComponents(const std::vector<std::string>& parts);
// A URI value (MEMBER, PHOTO's data: URI); nullopt when it holds a control,
// a space or DEL, which no URI has.
std::optional<std::string> VcardUri(const std::string& uri);
// Appends one folded content line; `value` is already escaped (a TEXT
// value by VcardEscapeText, a URI by VcardUri).  Any control but TAB still
// in the name or value is dropped here: no value ends a line early.
void VcardAppendLine(const std::string& name, const std::vector<VcardParam>& params,
                     const std::string& value, std::string* out);
// Folds a logical line (without its CRLF) at 75 octets and appends it with CRLF.
void VcardAppendFolded(const std::string& line, std::string* out);
// Invalid UTF-8 bytes replaced by U+FFFD; C0 controls other than TAB dropped.
std::string VcardCleanText(const std::string& utf8);
std::string Base64Encode(const std::vector<uint8_t>& bytes);
