// What the index keeps of one message: its words as text, read from the
// message tree the filter wrote in memory (message/message_tree.h), each
// field cut to a bound so that no item can make the index hold more than
// kMaxItemText of it.  The body is the plain text (PidTagBody), else the
// HTML body as text, else the RTF body's text (an HTML encapsulated in it
// read as HTML).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "message/message_tree.h"

struct ItemText {
  std::string subject;
  std::string sender;       // "Name <address>", or either alone
  std::string recipients;   // the same for each recipient, "; " between them
  std::string body;
  std::string attachments;  // file names (an attached message: its subject), "; " between
  bool hasAttachment = false;
};

// The bounds, in bytes of UTF-8 (a cut falls on a character boundary).
constexpr size_t kMaxFieldText = size_t{4} << 10;     // subject, sender
constexpr size_t kMaxListText = size_t{64} << 10;     // recipients, attachment names
constexpr size_t kMaxBodyText = size_t{512} << 10;    // body
constexpr size_t kMaxBodySource = size_t{4} << 20;    // HTML or RTF read to make it
constexpr size_t kMaxItemText = 2 * kMaxFieldText + 2 * kMaxListText + kMaxBodyText;

// The message's fields; 8-bit strings in its code page (else `codepage`).
void ReadItemText(const MessageTree& message, uint32_t codepage, ItemText* out);

// The text of an HTML document: tags dropped (block elements a line end),
// script, style and comments left out, character references decoded, runs
// of blanks made one; at most `limit` bytes.
std::string HtmlAsText(std::string_view html, size_t limit);

// `text` cut to at most `limit` bytes on a character boundary.
void CutUtf8(std::string* text, size_t limit);
