#include "pim/civil_time.h"

namespace {

// Days from 0000-03-01 of the proleptic Gregorian calendar (era arithmetic).
int64_t DaysFromEpoch0(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

const int64_t k1601 = DaysFromEpoch0(1601, 1, 1);

}  // namespace

int64_t DaysFromCivil(int year, int month, int day) {
  // Months past 12 or below 1 roll into the years around.
  int64_t y = year, m = month;
  if (m > 12 || m < 1) {
    const int64_t shift = (m - 1 >= 0 ? (m - 1) / 12 : -((12 - m) / 12));
    y += shift;
    m -= shift * 12;
  }
  return DaysFromEpoch0(y, m, 1) - k1601 + (day - 1);
}

CivilTime CivilFromMinutes(int64_t minutes) {
  int64_t days = minutes >= 0 ? minutes / 1440 : -((-minutes + 1439) / 1440);
  const int64_t rest = minutes - days * 1440;
  const int64_t z = days + k1601;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
  t.hour = static_cast<int>(rest / 60);
  t.minute = static_cast<int>(rest % 60);
  return t;
}

int64_t MinutesFromCivil(const CivilTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * 1440 + t.hour * 60 + t.minute;
}

int DaysInMonth(int year, int month) {
  return static_cast<int>(DaysFromCivil(year, month + 1, 1) - DaysFromCivil(year, month, 1));
}

int WeekdayOfDays(int64_t days) {
  // 1601-01-01 was a Monday.
  const int64_t w = (days + 1) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

bool MinutesUsable(int64_t minutes) {
  static const int64_t far = DaysFromCivil(4500, 1, 1) * 1440;
  return minutes > 0 && minutes < far;
}

bool TimeUsable(std::optional<int64_t> ticks) {
  return ticks && *ticks > 0 && MinutesUsable(MinutesFromTicks(*ticks));
}
