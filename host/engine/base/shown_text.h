// Text that a terminal or a log takes as text: what a store path or a name
// from a store may hold that a terminal would obey instead of show.
#pragma once

#include <cstdint>
#include <string>

// Characters a terminal obeys rather than shows, above the C0 range: the C1
// controls (U+0080-U+009F), the bidirectional formatting characters (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and paragraph
// separators (U+2028, U+2029).
bool IsTerminalControl(uint32_t c);

// The character at text[*i] of valid UTF-8 (shortest form, no surrogate, at
// most U+10FFFF): its code point, *i moved past it; else -1 and *i moved by
// one byte.
int32_t DecodeUtf8At(const std::string& text, size_t* i);

// The text with C0 controls, DEL and bytes that are not UTF-8 as "\xNN"
// and the characters IsTerminalControl names as "\uXXXX"; the rest as it
// is.  For paths and names on stderr.
std::string ShownText(const std::string& text);
