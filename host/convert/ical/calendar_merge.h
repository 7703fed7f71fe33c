// Calendars of single items (as BuildCalendar writes them, one VCALENDAR
// each) joined into one VCALENDAR, an item at a time, for a folder's
// calendar file: the items' components in the order given, METHOD PUBLISH,
// each VTIMEZONE once by TZID, written before the first item that uses it.
// A zone whose TZID is taken by a zone of other rules is renamed
// "TZID (2)", "TZID (3)" (and the item's TZID parameters with it), as
// BuildFolderCalendar does; so for the same items both name the zones alike.
//
// The items come as text, not as messages: the worker processes convert
// them (they hold the message), the main process joins what they spooled.
// Each item is parsed by libical and its components written again by it,
// so only what libical reads clean goes in; the merger holds only the
// zones written so far, never the items, so a folder of any size is joined
// in little memory.
#pragma once

#include <map>
#include <utility>
#include <string>

class CalendarMerger {
 public:
  // Appends to *out the item's part of the joined calendar (the calendar's
  // opening lines before the first item).  false with *error, nothing
  // appended, when the text is not one VCALENDAR that libical reads
  // without error.
  [[nodiscard]] bool Add(const std::string& itemCalendar, std::string* out, std::string* error);
  // The calendar's last line ("" when no item was added).
  std::string End() const;
  size_t items() const { return items_; }

 private:
  std::map<std::string, std::string> zones_;  // TZID -> its VTIMEZONE as written
  // (TZID, VTIMEZONE as the item has it) -> the TZID it was written as.
  std::map<std::pair<std::string, std::string>, std::string> seen_;
  std::map<std::string, int> nextNumber_;  // TZID -> n of its next "TZID (n)"
  size_t items_ = 0;
};
