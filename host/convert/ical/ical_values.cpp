#include "ical/ical_values.h"

#include "pim/folded_line.h"

namespace {

bool Control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// The colon that ends a line's name and parameters (none inside quotes).
size_t ValueStart(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else if (line[i] == ':' && !quoted)
      return i + 1;
  }
  return std::string::npos;
}

bool IsCategories(const std::string& line) {
  static const char kName[] = "CATEGORIES";
  if (line.size() < sizeof kName) return false;
  for (size_t i = 0; i + 1 < sizeof kName; ++i)
    if ((line[i] & ~0x20) != kName[i]) return false;
  return line[sizeof kName - 1] == ':' || line[sizeof kName - 1] == ';';
}

}  // namespace

std::string IcalText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += '\n';
    } else if (c == '\n' || !Control(c)) {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string IcalParam(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n')
      out += ' ';
    else if (!Control(c))
      out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> IcalUri(const std::string& uri) {
  for (unsigned char c : uri)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  return uri;
}

void IcalEscapeCategoryCommas(std::string* text) {
  if (text->find("CATEGORIES") == std::string::npos &&
      text->find("categories") == std::string::npos)
    return;
  std::string out;
  out.reserve(text->size() + 64);
  size_t pos = 0;
  while (pos < text->size()) {
    // One logical line: its physical lines up to a CRLF not followed by a
    // space or TAB.
    size_t end = pos;
    std::string line;
    for (;;) {
      const size_t crlf = text->find("\r\n", end);
      if (crlf == std::string::npos) {
        line.append(*text, end, std::string::npos);
        end = text->size();
        break;
      }
      line.append(*text, end, crlf - end);
      end = crlf + 2;
      if (end >= text->size() || ((*text)[end] != ' ' && (*text)[end] != '\t')) break;
      ++end;
    }
    const size_t value = IsCategories(line) ? ValueStart(line) : std::string::npos;
    if (value == std::string::npos || line.find(',', value) == std::string::npos) {
      out.append(*text, pos, end - pos);
    } else {
      std::string escaped = line.substr(0, value);
      for (size_t i = value; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          escaped.append(line, i, 2);
          ++i;
          continue;
        }
        if (line[i] == ',') escaped += '\\';
        escaped += line[i];
      }
      AppendFoldedLine(escaped, &out);
    }
    pos = end;
  }
  *text = std::move(out);
}
