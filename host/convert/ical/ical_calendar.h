// iCalendar ([RFC 5545], mapped as [MS-OXCICAL] exports Calendar objects)
// of appointments, meeting messages and tasks, built and written by libical.
//
// What is written (export direction of [MS-OXCICAL] 2.1.3.1.1):
//   VCALENDAR  PRODID, VERSION 2.0, METHOD (PUBLISH; REQUEST, CANCEL, REPLY
//              for meeting messages), one VTIMEZONE per zone used
//   VEVENT     UID (PidLidGlobalObjectId), DTSTAMP, CREATED, LAST-MODIFIED,
//              SUMMARY, LOCATION, DESCRIPTION (PidTagBody), DTSTART / DTEND
//              in the item's zone (DATE for all-day), RRULE, EXDATE, CLASS,
//              PRIORITY, TRANSP, X-MICROSOFT-CDO-BUSYSTATUS, SEQUENCE,
//              CATEGORIES, ORGANIZER, ATTENDEE, VALARM
//   VEVENT     per modified instance: RECURRENCE-ID and its changed fields
//   VTODO      tasks: SUMMARY, DESCRIPTION, DTSTART, DUE, COMPLETED, STATUS,
//              PERCENT-COMPLETE, PRIORITY, CLASS, CATEGORIES, VALARM
// Parts that cannot be read (a recurrence or zone blob refused by its
// parser) are left out with a warning; the rest is written.
#pragma once

#include <string>
#include <vector>

#include "pim/pim_message.h"

struct CalendarOptions {
  // The UID of an item without a PidLidGlobalObjectId (e.g. from the store
  // and the item's key), so that output stays deterministic.
  std::string fallbackUid;
};

struct CalendarItem {
  const PimMessage* message = nullptr;
  CalendarOptions options;
};

struct CalendarText {
  std::string text;                   // CRLF lines, folded at 75 octets
  std::vector<std::string> warnings;  // what was left out, and why
};

// One VCALENDAR for one item; false with *error when the item is not a
// calendar item or has nothing to write.
[[nodiscard]] bool BuildCalendar(const PimMessage& m, const CalendarOptions& options,
                                 CalendarText* out, std::string* error);
// One VCALENDAR for several items (a folder): METHOD PUBLISH, zones shared
// by TZID; items that fail are left out with a warning.
[[nodiscard]] bool BuildFolderCalendar(const std::vector<CalendarItem>& items, CalendarText* out,
                                       std::string* error);

// The errors libical's own parser reports on a calendar text (its
// X-LIC-ERROR properties); empty when it reads clean.
std::vector<std::string> CalendarParseErrors(const std::string& text);

// The UID [MS-OXCICAL] derives from a PidLidGlobalObjectId: the text after a
// "vCal-Uid" marker, else the upper-case hex of the id with its instance
// date zeroed (the same for a series and its instances).
std::string UidFromGlobalObjectId(const std::vector<uint8_t>& id);
