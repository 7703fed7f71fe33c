// Time-zone definitions of appointments ([MS-OXOCAL]).
//
// TZDEFINITION (2.2.1.41), PidLidAppointmentTimeZoneDefinitionStartDisplay /
// EndDisplay / Recur:
//   u8 MajorVersion 0x02, u8 MinorVersion 0x01, u16 cbHeader,
//   then cbHeader bytes: u16 Reserved 0x0002, u16 cchKeyName,
//   UTF-16 KeyName[cchKeyName], u16 cRules (1-1024);
//   then cRules TZRULEs (2.2.1.40), 66 bytes each:
//   u8 0x02, u8 0x01, u16 Reserved 0x003E, u16 TZRuleFlags (0x0001
//   recur-current, 0x0002 effective), u16 wYear, 14 bytes unused,
//   i32 lBias, i32 lStandardBias, i32 lDaylightBias,
//   SYSTEMTIME stStandardDate, SYSTEMTIME stDaylightDate.
// PidLidTimeZoneStruct (2.2.1.39), 48 bytes:
//   i32 lBias, i32 lStandardBias, i32 lDaylightBias, u16 wStandardYear,
//   SYSTEMTIME stStandardDate, u16 wDaylightYear, SYSTEMTIME stDaylightDate.
// SYSTEMTIME: u16 wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond,
// wMilliseconds; with wYear 0 a yearly rule "the wDay-th (5 = last)
// wDayOfWeek of wMonth"; wMonth 0 in both dates: no daylight time.
// UTC = local + lBias + (lStandardBias or lDaylightBias), in minutes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ZoneDate {
  uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0;
};

struct ZoneRule {
  uint16_t flags = 0, year = 0;
  int32_t bias = 0, standardBias = 0, daylightBias = 0;
  ZoneDate standardDate, daylightDate;
  bool hasDaylight() const { return standardDate.month != 0; }
};

struct ZoneDefinition {
  std::string keyName;          // UTF-8; may be empty (TZSTRUCT)
  std::vector<ZoneRule> rules;  // by year, ascending
};

// false with *error for a cut-short blob, a version or count outside the
// format, or an impossible rule (month > 12, weekday > 6, week 0 or > 5,
// hour > 23, minute > 59, a bias beyond 14 hours, daylight dates on one
// side only).
[[nodiscard]] bool ParseTimeZoneDefinition(const uint8_t* data, size_t length, ZoneDefinition* out,
                                           std::string* error);
[[nodiscard]] bool ParseTimeZoneStruct(const uint8_t* data, size_t length, ZoneDefinition* out,
                                       std::string* error);

// The rule in force in a year: the last whose wYear is not after it, else the first.
const ZoneRule& ZoneRuleForYear(const ZoneDefinition& zone, int year);
// Minutes to add to UTC for local time at a UTC instant (minutes since 1601).
int32_t ZoneOffsetAtUtc(const ZoneDefinition& zone, int64_t utcMinutes);
// The UTC instant of a local wall time (the standard side for a time that
// occurs twice, the later offset for one skipped).
int64_t ZoneUtcFromLocal(const ZoneDefinition& zone, int64_t localMinutes);
// The local wall minute (since 1601) of a rule's transition in a year.
int64_t ZoneTransitionLocal(const ZoneDate& d, int year);
