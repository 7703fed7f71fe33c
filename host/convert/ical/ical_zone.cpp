#include "ical/ical_zone.h"

#include <algorithm>
#include <cstdio>

#include "pim/civil_time.h"

icaltimetype IcalTimeOfMinutes(int64_t minutes, int seconds, bool isDate) {
  const CivilTime c = CivilFromMinutes(minutes);
  icaltimetype t = icaltime_null_time();
  t.year = c.year;
  t.month = c.month;
  t.day = c.day;
  if (isDate) {
    t.is_date = 1;
  } else {
    t.hour = c.hour;
    t.minute = c.minute;
    t.second = seconds;
  }
  t.zone = nullptr;
  return t;
}

icaltimetype IcalUtcOfMinutes(int64_t minutes, int seconds) {
  icaltimetype t = IcalTimeOfMinutes(minutes, seconds, false);
  t.zone = icaltimezone_get_utc_timezone();
  return t;
}

namespace {

const char* const kDayNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// FREQ=YEARLY rule of a transition date from `year`, ending before
// `endYear` (0: never).  The end is a COUNT, not an UNTIL: Python's
// icalendar with dateutil refuses a UTC UNTIL beside the floating DTSTART
// that RFC 5545 prescribes for these observances.
std::string YearlyRule(const ZoneDate& d, int year, int endYear) {
  char rule[128];
  if (d.year == 0) {
    const int n = d.day >= 5 ? -1 : d.day;
    std::snprintf(rule, sizeof rule, "FREQ=YEARLY;BYMONTH=%d;BYDAY=%d%s", d.month, n,
                  kDayNames[d.dayOfWeek]);
  } else {
    std::snprintf(rule, sizeof rule, "FREQ=YEARLY;BYMONTH=%d;BYMONTHDAY=%d", d.month, d.day);
  }
  std::string text = rule;
  if (endYear > 0) text += ";COUNT=" + std::to_string(std::max(1, endYear - year));
  return text;
}

icalcomponent* NewObservance(icalcomponent_kind kind, int64_t startLocal, int32_t from, int32_t to,
                             const std::string& rrule) {
  icalcomponent* c = icalcomponent_new(kind);
  icalcomponent_add_property(c, icalproperty_new_dtstart(IcalTimeOfMinutes(startLocal, 0, false)));
  icalcomponent_add_property(c, icalproperty_new_tzoffsetfrom(from * 60));
  icalcomponent_add_property(c, icalproperty_new_tzoffsetto(to * 60));
  if (!rrule.empty())
    icalcomponent_add_property(
        c, icalproperty_new_rrule(icalrecurrencetype_from_string(rrule.c_str())));
  return c;
}

}  // namespace

icalcomponent* NewZoneComponent(const ZoneDefinition& zone, const std::string& tzid) {
  icalcomponent* tz = icalcomponent_new(ICAL_VTIMEZONE_COMPONENT);
  icalcomponent_add_property(tz, icalproperty_new_tzid(tzid.c_str()));
  int32_t previous = -(zone.rules.front().bias + zone.rules.front().standardBias);
  for (size_t i = 0; i < zone.rules.size(); ++i) {
    const ZoneRule& r = zone.rules[i];
    const int year = i == 0 ? 1601 : r.year;
    const int endYear = i + 1 < zone.rules.size() ? zone.rules[i + 1].year : 0;
    const int32_t standard = -(r.bias + r.standardBias);
    const int32_t daylight = -(r.bias + r.daylightBias);
    if (!r.hasDaylight()) {
      const int64_t start = DaysFromCivil(year, 1, 1) * 1440;
      icalcomponent_add_component(
          tz, NewObservance(ICAL_XSTANDARD_COMPONENT, start, previous, standard, ""));
      previous = standard;
      continue;
    }
    icalcomponent_add_component(
        tz, NewObservance(ICAL_XSTANDARD_COMPONENT, ZoneTransitionLocal(r.standardDate, year),
                          daylight, standard, YearlyRule(r.standardDate, year, endYear)));
    icalcomponent_add_component(
        tz, NewObservance(ICAL_XDAYLIGHT_COMPONENT, ZoneTransitionLocal(r.daylightDate, year),
                          standard, daylight, YearlyRule(r.daylightDate, year, endYear)));
    previous = standard;
  }
  return tz;
}
