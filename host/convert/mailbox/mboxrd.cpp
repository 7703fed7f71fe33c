#include "mailbox/mboxrd.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>

std::string AsctimeText(int64_t unixSeconds) {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  if (gmtime_r(&t, &parts) == nullptr || parts.tm_year + 1900 > 9999 || parts.tm_year + 1900 < 0) {
    parts = tm{};
    parts.tm_mday = 1;
    parts.tm_year = 70;
    parts.tm_wday = 4;
  }
  char text[80];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", kDays[parts.tm_wday % 7],
                kMonths[parts.tm_mon % 12], parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec, parts.tm_year + 1900);
  return text;
}

std::string MboxFromLine(const std::string& sender, int64_t unixSeconds) {
  bool usable = !sender.empty();
  for (unsigned char c : sender)
    if (c <= 0x20 || c == 0x7F) usable = false;
  return "From " + (usable ? sender : std::string("MAILER-DAEMON")) + " " +
         AsctimeText(unixSeconds) + "\r\n";
}

namespace {

// Whether the line starting at `at` is ">*From ".
bool IsFromLine(const std::string& text, size_t at) {
  while (at < text.size() && text[at] == '>') ++at;
  return text.compare(at, 5, "From ") == 0;
}

// Whether the header line from `at` to `lineEnd` is a field the mbox keeps
// its own state in (WithMboxStatus).
bool IsMboxStateField(const std::string& text, size_t at, size_t lineEnd) {
  static const char* const kNames[] = {"status", "x-status",   "x-keywords",    "x-uid",
                                       "x-imap", "x-imapbase", "content-length"};
  const size_t colon = text.find(':', at);
  if (colon == std::string::npos || colon >= lineEnd) return false;
  size_t end = colon;
  while (end > at && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  for (const char* name : kNames) {
    const size_t n = std::strlen(name);
    if (end - at != n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i)
      same = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + i]))) == name[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

std::string WithMboxStatus(const std::string& message, const std::string& maildirFlags) {
  const auto has = [&](char c) { return maildirFlags.find(c) != std::string::npos; };
  std::string state = has('S') ? "Status: RO\r\n" : "Status: O\r\n";
  std::string x;
  if (has('R')) x += 'A';
  if (has('F')) x += 'F';
  if (has('D')) x += 'T';
  if (!x.empty()) state += "X-Status: " + x + "\r\n";
  std::string out;
  out.reserve(message.size() + state.size());
  bool dropping = false;
  size_t at = 0;
  while (at < message.size()) {
    size_t end = message.find('\n', at);
    end = end == std::string::npos ? message.size() : end + 1;
    const bool blank = message[at] == '\n' || message.compare(at, 2, "\r\n") == 0;
    if (blank) break;  // the header block ends here
    const bool continuation = message[at] == ' ' || message[at] == '\t';
    if (!continuation) dropping = IsMboxStateField(message, at, end);
    if (!dropping) out.append(message, at, end - at);
    at = end;
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += state;
  out.append(message, at, std::string::npos);
  return out;
}

void AppendMboxrdQuoted(const std::string& message, std::string* out) {
  out->reserve(out->size() + message.size() + 64);
  for (size_t at = 0; at < message.size();) {
    size_t end = message.find('\n', at);
    end = end == std::string::npos ? message.size() : end + 1;
    if (IsFromLine(message, at)) out->push_back('>');
    out->append(message, at, end - at);
    at = end;
  }
}

std::string MboxEntry(const std::string& sender, int64_t unixSeconds, const std::string& message) {
  std::string entry = MboxFromLine(sender, unixSeconds);
  AppendMboxrdQuoted(message, &entry);
  if (!message.empty() && message.back() != '\n') entry += "\r\n";
  entry += "\r\n";
  return entry;
}
