#include "mailbox/mboxrd.h"

#include <time.h>

#include <cstdio>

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

}  // namespace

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
