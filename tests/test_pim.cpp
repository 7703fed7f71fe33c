// The calendar and contact converters on plain records: recurrence and
// time-zone blobs (good, cut short, impossible), the RRULE each pattern
// becomes, vCard folding and escaping, member entry ids.  End to end (built
// stores and samples through icalendar, vobject, mimecheck and Radicale):
// tests/pim/check_pim_export.py.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ical/ical_calendar.h"
#include "ical/recurrence_blob.h"
#include "ical/time_zone_blob.h"
#include "pim/civil_time.h"
#include "vcard/contact_card.h"
#include "vcard/entry_ids.h"
#include "vcard/vcard_lines.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes* b, uint32_t v) {
  b->push_back(v & 0xFF);
  b->push_back((v >> 8) & 0xFF);
}
void Put32(Bytes* b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

uint32_t Day(int y, int m, int d) { return static_cast<uint32_t>(DaysFromCivil(y, m, d) * 1440); }

// A RecurrencePattern + AppointmentRecurrencePattern ([MS-OXOCAL] 2.2.1.44)
// with no exceptions.
Bytes Recur(uint16_t freq, uint16_t type, uint32_t period, const Bytes& specific, uint32_t endType,
            uint32_t count, uint32_t start, uint32_t end) {
  Bytes b;
  Put16(&b, 0x3004);
  Put16(&b, 0x3004);
  Put16(&b, freq);
  Put16(&b, type);
  Put16(&b, 0);
  Put32(&b, 0);
  Put32(&b, period);
  Put32(&b, 0);
  b.insert(b.end(), specific.begin(), specific.end());
  Put32(&b, endType);
  Put32(&b, count);
  Put32(&b, 0);
  Put32(&b, 0);  // deleted
  Put32(&b, 0);  // modified
  Put32(&b, start);
  Put32(&b, end);
  Put32(&b, 0x3006);
  Put32(&b, 0x3009);
  Put32(&b, 540);
  Put32(&b, 600);
  Put16(&b, 0);
  Put32(&b, 0);
  Put32(&b, 0);
  return b;
}

Bytes U32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v) Put32(&b, x);
  return b;
}

PimValue Value(uint16_t type, Bytes bytes) {
  PimValue v;
  v.type = type;
  v.bytes = std::move(bytes);
  return v;
}

Bytes Utf16(const std::string& s) {
  Bytes b;
  for (char c : s) Put16(&b, static_cast<unsigned char>(c));
  return b;
}

Bytes Ticks(int y, int mo, int d, int h, int mi) {
  const uint64_t t = static_cast<uint64_t>(DaysFromCivil(y, mo, d) * 1440 + h * 60 + mi) * kTicksPerMinute;
  Bytes b;
  Put32(&b, static_cast<uint32_t>(t));
  Put32(&b, static_cast<uint32_t>(t >> 32));
  return b;
}

PimMessage Appointment(const Bytes& recur) {
  PimMessage m;
  m.props.byId[0x001A] = Value(0x001F, Utf16("IPM.Appointment"));
  m.props.byId[0x0037] = Value(0x001F, Utf16("Series"));
  m.namedIds[{kPimPsetidAppointment, 0x820D}] = 0x8001;
  m.namedIds[{kPimPsetidAppointment, 0x820E}] = 0x8002;
  m.namedIds[{kPimPsetidAppointment, 0x8216}] = 0x8003;
  m.props.byId[0x8001] = Value(0x0040, Ticks(2024, 1, 31, 9, 0));
  m.props.byId[0x8002] = Value(0x0040, Ticks(2024, 1, 31, 10, 0));
  m.props.byId[0x8003] = Value(0x0102, recur);
  return m;
}

std::string RuleOf(const std::string& ics) {
  const size_t at = ics.find("\r\nRRULE:");
  if (at == std::string::npos) return "";
  return ics.substr(at + 8, ics.find("\r\n", at + 8) - at - 8);
}

TEST(Recurrence, EachPatternBecomesItsRule) {
  const uint32_t start = Day(2024, 1, 31);
  struct Row {
    const char* what;
    Bytes blob;
    const char* rule;  // as libical spells it
  } rows[] = {
      {"daily every 2 days, 10 times", Recur(0x200A, 0, 2880, {}, 0x2022, 10, start, 0),
       "FREQ=DAILY;COUNT=10;INTERVAL=2"},
      {"weekly Mon+Wed until a date (UTC without a zone)",
       Recur(0x200B, 1, 1, U32s({0x0A}), 0x2021, 0, start, Day(2024, 3, 1)),
       "FREQ=WEEKLY;UNTIL=20240301T090000Z;BYDAY=MO,WE;WKST=SU"},
      {"monthly on the 31st: the last day of shorter months",
       Recur(0x200C, 2, 1, U32s({31}), 0x2023, 0, start, 0),
       "FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=-1"},
      {"monthly second Tuesday", Recur(0x200C, 3, 1, U32s({0x04, 2}), 0x2023, 0, start, 0),
       "FREQ=MONTHLY;BYDAY=TU;BYSETPOS=2"},
      {"every 2 months, last Friday", Recur(0x200C, 3, 2, U32s({0x20, 5}), 0x2022, 4, start, 0),
       "FREQ=MONTHLY;COUNT=4;INTERVAL=2;BYDAY=FR;BYSETPOS=-1"},
      {"month end", Recur(0x200C, 4, 1, U32s({31}), 0x2023, 0, start, 0),
       "FREQ=MONTHLY;BYMONTHDAY=-1"},
      {"yearly on Jan 31", Recur(0x200D, 2, 12, U32s({31}), 0x2023, 0, start, 0),
       "FREQ=YEARLY;BYMONTHDAY=28,29,30,31;BYMONTH=1;BYSETPOS=-1"},
      {"yearly fourth Thursday of January", Recur(0x200D, 3, 12, U32s({0x10, 4}), 0x2023, 0, start, 0),
       "FREQ=YEARLY;BYDAY=TH;BYMONTH=1;BYSETPOS=4"},
      {"Hijri month: left out", Recur(0x200C, 0x0A, 1, U32s({5}), 0x2023, 0, start, 0), ""},
  };
  for (const auto& row : rows) {
    CalendarText out;
    std::string error;
    ASSERT_TRUE(BuildCalendar(Appointment(row.blob), {}, &out, &error)) << row.what << ": " << error;
    EXPECT_EQ(RuleOf(out.text), row.rule) << row.what;
    EXPECT_TRUE(CalendarParseErrors(out.text).empty()) << row.what;
  }
}

TEST(Recurrence, RefusedOrCutBlobsNeverOverrun) {
  const Bytes good = Recur(0x200B, 1, 1, U32s({0x0A}), 0x2022, 3, Day(2024, 1, 1), 0);
  struct Row {
    const char* what;
    Bytes blob;
    const char* error;  // "" when accepted
  } rows[] = {
      {"unknown frequency", Recur(0x2000, 0, 1440, {}, 0x2023, 0, 0, 0), "unknown recurrence frequency"},
      {"unknown pattern type", Recur(0x200C, 9, 1, {}, 0x2023, 0, 0, 0), "unknown recurrence pattern type"},
      {"period zero", Recur(0x200A, 0, 0, {}, 0x2023, 0, 0, 0), "recurrence period of zero"},
      {"weekly with no day", Recur(0x200B, 1, 1, U32s({0}), 0x2023, 0, 0, 0), "recurrence day mask names no day"},
      {"sixth week", Recur(0x200C, 3, 1, U32s({1, 6}), 0x2023, 0, 0, 0), "recurrence week of month outside 1-5"},
      {"day 32", Recur(0x200C, 2, 1, U32s({32}), 0x2023, 0, 0, 0), "recurrence day of month outside 1-31"},
  };
  for (const auto& row : rows) {
    Recurrence r;
    std::string error;
    std::vector<std::string> warnings;
    EXPECT_FALSE(ParseRecurrenceBlob(row.blob.data(), row.blob.size(), &r, &error, &warnings)) << row.what;
    EXPECT_EQ(error, row.error) << row.what;
  }
  // Every prefix: refused while the pattern is incomplete, accepted after.
  for (size_t n = 0; n <= good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + n);
    Recurrence r;
    std::string error;
    std::vector<std::string> warnings;
    const bool ok = ParseRecurrenceBlob(cut.data(), cut.size(), &r, &error, &warnings);
    EXPECT_EQ(ok, n >= 54) << n;
  }
  // A deleted-instance count far past the data.
  Bytes huge = good;
  const uint8_t far[4] = {0, 0, 0, 0x40};
  std::memcpy(huge.data() + 38, far, 4);
  Recurrence r;
  std::string error;
  std::vector<std::string> warnings;
  EXPECT_FALSE(ParseRecurrenceBlob(huge.data(), huge.size(), &r, &error, &warnings));
  EXPECT_EQ(error, "recurrence instance dates outside the blob");
}

Bytes Rule(uint16_t year, int32_t bias, int32_t dstBias, std::initializer_list<uint16_t> std,
           std::initializer_list<uint16_t> dst) {
  Bytes b = {2, 1, 0x3E, 0};
  Put16(&b, 2);
  Put16(&b, year);
  b.resize(b.size() + 14);
  Put32(&b, static_cast<uint32_t>(bias));
  Put32(&b, 0);
  Put32(&b, static_cast<uint32_t>(dstBias));
  for (const auto& st : {std, dst}) {
    Put16(&b, 0);
    for (uint16_t x : st) Put16(&b, x);  // month, weekday, week, hour
    Put16(&b, 0);
    Put32(&b, 0);
  }
  return b;
}

Bytes Definition(const std::vector<Bytes>& rules) {
  Bytes header;
  Put16(&header, 2);
  Put16(&header, 2);
  Put16(&header, 'E');
  Put16(&header, 'T');
  Put16(&header, static_cast<uint16_t>(rules.size()));
  Bytes b = {2, 1};
  Put16(&b, static_cast<uint16_t>(header.size()));
  b.insert(b.end(), header.begin(), header.end());
  for (const auto& r : rules) b.insert(b.end(), r.begin(), r.end());
  return b;
}

TEST(TimeZone, OffsetsFollowTheRuleOfTheYear) {
  // US Eastern: before 2007 April-October, from 2007 March-November.
  const Bytes eastern = Definition({Rule(1601, 300, -60, {10, 0, 5, 2}, {4, 0, 1, 2}),
                                    Rule(2007, 300, -60, {11, 0, 1, 2}, {3, 0, 2, 2})});
  const Bytes sydney = Definition({Rule(1601, -600, -60, {4, 0, 1, 3}, {10, 0, 1, 2})});
  ZoneDefinition e, s;
  std::string error;
  ASSERT_TRUE(ParseTimeZoneDefinition(eastern.data(), eastern.size(), &e, &error)) << error;
  ASSERT_TRUE(ParseTimeZoneDefinition(sydney.data(), sydney.size(), &s, &error)) << error;
  EXPECT_EQ(e.keyName, "ET");
  const auto at = [](int y, int m, int d, int h) { return DaysFromCivil(y, m, d) * 1440 + h * 60; };
  struct Row {
    const ZoneDefinition* zone;
    int64_t utc;
    int32_t offset;
  } rows[] = {
      {&e, at(2006, 3, 20, 12), -300}, {&e, at(2008, 3, 20, 12), -240}, {&e, at(2024, 7, 1, 12), -240},
      {&e, at(2024, 11, 3, 6), -300},  {&e, at(2024, 11, 3, 6) - 1, -240},
      {&s, at(2024, 1, 15, 0), 660},   {&s, at(2024, 7, 15, 0), 600},
  };
  for (const auto& row : rows) EXPECT_EQ(ZoneOffsetAtUtc(*row.zone, row.utc), row.offset) << row.utc;
  // 02:30 on the spring-forward day does not exist; 01:30 on the fall-back day is standard time.
  EXPECT_EQ(ZoneUtcFromLocal(e, at(2024, 11, 3, 1) + 30), at(2024, 11, 3, 6) + 30);
  EXPECT_EQ(ZoneUtcFromLocal(e, at(2024, 7, 1, 9)), at(2024, 7, 1, 13));
}

TEST(TimeZone, ImpossibleRulesAreRefused) {
  struct Row {
    const char* what;
    Bytes blob;
    const char* error;
  } rows[] = {
      {"month 13", Definition({Rule(1601, 0, -60, {13, 0, 5, 2}, {3, 0, 5, 2})}), "time-zone transition date impossible"},
      {"week 6", Definition({Rule(1601, 0, -60, {10, 0, 6, 2}, {3, 0, 5, 2})}), "time-zone transition date impossible"},
      {"hour 24", Definition({Rule(1601, 0, -60, {10, 0, 5, 24}, {3, 0, 5, 2})}), "time-zone transition date impossible"},
      {"one transition", Definition({Rule(1601, 0, -60, {10, 0, 5, 2}, {0, 0, 0, 0})}),
       "time-zone daylight rule with one transition only"},
      {"bias of 20 hours", Definition({Rule(1601, 1200, 0, {0, 0, 0, 0}, {0, 0, 0, 0})}), "time-zone bias beyond 14 hours"},
      {"years backwards", Definition({Rule(2007, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}), Rule(2000, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0})}),
       "time-zone rules out of year order"},
      {"no rules", Definition({}), "time-zone rule count outside the definition"},
      {"cut in a rule", [] { Bytes b = Definition({Rule(1601, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0})}); b.resize(b.size() - 1); return b; }(),
       "time-zone rule count outside the definition"},
  };
  for (const auto& row : rows) {
    ZoneDefinition z;
    std::string error;
    EXPECT_FALSE(ParseTimeZoneDefinition(row.blob.data(), row.blob.size(), &z, &error)) << row.what;
    EXPECT_EQ(error, row.error) << row.what;
  }
}

TEST(Vcard, LinesFoldAt75OctetsAndEscape) {
  struct Row {
    const char* what;
    std::string in, escaped;
  } rows[] = {
      {"specials", "a,b;c\\d", "a\\,b\\;c\\\\d"},
      {"line ends", "one\r\ntwo\rthree\nfour", "one\\ntwo\\nthree\\nfour"},
      {"controls dropped, bad UTF-8 replaced", std::string("x\x01y\xC3z", 5), "xy\xEF\xBF\xBDz"},
  };
  for (const auto& row : rows) EXPECT_EQ(VcardEscapeText(row.in), row.escaped) << row.what;
  std::string value;
  for (int i = 0; i < 60; ++i) value += "\xE2\x82\xAC";  // 3-octet characters
  std::string out;
  VcardAppendLine("NOTE", {{"LANGUAGE", "de"}}, value, &out);
  std::string unfolded;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find("\r\n", pos);
    const std::string line = out.substr(pos, end - pos);
    EXPECT_LE(line.size(), 75u);
    EXPECT_NE(static_cast<unsigned char>(line[pos == 0 ? 0 : 1]) & 0xC0, 0x80u) << "fold inside a character";
    unfolded += pos == 0 ? line : line.substr(1);
    pos = end + 2;
  }
  EXPECT_EQ(unfolded, "NOTE;LANGUAGE=de:" + value);
}

TEST(Vcard, MemberEntryIdsAndGroups) {
  Bytes oneOff(4, 0);
  const uint8_t uid[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
  oneOff.insert(oneOff.end(), uid, uid + 16);
  Put16(&oneOff, 0);
  Put16(&oneOff, 0x8000);
  for (const char* s : {"Carl", "SMTP", "carl@example.com"}) {
    const Bytes w = Utf16(s);
    oneOff.insert(oneOff.end(), w.begin(), w.end());
    Put16(&oneOff, 0);
  }
  const auto e = ParseOneOffEntryId(oneOff.data(), oneOff.size());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->address, "carl@example.com");
  EXPECT_EQ(e->addressType, "SMTP");
  for (size_t n = 0; n < 24; ++n) EXPECT_FALSE(ParseOneOffEntryId(oneOff.data(), n).has_value()) << n;

  PimMessage list;
  list.props.byId[0x001A] = Value(0x001F, Utf16("IPM.DistList"));
  list.props.byId[0x3001] = Value(0x001F, Utf16("Team"));
  list.namedIds[{kPimPsetidAddress, 0x8055}] = 0x8001;
  PimValue members;
  members.type = 0x1102;
  members.values = {oneOff, Bytes(10, 0xEE), oneOff};
  list.props.byId[0x8001] = members;
  for (VcardVersion v : {VcardVersion::k40, VcardVersion::k30}) {
    CardOptions o;
    o.version = v;
    o.uid = "u1";
    CardText out;
    std::string error;
    ASSERT_TRUE(BuildCard(list, o, &out, &error)) << error;
    const bool v4 = v == VcardVersion::k40;
    EXPECT_NE(out.text.find(v4 ? "\r\nKIND:group\r\n" : "\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"), std::string::npos);
    const std::string member = v4 ? "\r\nMEMBER:mailto:carl@example.com\r\n" : "\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:carl@example.com\r\n";
    const size_t first = out.text.find(member);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(out.text.find(member, first + 1), std::string::npos) << "a repeated member is written once";
  }
}

TEST(Vcard, HugeFieldIsCutWithAWarning) {
  PimMessage c;
  c.props.byId[0x001A] = Value(0x001F, Utf16("IPM.Contact"));
  c.props.byId[0x3001] = Value(0x001F, Utf16("Big"));
  c.props.byId[0x1000] = Value(0x001F, Utf16(std::string(10u << 20, 'x')));
  CardText out;
  std::string error;
  ASSERT_TRUE(BuildCard(c, {}, &out, &error));
  ASSERT_EQ(out.warnings.size(), 1u);
  EXPECT_LT(out.text.size(), (1u << 20) + (1u << 16));
}

}  // namespace
