// The folding of a content line shared by iCalendar ([RFC 5545] 3.1) and
// vCard ([RFC 6350] 3.2): no physical line passes 75 octets, a fold is CRLF
// and one space, never inside a UTF-8 sequence.
#pragma once

#include <string>

// Appends the logical line (without its CRLF) folded, and its CRLF.
void AppendFoldedLine(const std::string& line, std::string* out);
