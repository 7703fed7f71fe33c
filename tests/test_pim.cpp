// The calendar and contact converters on plain records: recurrence and
// time-zone blobs (good, cut short, impossible), the RRULE each pattern
// becomes, vCard folding and escaping, member entry ids.  End to end (built
// stores and samples through icalendar, vobject, mimecheck and Radicale):
// tests/pim/check_pim_export.py.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <cstring>
#include <string>
#include <vector>

#include "ical/calendar_merge.h"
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
  const uint64_t t =
      static_cast<uint64_t>(DaysFromCivil(y, mo, d) * 1440 + h * 60 + mi) * kTicksPerMinute;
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
      {"yearly fourth Thursday of January",
       Recur(0x200D, 3, 12, U32s({0x10, 4}), 0x2023, 0, start, 0),
       "FREQ=YEARLY;BYDAY=TH;BYMONTH=1;BYSETPOS=4"},
      {"Hijri month: left out", Recur(0x200C, 0x0A, 1, U32s({5}), 0x2023, 0, start, 0), ""},
  };
  for (const auto& row : rows) {
    CalendarText out;
    std::string error;
    ASSERT_TRUE(BuildCalendar(Appointment(row.blob), {}, &out, &error))
        << row.what << ": " << error;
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
      {"unknown frequency", Recur(0x2000, 0, 1440, {}, 0x2023, 0, 0, 0),
       "unknown recurrence frequency"},
      {"unknown pattern type", Recur(0x200C, 9, 1, {}, 0x2023, 0, 0, 0),
       "unknown recurrence pattern type"},
      {"period zero", Recur(0x200A, 0, 0, {}, 0x2023, 0, 0, 0), "recurrence period of zero"},
      {"weekly with no day", Recur(0x200B, 1, 1, U32s({0}), 0x2023, 0, 0, 0),
       "recurrence day mask names no day"},
      {"sixth week", Recur(0x200C, 3, 1, U32s({1, 6}), 0x2023, 0, 0, 0),
       "recurrence week of month outside 1-5"},
      {"day 32", Recur(0x200C, 2, 1, U32s({32}), 0x2023, 0, 0, 0),
       "recurrence day of month outside 1-31"},
  };
  for (const auto& row : rows) {
    Recurrence r;
    std::string error;
    std::vector<std::string> warnings;
    EXPECT_FALSE(ParseRecurrenceBlob(row.blob.data(), row.blob.size(), &r, &error, &warnings))
        << row.what;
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
      {&e, at(2006, 3, 20, 12), -300},    {&e, at(2008, 3, 20, 12), -240},
      {&e, at(2024, 7, 1, 12), -240},     {&e, at(2024, 11, 3, 6), -300},
      {&e, at(2024, 11, 3, 6) - 1, -240}, {&s, at(2024, 1, 15, 0), 660},
      {&s, at(2024, 7, 15, 0), 600},
  };
  for (const auto& row : rows)
    EXPECT_EQ(ZoneOffsetAtUtc(*row.zone, row.utc), row.offset) << row.utc;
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
      {"month 13", Definition({Rule(1601, 0, -60, {13, 0, 5, 2}, {3, 0, 5, 2})}),
       "time-zone transition date impossible"},
      {"week 6", Definition({Rule(1601, 0, -60, {10, 0, 6, 2}, {3, 0, 5, 2})}),
       "time-zone transition date impossible"},
      {"hour 24", Definition({Rule(1601, 0, -60, {10, 0, 5, 24}, {3, 0, 5, 2})}),
       "time-zone transition date impossible"},
      {"one transition", Definition({Rule(1601, 0, -60, {10, 0, 5, 2}, {0, 0, 0, 0})}),
       "time-zone daylight rule with one transition only"},
      {"bias of 20 hours", Definition({Rule(1601, 1200, 0, {0, 0, 0, 0}, {0, 0, 0, 0})}),
       "time-zone bias beyond 14 hours"},
      {"years backwards",
       Definition({Rule(2007, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}),
                   Rule(2000, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0})}),
       "time-zone rules out of year order"},
      {"no rules", Definition({}), "time-zone rule count outside the definition"},
      {"cut in a rule",
       [] {
         Bytes b = Definition({Rule(1601, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0})});
         b.resize(b.size() - 1);
         return b;
       }(),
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
    EXPECT_NE(static_cast<unsigned char>(line[pos == 0 ? 0 : 1]) & 0xC0, 0x80u)
        << "fold inside a character";
    unfolded += pos == 0 ? line : line.substr(1);
    pos = end + 2;
  }
  EXPECT_EQ(unfolded, "NOTE;LANGUAGE=de:" + value);
}

// A one-off entry id ([MS-OXCDATA] 2.2.5.1) of a Unicode name, type and address.
Bytes OneOffEntryId(const std::string& address) {
  Bytes oneOff(4, 0);
  const uint8_t uid[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                           0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
  oneOff.insert(oneOff.end(), uid, uid + 16);
  Put16(&oneOff, 0);
  Put16(&oneOff, 0x8000);
  for (const std::string& s : {std::string("Carl"), std::string("SMTP"), address}) {
    const Bytes w = Utf16(s);
    oneOff.insert(oneOff.end(), w.begin(), w.end());
    Put16(&oneOff, 0);
  }
  return oneOff;
}

TEST(Vcard, MemberEntryIdsAndGroups) {
  const Bytes oneOff = OneOffEntryId("carl@example.com");
  const auto e = ParseOneOffEntryId(oneOff.data(), oneOff.size());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->address, "carl@example.com");
  EXPECT_EQ(e->addressType, "SMTP");
  for (size_t n = 0; n < 24; ++n)
    EXPECT_FALSE(ParseOneOffEntryId(oneOff.data(), n).has_value()) << n;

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
    EXPECT_NE(out.text.find(v4 ? "\r\nKIND:group\r\n" : "\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"),
              std::string::npos);
    const std::string member = v4 ? "\r\nMEMBER:mailto:carl@example.com\r\n"
                                  : "\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:carl@example.com\r\n";
    const size_t first = out.text.find(member);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(out.text.find(member, first + 1), std::string::npos)
        << "a repeated member is written once";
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

void SetNamed(PimMessage* m, const PimPropertySet& set, uint32_t lid, uint16_t id, PimValue v) {
  m->namedIds[{set, lid}] = id;
  m->props.byId[id] = std::move(v);
}

PimValue Text(const std::string& s) { return Value(0x001F, Utf16(s)); }

// The properties libical's parser reads in the first VEVENT or VTODO, as
// "NAME value" lines (a reader's view: what a value did to the structure).
std::vector<std::string> ReadBack(const std::string& ics) {
  std::vector<std::string> props;
  icalcomponent* cal = icalparser_parse_string(ics.c_str());
  if (cal == nullptr) return props;
  for (icalcomponent* c = icalcomponent_get_first_component(cal, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(cal, ICAL_ANY_COMPONENT)) {
    if (icalcomponent_isa(c) == ICAL_VTIMEZONE_COMPONENT) continue;
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
      const char* v = icalproperty_get_value_as_string(p);
      props.push_back(std::string(icalproperty_get_property_name(p)) + " " + (v ? v : ""));
    }
    props.push_back("components " +
                    std::to_string(icalcomponent_count_components(c, ICAL_ANY_COMPONENT)));
    break;
  }
  icalcomponent_free(cal);
  return props;
}

size_t CountPrefix(const std::vector<std::string>& props, const std::string& prefix) {
  size_t n = 0;
  for (const auto& p : props) n += p.rfind(prefix, 0) == 0;
  return n;
}

TEST(Calendar, StoreTextNeverBecomesStructure) {
  // Each line end a store may hold, in every value that reaches the file:
  // addresses (a URI, which libical writes raw), names (parameters), text.
  for (const std::string& end :
       {std::string("\r\n"), std::string("\r"), std::string("\n"), std::string("\0", 1)}) {
    SCOPED_TRACE(end == "\r\n" ? "CRLF" : end == "\r" ? "CR" : end == "\n" ? "LF" : "NUL");
    PimMessage m = Appointment({});
    m.props.byId.erase(0x8003);
    m.props.byId[0x0037] = Text("one" + end + "two");
    m.props.byId[0x1000] = Text("body" + end + "END:VEVENT");
    m.props.byId[0x5D02] = Text("org@example.com" + end + "X-INJECTED:1");
    m.props.byId[0x0042] = Text("Org" + end + "X-NAME:1");
    for (const char* who : {"bob@example.com", "evil@example.com"}) {
      PimProps r;
      r.byId[0x39FE] = Text(who + end + "ATTENDEE:mailto:evil@example.com");
      r.byId[0x3001] = Text("Bob" + end + "X-CN:1");
      m.recipients.push_back(r);
    }
    m.namedStrings[{kPimPsPublicStrings, "Keywords"}] = 0x8010;
    PimValue keywords;
    keywords.type = 0x101F;
    keywords.values = {Utf16("a,b"), Utf16("c" + end + "X-CAT:1")};
    m.props.byId[0x8010] = keywords;
    CalendarText out;
    std::string error;
    ASSERT_TRUE(BuildCalendar(m, {}, &out, &error)) << error;
    EXPECT_TRUE(CalendarParseErrors(out.text).empty()) << out.text;
    const auto props = ReadBack(out.text);
    EXPECT_EQ(CountPrefix(props, "ATTENDEE"), 2u) << out.text;
    EXPECT_EQ(CountPrefix(props, "ORGANIZER"), 1u) << out.text;
    EXPECT_EQ(CountPrefix(props, "X-"), 0u) << out.text;
    EXPECT_EQ(CountPrefix(props, "components 0"), 1u) << out.text;
    EXPECT_EQ(out.text.find("\r\nX-"), std::string::npos) << out.text;
    // Line breaks stay line breaks (a bare CR too), not joined words.
    if (end[0] != '\0')
      EXPECT_NE(out.text.find("\r\nSUMMARY:one\\ntwo\r\n"), std::string::npos) << out.text;
    // A category holding a comma stays one, in the item and in a folder's file.
    EXPECT_NE(out.text.find("\r\nCATEGORIES:a\\,b\r\n"), std::string::npos) << out.text;
    CalendarMerger merger;
    std::string merged;
    ASSERT_TRUE(merger.Add(out.text, &merged, &error)) << error;
    EXPECT_NE(merged.find("\r\nCATEGORIES:a\\,b\r\n"), std::string::npos) << merged;
  }
}

TEST(Calendar, RemindersNoOffsetCanBe) {
  const auto ticks = [](int y, int mo, int d, int h, int mi) {
    return Value(0x0040, Ticks(y, mo, d, h, mi));
  };
  const uint32_t kPlaceholder = 0x5AE980E1;  // 1,525,252,321 minutes
  struct Row {
    const char* what;
    uint32_t delta;
    bool signal;
    const char* trigger;  // "" for no alarm
  } rows[] = {
      {"15 minutes before", 15, false, "TRIGGER:-PT15M"},
      {"two weeks before", 20160, true, "TRIGGER:-PT20160M"},
      {"a placeholder, the signal time instead", kPlaceholder, true,
       "TRIGGER;VALUE=DATE-TIME:20240131T084500Z"},
      {"a placeholder and no signal time: no alarm", kPlaceholder, false, ""},
      {"a negative placeholder: no alarm", 0x80000001u, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    PimMessage m = Appointment({});
    m.props.byId.erase(0x8003);
    SetNamed(&m, kPimPsetidCommon, 0x8503, 0x8011, Value(0x000B, {1, 0}));
    SetNamed(&m, kPimPsetidCommon, 0x8501, 0x8012, Value(0x0003, U32s({row.delta})));
    if (row.signal) SetNamed(&m, kPimPsetidCommon, 0x8560, 0x8013, ticks(2024, 1, 31, 8, 45));
    CalendarText out;
    std::string error;
    ASSERT_TRUE(BuildCalendar(m, {}, &out, &error)) << error;
    EXPECT_TRUE(CalendarParseErrors(out.text).empty()) << out.text;
    if (*row.trigger) {
      EXPECT_NE(out.text.find(std::string("\r\n") + row.trigger + "\r\n"), std::string::npos)
          << out.text;
    } else {
      EXPECT_EQ(out.text.find("VALARM"), std::string::npos) << out.text;
      ASSERT_EQ(out.warnings.size(), 1u);
      EXPECT_NE(out.warnings[0].find("no alarm written"), std::string::npos) << out.warnings[0];
    }
  }
}

TEST(Calendar, OutlooksNoDateIsNoDate) {
  // A task whose dates are all Outlook's "none" (4501-01-01): none written.
  const auto ticks = [](int y, int mo, int d, int h, int mi) {
    return Value(0x0040, Ticks(y, mo, d, h, mi));
  };
  PimMessage task;
  task.props.byId[0x001A] = Text("IPM.Task");
  task.props.byId[0x0037] = Text("Someday");
  task.props.byId[0x3008] = ticks(4501, 1, 1, 0, 0);
  for (uint32_t lid : {0x8104u, 0x8105u, 0x810Fu})
    SetNamed(&task, kPimPsetidTask, lid, static_cast<uint16_t>(0x8020 + lid - 0x8104),
             ticks(4501, 1, 1, 0, 0));
  CalendarText out;
  std::string error;
  ASSERT_TRUE(BuildCalendar(task, {}, &out, &error)) << error;
  EXPECT_TRUE(CalendarParseErrors(out.text).empty()) << out.text;
  for (const char* name : {"COMPLETED", "DUE", "DTSTART", "LAST-MODIFIED", "00000000"})
    EXPECT_EQ(out.text.find(name), std::string::npos) << name << "\n" << out.text;
}

TEST(Calendar, ZonesOfOneNameAreNumberedInBothJoins) {
  // Rules differing by their bias: "ET", "ET (2)", "ET (3)"; a repeat reuses its name.
  std::vector<PimMessage> items;
  for (int32_t bias : {300, 360, 300, 420, 360}) {
    PimMessage m = Appointment({});
    m.props.byId.erase(0x8003);
    SetNamed(&m, kPimPsetidAppointment, 0x825E, 0x8020,
             Value(0x0102, Definition({Rule(1601, bias, -60, {11, 0, 1, 2}, {3, 0, 2, 2})})));
    items.push_back(std::move(m));
  }
  std::vector<CalendarItem> list;
  CalendarMerger merger;
  std::string merged, error;
  for (const auto& m : items) {
    list.push_back({&m, {}});
    CalendarText one;
    ASSERT_TRUE(BuildCalendar(m, {}, &one, &error)) << error;
    ASSERT_TRUE(merger.Add(one.text, &merged, &error)) << error;
  }
  merged += merger.End();
  CalendarText folder;
  ASSERT_TRUE(BuildFolderCalendar(list, &folder, &error)) << error;
  for (const std::string& text : {merged, folder.text}) {
    std::vector<std::string> uses;
    for (size_t at = 0; (at = text.find("DTSTART;TZID=", at)) != std::string::npos; ++at)
      uses.push_back(text.substr(at + 13, text.find(':', at + 13) - at - 13));
    EXPECT_EQ(uses, (std::vector<std::string>{"ET", "ET (2)", "ET", "ET (3)", "ET (2)"})) << text;
    size_t zones = 0;
    for (size_t at = 0; (at = text.find("BEGIN:VTIMEZONE", at)) != std::string::npos; ++at) ++zones;
    EXPECT_EQ(zones, 3u) << text;
    EXPECT_TRUE(CalendarParseErrors(text).empty());
  }
}

TEST(Vcard, MemberAddressAndPhotoTypeStayInTheirLine) {
  // A one-off member whose address holds a card of its own.
  const Bytes oneOff = OneOffEntryId("carl@example.com\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Evil");
  PimMessage list;
  list.props.byId[0x001A] = Text("IPM.DistList");
  list.props.byId[0x3001] = Text("Team");
  PimValue members;
  members.type = 0x1102;
  members.values = {oneOff};
  SetNamed(&list, kPimPsetidAddress, 0x8054, 0x8001, members);
  // A photo whose MIME tag holds a line of its own.
  PimMessage contact;
  contact.props.byId[0x001A] = Text("IPM.Contact");
  contact.props.byId[0x3001] = Text("Pat");
  PimAttachment photo;
  photo.props.byId[0x7FFF] = Value(0x000B, {1, 0});
  photo.props.byId[0x3701] = Value(0x0102, {0xFF, 0xD8, 0xFF});
  photo.props.byId[0x370E] = Text("image/png\r\nEMAIL:evil@example.com");
  contact.attachments.push_back(photo);
  for (VcardVersion v : {VcardVersion::k40, VcardVersion::k30}) {
    for (const PimMessage* m : {&list, &contact}) {
      CardOptions o;
      o.version = v;
      CardText out;
      std::string error;
      ASSERT_TRUE(BuildCard(*m, o, &out, &error)) << error;
      EXPECT_EQ(out.text.find("BEGIN:VCARD", 1), std::string::npos) << out.text;
      EXPECT_EQ(out.text.find("EMAIL"), std::string::npos) << out.text;
      EXPECT_EQ(out.text.find("FN:Evil"), std::string::npos) << out.text;
      for (size_t at = 0; (at = out.text.find('\n', at)) != std::string::npos; ++at)
        ASSERT_EQ(out.text[at - 1], '\r') << "a bare LF\n" << out.text;
    }
  }
  CardText out;
  std::string error;
  ASSERT_TRUE(BuildCard(contact, {}, &out, &error));
  EXPECT_NE(out.text.find("\r\nPHOTO:data:image/jpeg;base64\\,/9j/\r\n"), std::string::npos)
      << out.text;
}

}  // namespace
