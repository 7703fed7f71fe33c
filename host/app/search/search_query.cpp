#include "search/search_query.h"

#include <cctype>
#include <cstdio>
#include <string_view>
#include <vector>

#include "mime/mime_text.h"
#include "pim/civil_time.h"

namespace {

// The columns a plain word is looked for in: all but the folder.
constexpr char kAnyColumn[] = "{subject sender recipients body attachments}";

struct Term {
  std::string field;  // lower-case; "" for a plain word or phrase
  std::string value;
};

// Splits the query into terms: blanks between them, a "phrase" (to its
// closing quote or the end) whole, name:"a phrase" one term.
std::vector<Term> SplitTerms(const std::string& text) {
  std::vector<Term> terms;
  size_t i = 0;
  auto quoted = [&](std::string* value) {
    ++i;  // the opening quote
    const size_t end = text.find('"', i);
    *value = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? text.size() : end + 1;
  };
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    Term t;
    if (text[i] == '"') {
      quoted(&t.value);
      terms.push_back(std::move(t));
      continue;
    }
    size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
           text[end] != '"')
      ++end;
    std::string word = text.substr(i, end - i);
    i = end;
    const size_t colon = word.find(':');
    if (colon != std::string::npos && colon > 0) {
      std::string field = word.substr(0, colon);
      for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      static const char* const kFields[] = {"from",   "to",     "subject", "folder",
                                            "has",    "before", "after"};
      for (const char* known : kFields) {
        if (field != known) continue;
        t.field = field;
        t.value = word.substr(colon + 1);
        if (t.value.empty() && i < text.size() && text[i] == '"') quoted(&t.value);
        break;
      }
    }
    if (t.field.empty()) t.value = std::move(word);
    terms.push_back(std::move(t));
  }
  return terms;
}

// Whether the tokenizer (unicode61: letters and digits are words, the rest
// separates them) finds a word in `value`.  Beyond ASCII, the punctuation,
// symbols and blanks people paste (Latin-1's signs, dashes and quotes, arrows
// and shapes, CJK and full-width punctuation, emoji) count as none: an FTS5
// phrase without a word matches nothing, and would empty the whole query.
bool HasWord(const std::string& value) {
  static const struct {
    uint32_t first, last;
  } kNoWord[] = {{0x80, 0xA9},       {0xAB, 0xB1},       {0xB4, 0xB4},       {0xB6, 0xB8},
                 {0xBB, 0xBB},       {0xBF, 0xBF},       {0xD7, 0xD7},       {0xF7, 0xF7},
                 {0x2000, 0x206F},   {0x2190, 0x23FF},   {0x2500, 0x27BF},   {0x2B00, 0x2BFF},
                 {0x3000, 0x3004},   {0x3008, 0x3020},   {0x3030, 0x3030},   {0xFE10, 0xFE1F},
                 {0xFE30, 0xFE4F},   {0xFF01, 0xFF0F},   {0xFF1A, 0xFF20},   {0xFF3B, 0xFF40},
                 {0xFF5B, 0xFF65},   {0xFFFD, 0xFFFD},   {0x1F000, 0x1FAFF}};
  const std::string text = ValidUtf8(value);
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (std::isalnum(b)) return true;
      ++i;
      continue;
    }
    const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    uint32_t c = b & (0x3F >> (n - 1));
    for (size_t k = 1; k < n && i + k < text.size(); ++k)
      c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    bool word = true;
    for (const auto& r : kNoWord) word = word && (c < r.first || c > r.last);
    if (word) return true;
  }
  return false;
}

// `value` as an FTS5 string: in double quotes, a quote in it doubled,
// controls made blanks.
std::string FtsString(const std::string& value) {
  std::string out = "\"";
  for (char c : ValidUtf8(value)) {
    if (c == '"') out += "\"\"";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += ' ';
    else out += c;
  }
  return out + "\"";
}

// YYYY-MM-DD as Unix seconds at 00:00 UTC; false for anything else.
bool ParseDay(const std::string& text, int64_t* seconds) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
    return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  if (y < 1601 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  *seconds = (DaysFromCivil(y, m, d) - DaysFromCivil(1970, 1, 1)) * 86400;
  return true;
}

}  // namespace

Status ParseSearchQuery(const std::string& text, ParsedQuery* out) {
  *out = ParsedQuery{};
  if (text.size() > kMaxQueryBytes)
    return {StatusCode::kUsage,
            "the query is longer than " + std::to_string(kMaxQueryBytes) + " bytes"};
  const std::vector<Term> terms = SplitTerms(text);
  if (terms.size() > kMaxQueryTerms)
    return {StatusCode::kUsage,
            "the query has more than " + std::to_string(kMaxQueryTerms) + " terms"};
  std::vector<std::string> parts;
  for (const Term& t : terms) {
    if (t.field == "has") {
      if (t.value != "attachment" && t.value != "attachments")
        return {StatusCode::kUsage, "has: takes only 'attachment'"};
      out->hasAttachment = true;
      continue;
    }
    if (t.field == "before" || t.field == "after") {
      int64_t day = 0;
      if (!ParseDay(t.value, &day))
        return {StatusCode::kUsage, t.field + ": takes a day as YYYY-MM-DD"};
      (t.field == "before" ? out->before : out->after) = day;
      continue;
    }
    if (!HasWord(t.value)) continue;
    const char* column = t.field.empty()        ? kAnyColumn
                         : t.field == "from"    ? "sender"
                         : t.field == "to"      ? "recipients"
                                                : t.field.c_str();  // subject, folder
    parts.push_back(std::string(column) + " : " + FtsString(t.value));
  }
  for (const std::string& p : parts) out->match += (out->match.empty() ? "" : " AND ") + p;
  if (out->match.empty() && !out->hasAttachment && !out->before && !out->after)
    return {StatusCode::kUsage, "the query has no words to search for"};
  return StatusCode::kOk;
}
