// Calendar arithmetic on minutes since 1601-01-01 00:00 (the unit of the
// recurrence and time-zone blobs) and on FILETIME ticks (100 ns since 1601).
#pragma once

#include <cstdint>
#include <optional>

struct CivilTime {
  int year = 1601, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Days from 1601-01-01 to y-m-d (proleptic Gregorian; m 1-12, d may run over).
int64_t DaysFromCivil(int year, int month, int day);
CivilTime CivilFromMinutes(int64_t minutes);
int64_t MinutesFromCivil(const CivilTime& t);
int DaysInMonth(int year, int month);
// 0 Sunday .. 6 Saturday.
int WeekdayOfDays(int64_t days);

constexpr int64_t kTicksPerMinute = 600000000;
inline int64_t MinutesFromTicks(int64_t ticks) {
  return ticks >= 0 ? ticks / kTicksPerMinute : -((-ticks + kTicksPerMinute - 1) / kTicksPerMinute);
}
// Seconds within the minute of a FILETIME (the blobs carry whole minutes).
inline int SecondsOfTicks(int64_t ticks) {
  return ticks >= 0 ? static_cast<int>((ticks % kTicksPerMinute) / 10000000) : 0;
}

// A time the iCalendar and vCard readers can take: after 1601 and before
// 4500 (Outlook's "none" is 4501-01-01, and libical writes a year past 4500
// as zeros).  Every date an item gives a writer passes this check.
bool TimeUsable(std::optional<int64_t> ticks);
// The same of minutes since 1601 (the recurrence blob's unit).
bool MinutesUsable(int64_t minutes);
