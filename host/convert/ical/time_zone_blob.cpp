#include "ical/time_zone_blob.h"

#include <algorithm>

#include "pim/civil_time.h"
#include "pim/byte_reader.h"
#include "pim/pim_message.h"

namespace {

constexpr int32_t kMaxBias = 14 * 60;

ZoneDate ReadSystemTime(ByteReader& r) {
  ZoneDate d;
  d.year = r.U16();
  d.month = r.U16();
  d.dayOfWeek = r.U16();
  d.day = r.U16();
  d.hour = r.U16();
  d.minute = r.U16();
  r.Skip(4);  // wSecond, wMilliseconds
  return d;
}

bool DateSound(const ZoneDate& d) {
  if (d.month == 0) return true;
  if (d.month > 12 || d.hour > 23 || d.minute > 59) return false;
  if (d.year == 0) return d.dayOfWeek <= 6 && d.day >= 1 && d.day <= 5;
  return d.day >= 1 && d.day <= 31;
}

bool RuleSound(const ZoneRule& r, std::string* error) {
  const auto within = [](int32_t b) { return b >= -kMaxBias && b <= kMaxBias; };
  if (!within(r.bias) || !within(r.standardBias) || !within(r.daylightBias) ||
      !within(r.bias + r.standardBias) || !within(r.bias + r.daylightBias)) {
    *error = "time-zone bias beyond 14 hours";
    return false;
  }
  if (!DateSound(r.standardDate) || !DateSound(r.daylightDate)) {
    *error = "time-zone transition date impossible";
    return false;
  }
  if ((r.standardDate.month == 0) != (r.daylightDate.month == 0)) {
    *error = "time-zone daylight rule with one transition only";
    return false;
  }
  return true;
}

}  // namespace

bool ParseTimeZoneDefinition(const uint8_t* data, size_t length, ZoneDefinition* out,
                             std::string* error) {
  *out = ZoneDefinition{};
  ByteReader r(data, length);
  const uint8_t major = r.U8();
  r.U8();  // MinorVersion
  const uint16_t cbHeader = r.U16();
  const uint8_t* header;
  if (r.failed || major != 0x02 || !r.Take(cbHeader, &header)) {
    *error = r.failed ? "time-zone definition cut short" : "time-zone definition version unknown";
    return false;
  }
  ByteReader h(header, cbHeader);
  h.U16();  // Reserved
  const uint16_t cch = h.U16();
  const uint8_t* key;
  if (h.failed || cch > h.left() / 2 || !h.Take(size_t{cch} * 2, &key)) {
    *error = "time-zone key name outside the header";
    return false;
  }
  out->keyName = Utf8FromUtf16Bytes(key, size_t{cch} * 2);
  const uint16_t cRules = h.U16();
  if (h.failed || cRules == 0 || cRules > 1024 || cRules > r.left() / 66) {
    *error = "time-zone rule count outside the definition";
    return false;
  }
  for (uint16_t i = 0; i < cRules; ++i) {
    ZoneRule rule;
    if (r.U8() != 0x02) {
      *error = "time-zone rule version unknown";
      return false;
    }
    r.U8();
    r.U16();
    rule.flags = r.U16();
    rule.year = r.U16();
    r.Skip(14);
    rule.bias = r.I32();
    rule.standardBias = r.I32();
    rule.daylightBias = r.I32();
    rule.standardDate = ReadSystemTime(r);
    rule.daylightDate = ReadSystemTime(r);
    if (r.failed) {
      *error = "time-zone rule cut short";
      return false;
    }
    if (!RuleSound(rule, error)) return false;
    if (!out->rules.empty() && rule.year <= out->rules.back().year) {
      *error = "time-zone rules out of year order";
      return false;
    }
    out->rules.push_back(rule);
  }
  return true;
}

bool ParseTimeZoneStruct(const uint8_t* data, size_t length, ZoneDefinition* out,
                         std::string* error) {
  *out = ZoneDefinition{};
  ByteReader r(data, length);
  ZoneRule rule;
  rule.bias = r.I32();
  rule.standardBias = r.I32();
  rule.daylightBias = r.I32();
  r.U16();
  rule.standardDate = ReadSystemTime(r);
  r.U16();
  rule.daylightDate = ReadSystemTime(r);
  if (r.failed) {
    *error = "time-zone structure cut short";
    return false;
  }
  if (!RuleSound(rule, error)) return false;
  out->rules.push_back(rule);
  return true;
}

const ZoneRule& ZoneRuleForYear(const ZoneDefinition& zone, int year) {
  const ZoneRule* found = &zone.rules.front();
  for (const auto& r : zone.rules)
    if (r.year <= year) found = &r;
  return *found;
}

int64_t ZoneTransitionLocal(const ZoneDate& d, int year) {
  int day = d.day;
  if (d.year == 0) {
    const int64_t first = DaysFromCivil(year, d.month, 1);
    const int lead = (d.dayOfWeek - WeekdayOfDays(first) + 7) % 7;
    day = 1 + lead + 7 * (d.day - 1);
    while (day > DaysInMonth(year, d.month)) day -= 7;
  } else {
    day = std::min<int>(day, DaysInMonth(year, d.month));
  }
  return (DaysFromCivil(year, d.month, day)) * 1440 + d.hour * 60 + d.minute;
}

namespace {

// Whether daylight time holds at a local wall time measured in standard time.
bool InDaylight(const ZoneRule& r, int year, int64_t standardLocal) {
  if (!r.hasDaylight()) return false;
  // The daylight start is given in standard wall time, its end in daylight time.
  const int64_t start = ZoneTransitionLocal(r.daylightDate, year);
  const int64_t end = ZoneTransitionLocal(r.standardDate, year) - (r.standardBias - r.daylightBias);
  return start < end ? (standardLocal >= start && standardLocal < end)
                     : (standardLocal >= start || standardLocal < end);
}

}  // namespace

int32_t ZoneOffsetAtUtc(const ZoneDefinition& zone, int64_t utcMinutes) {
  const int year = CivilFromMinutes(utcMinutes).year;
  const ZoneRule& r = ZoneRuleForYear(zone, year);
  const int64_t standardLocal = utcMinutes - r.bias - r.standardBias;
  const int localYear = CivilFromMinutes(standardLocal).year;
  const ZoneRule& lr = ZoneRuleForYear(zone, localYear);
  return InDaylight(lr, localYear, standardLocal) ? -(lr.bias + lr.daylightBias)
                                                  : -(lr.bias + lr.standardBias);
}

int64_t ZoneUtcFromLocal(const ZoneDefinition& zone, int64_t localMinutes) {
  const int year = CivilFromMinutes(localMinutes).year;
  const ZoneRule& r = ZoneRuleForYear(zone, year);
  const int64_t standardUtc = localMinutes + r.bias + r.standardBias;
  const int64_t daylightUtc = localMinutes + r.bias + r.daylightBias;
  // Standard time when that reading is consistent, else daylight.
  if (ZoneOffsetAtUtc(zone, standardUtc) == -(r.bias + r.standardBias)) return standardUtc;
  if (ZoneOffsetAtUtc(zone, daylightUtc) == -(r.bias + r.daylightBias)) return daylightUtc;
  return standardUtc;
}
