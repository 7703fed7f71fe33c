// VTIMEZONE components from an appointment's time-zone definition, and the
// local wall times of instants in that zone, as libical values.
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <string>

#include "ical/time_zone_blob.h"

// A VTIMEZONE with TZID `tzid`: per rule a STANDARD (and DAYLIGHT when the
// rule has daylight time) whose yearly RRULE ends where the next rule starts;
// the first rule reaches back to 1601.  The caller owns it.
icalcomponent* NewZoneComponent(const ZoneDefinition& zone, const std::string& tzid);

// A floating DATE-TIME (or DATE) value of civil minutes since 1601 plus seconds.
icaltimetype IcalTimeOfMinutes(int64_t minutes, int seconds, bool isDate);
// The same in UTC.
icaltimetype IcalUtcOfMinutes(int64_t minutes, int seconds);
