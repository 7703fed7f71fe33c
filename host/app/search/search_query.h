// A search as a person types it, read into what the index asks SQLite:
//   word            the word anywhere but the folder (subject, sender,
//                   recipients, body, attachment names)
//   "two words"     the words one after the other
//   from:W  to:W  subject:W  folder:W   the word (or "phrase") in that field;
//                   to: is any recipient, folder: a word of the folder path
//   has:attachment  items with an attachment
//   before:D  after:D   dated before the day D (YYYY-MM-DD, UTC), or on D or later
// Terms are joined by AND.  Every word becomes a quoted FTS5 string (a
// quote in it doubled), so nothing typed is ever an FTS5 operator: OR,
// NEAR(, *, - and ^ are words to look for, and punctuation alone (a term
// with no letter or digit) is dropped.  `name:` of no known name is a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"

struct ParsedQuery {
  std::string match;  // the FTS5 MATCH expression; "" when the query has no words
  bool hasAttachment = false;
  std::optional<int64_t> before, after;  // Unix seconds: date < before, date >= after
};

constexpr size_t kMaxQueryBytes = 4096;
constexpr size_t kMaxQueryTerms = 64;

// kUsage with a message for a query that cannot be read: too long, too many
// terms, a date that is no YYYY-MM-DD, has: of anything but attachment, or
// nothing to search for.
Status ParseSearchQuery(const std::string& text, ParsedQuery* out);
