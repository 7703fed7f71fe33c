#include "ical/ical_calendar.h"

#include <libical/ical.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "pim/civil_time.h"
#include "ical/ical_props.h"
#include "ical/ical_values.h"
#include "ical/ical_zone.h"
#include "ical/recurrence_blob.h"
#include "ical/time_zone_blob.h"
#include "pim/pim_kind.h"

using namespace calprop;

namespace {

struct ComponentDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentDeleter>;

// The zone an item's times are written in; none: UTC.
struct ItemZone {
  bool present = false;
  ZoneDefinition definition;
  std::string tzid;
};

// Zones already in the calendar.
struct ZoneSet {
  icalcomponent* calendar = nullptr;
  std::set<std::string> tzids;                                         // written
  std::map<std::pair<std::string, std::string>, std::string> written;  // (name, rules) -> TZID
  std::map<std::string, int> nextNumber;  // name -> n of its next "(n)"
};

struct Writer {
  const PimMessage& m;
  CalendarText* out;
  ZoneSet* zones;
  void Warn(const std::string& w) { out->warnings.push_back(w); }
  const PimValue* Named(const PimPropertySet& set, uint32_t lid) const {
    return PimFindNamed(m, m.props, set, lid);
  }
  const PimValue* Appt(uint32_t lid) const { return Named(kPimPsetidAppointment, lid); }
  const PimValue* Tag(uint16_t id) const { return PimFind(m.props, id); }
};

std::string Fingerprint(const ZoneDefinition& z) {
  std::string f;
  char buf[160];
  for (const auto& r : z.rules) {
    std::snprintf(buf, sizeof buf, "%u/%d/%d/%d/%u.%u.%u.%u.%u.%u/%u.%u.%u.%u.%u.%u;", r.year,
                  r.bias, r.standardBias, r.daylightBias, r.standardDate.year, r.standardDate.month,
                  r.standardDate.dayOfWeek, r.standardDate.day, r.standardDate.hour,
                  r.standardDate.minute, r.daylightDate.year, r.daylightDate.month,
                  r.daylightDate.dayOfWeek, r.daylightDate.day, r.daylightDate.hour,
                  r.daylightDate.minute);
    f += buf;
  }
  return f;
}

// Adds the zone's VTIMEZONE once per TZID; a second zone with a taken TZID
// but other rules gets the first free numbered TZID "name (n)", n from 2.
// Names and rules seen are looked up, not walked: a folder may hold
// thousands of zones of one name.
void UseZone(ZoneSet* zones, ItemZone* zone) {
  auto [seen, fresh] = zones->written.try_emplace({zone->tzid, Fingerprint(zone->definition)});
  if (!fresh) {
    zone->tzid = seen->second;
    return;
  }
  std::string tzid = zone->tzid;
  if (zones->tzids.count(tzid) != 0) {
    int& n = zones->nextNumber.try_emplace(zone->tzid, 2).first->second;
    do tzid = zone->tzid + " (" + std::to_string(n++) + ")";
    while (zones->tzids.count(tzid) != 0);
  }
  seen->second = zone->tzid = tzid;
  zones->tzids.insert(tzid);
  icalcomponent_add_component(zones->calendar, NewZoneComponent(zone->definition, zone->tzid));
}

// The first of the definitions (TZDEFINITION LIDs) that parses, else (when
// `orStruct`) PidLidTimeZoneStruct named by PidLidTimeZoneDescription.
ItemZone ResolveZone(Writer& w, std::initializer_list<uint32_t> definitions, bool orStruct) {
  ItemZone z;
  std::string error;
  for (uint32_t lid : definitions) {
    const auto* b = PimBinary(w.Appt(lid));
    if (b == nullptr) continue;
    if (ParseTimeZoneDefinition(b->data(), b->size(), &z.definition, &error)) {
      z.present = true;
      z.tzid = z.definition.keyName;
      break;
    }
    char what[64];
    std::snprintf(what, sizeof what, "time zone definition 0x%04X left out: ", lid);
    w.Warn(what + error);
  }
  if (!z.present && orStruct) {
    const auto* b = PimBinary(w.Appt(kTimeZoneStruct));
    if (b != nullptr) {
      if (ParseTimeZoneStruct(b->data(), b->size(), &z.definition, &error))
        z.present = true;
      else
        w.Warn("time zone structure left out: " + error);
    }
  }
  if (!z.present) return z;
  if (z.tzid.empty()) z.tzid = PimText(w.Appt(kTimeZoneDescription)).value_or("");
  // TZID is a parameter value: no double quotes either.
  std::string clean;
  for (char c : IcalParam(z.tzid))
    if (c != '"') clean += c;
  z.tzid = clean.empty() ? "Custom Time Zone" : clean;
  return z;
}

// Local wall minutes of a UTC FILETIME in the zone (UTC itself without one).
int64_t LocalMinutes(const ItemZone& z, int64_t ticks) {
  const int64_t utc = MinutesFromTicks(ticks);
  return z.present ? utc + ZoneOffsetAtUtc(z.definition, utc) : utc;
}

// The date an all-day time names: its local date in the zone, else the
// nearest midnight (Outlook keeps a local midnight in UTC).
int64_t AllDayMinutes(const ItemZone& z, int64_t ticks) {
  int64_t local = LocalMinutes(z, ticks);
  if (!z.present) local += 12 * 60;
  return (local >= 0 ? local / 1440 : -((-local + 1439) / 1440)) * 1440;
}

icalproperty* WithZone(icalproperty* p, const ItemZone& z, bool isDate) {
  if (z.present && !isDate) icalproperty_add_parameter(p, icalparameter_new_tzid(z.tzid.c_str()));
  return p;
}

// A DATE, zoned DATE-TIME or UTC value of a FILETIME.
icaltimetype TimeValue(const ItemZone& z, int64_t ticks, bool isDate) {
  if (isDate) return IcalTimeOfMinutes(AllDayMinutes(z, ticks), 0, true);
  if (!z.present) return IcalUtcOfMinutes(MinutesFromTicks(ticks), SecondsOfTicks(ticks));
  return IcalTimeOfMinutes(LocalMinutes(z, ticks), SecondsOfTicks(ticks), false);
}

// The same of a local wall time in minutes (the recurrence blob's unit).
icaltimetype LocalValue(const ItemZone& z, int64_t localMinutes, bool isDate) {
  if (isDate) return IcalTimeOfMinutes(localMinutes, 0, true);
  if (!z.present) return IcalUtcOfMinutes(localMinutes, 0);
  return IcalTimeOfMinutes(localMinutes, 0, false);
}

// A TEXT property of the item's text; nullptr for none or empty.
icalproperty* NewText(icalproperty* (*make)(const char*), const std::optional<std::string>& v) {
  if (!v) return nullptr;
  const std::string text = IcalText(*v);
  return text.empty() ? nullptr : make(text.c_str());
}

void AddText(icalcomponent* c, icalproperty* (*make)(const char*),
             const std::optional<std::string>& v) {
  if (icalproperty* p = NewText(make, v)) icalcomponent_add_property(c, p);
}

icaltimetype UtcValue(int64_t ticks) {
  return IcalUtcOfMinutes(MinutesFromTicks(ticks), SecondsOfTicks(ticks));
}

void AddUtc(icalcomponent* c, icalproperty* (*make)(icaltimetype), std::optional<int64_t> ticks) {
  if (TimeUsable(ticks)) icalcomponent_add_property(c, make(UtcValue(*ticks)));
}

const char* const kDayNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

std::string DayList(uint32_t mask) {
  std::string s;
  for (int d = 0; d < 7; ++d) {
    if (!(mask >> d & 1)) continue;
    if (!s.empty()) s += ',';
    s += kDayNames[d];
  }
  return s;
}

// A day of month 29-31 falls on the month's last day where the month is
// shorter, as Outlook schedules it.
std::string MonthDay(uint32_t day) {
  if (day < 29) return "BYMONTHDAY=" + std::to_string(day);
  std::string s = "BYMONTHDAY=28";
  for (uint32_t d = 29; d <= day; ++d) s += "," + std::to_string(d);
  return s + ";BYSETPOS=-1";
}

// The RRULE of a Gregorian pattern; "" with a warning for one RFC 5545
// cannot say.
std::string RuleText(Writer& w, const Recurrence& r, const ItemZone& z, bool allDay) {
  if (r.patternType >= kPatternHjMonth || (r.calendarType != 0 && r.calendarType != 1)) {
    w.Warn("recurrence left out: a non-Gregorian calendar pattern");
    return {};
  }
  std::string s;
  const CivilTime start = CivilFromMinutes(r.startDate);
  const bool yearly = r.frequency == kRecurYearly;
  const uint32_t months = yearly ? std::max<uint32_t>(1, r.period / 12) : r.period;
  const std::string interval =
      [&](uint32_t n) {
        return n > 1 ? ";INTERVAL=" + std::to_string(n) : std::string();
      }(r.patternType == kPatternDay    ? (r.period % 1440 == 0 ? r.period / 1440 : r.period)
        : r.patternType == kPatternWeek ? r.period
                                        : months);
  const std::string byMonth = yearly ? ";BYMONTH=" + std::to_string(start.month) : "";
  switch (r.patternType) {
    case kPatternDay: s = (r.period % 1440 == 0 ? "FREQ=DAILY" : "FREQ=MINUTELY") + interval; break;
    case kPatternWeek:
      s = "FREQ=WEEKLY" + interval + ";BYDAY=" + DayList(r.dayMask);
      if (r.firstDow <= 6) s += std::string(";WKST=") + kDayNames[r.firstDow];
      break;
    case kPatternMonth:
      s = (yearly ? "FREQ=YEARLY" : "FREQ=MONTHLY") + interval + byMonth + ";" +
          MonthDay(r.dayOfMonth);
      break;
    case kPatternMonthEnd:
      s = (yearly ? "FREQ=YEARLY" : "FREQ=MONTHLY") + interval + byMonth + ";BYMONTHDAY=-1";
      break;
    case kPatternMonthNth:
      s = (yearly ? "FREQ=YEARLY" : "FREQ=MONTHLY") + interval + byMonth +
          ";BYDAY=" + DayList(r.dayMask) +
          ";BYSETPOS=" + (r.nth == 5 ? std::string("-1") : std::to_string(r.nth));
      break;
    default: w.Warn("recurrence left out: unknown pattern"); return {};
  }
  if (r.endType == kEndAfterCount) {
    s += ";COUNT=" + std::to_string(r.occurrenceCount);
  } else if (r.endType == kEndAfterDate && !MinutesUsable(r.endDate)) {
    w.Warn("recurrence end date unusable: written without an end");
  } else if (r.endType == kEndAfterDate) {
    char until[40];
    if (allDay) {
      const CivilTime c = CivilFromMinutes(r.endDate);
      std::snprintf(until, sizeof until, ";UNTIL=%04d%02d%02d", c.year, c.month, c.day);
    } else {
      const int64_t local = int64_t{r.endDate} + r.startTimeOffset;
      const int64_t utc = z.present ? ZoneUtcFromLocal(z.definition, local) : local;
      const CivilTime c = CivilFromMinutes(utc);
      std::snprintf(until, sizeof until, ";UNTIL=%04d%02d%02dT%02d%02d00Z", c.year, c.month, c.day,
                    c.hour, c.minute);
    }
    s += until;
  }
  return s;
}

const char* BusyStatusName(int32_t b) {
  switch (b) {
    case 0: return "FREE";
    case 1: return "TENTATIVE";
    case 3: return "OOF";
    case 4: return "WORKINGELSEWHERE";
    default: return "BUSY";
  }
}

void AddBusy(icalcomponent* c, std::optional<int32_t> busy) {
  if (!busy) return;
  icalcomponent_add_property(
      c, icalproperty_new_transp(*busy == 0 ? ICAL_TRANSP_TRANSPARENT : ICAL_TRANSP_OPAQUE));
  icalproperty* p = icalproperty_new_x(BusyStatusName(*busy));
  icalproperty_set_x_name(p, "X-MICROSOFT-CDO-BUSYSTATUS");
  icalcomponent_add_property(c, p);
}

// The longest a reminder runs ahead of (or after) its item: a year.  The
// clients offer two weeks at most; stores also hold placeholders such as
// 0x5AE980E1 minutes (2,900 years), which no reminder can be.
constexpr int64_t kMaxReminderMinutes = 365 * 1440;

// A VALARM when the reminder is set: TRIGGER the delta before the start,
// else (a delta no reminder can be) the absolute signal time when the item
// has a usable one, else no alarm.
void AddAlarm(Writer& w, icalcomponent* c, bool set, int32_t deltaMinutes,
              std::optional<int64_t> signal) {
  if (!set) return;
  icaltriggertype t = icaltriggertype_from_int(0);
  t.duration = icaldurationtype_null_duration();
  const int64_t delta = deltaMinutes;
  if (delta >= -kMaxReminderMinutes && delta <= kMaxReminderMinutes) {
    t.duration.is_neg = delta > 0 ? 1 : 0;
    t.duration.minutes = static_cast<unsigned int>(delta < 0 ? -delta : delta);
  } else if (TimeUsable(signal)) {
    t.time = UtcValue(*signal);
  } else {
    w.Warn("reminder of " + std::to_string(delta) +
           " minutes is no offset and the item has no usable signal time: no alarm written");
    return;
  }
  icalcomponent* a = icalcomponent_new(ICAL_VALARM_COMPONENT);
  icalcomponent_add_property(a, icalproperty_new_action(ICAL_ACTION_DISPLAY));
  icalcomponent_add_property(a, icalproperty_new_description("Reminder"));
  icalcomponent_add_property(a, icalproperty_new_trigger(t));
  icalcomponent_add_component(c, a);
}

// The reminder of the item itself: whether set, its delta, its signal time.
void AddItemAlarm(Writer& w, icalcomponent* c, int32_t defaultDelta, bool series) {
  const auto signal = PimTime(w.Named(kPimPsetidCommon, kReminderSignalTime));
  // A series' signal time is its next instance's only.
  AddAlarm(w, c, PimBool(w.Named(kPimPsetidCommon, kReminderSet)).value_or(false),
           PimInt(w.Named(kPimPsetidCommon, kReminderDelta)).value_or(defaultDelta),
           series ? std::nullopt : signal);
}

// Properties every item kind shares: UID, stamps, summary, body, class,
// priority, categories.
void AddCommon(Writer& w, icalcomponent* c, const std::string& uid) {
  icalcomponent_add_property(c, icalproperty_new_uid(IcalText(uid).c_str()));
  auto stamp = PimTime(w.Tag(kLastModificationTime));
  if (!stamp) stamp = PimTime(w.Tag(kCreationTime));
  icaltimetype dtstamp =
      TimeUsable(stamp) ? UtcValue(*stamp) : IcalUtcOfMinutes(DaysFromCivil(1970, 1, 1) * 1440, 0);
  icalcomponent_add_property(c, icalproperty_new_dtstamp(dtstamp));
  AddUtc(c, icalproperty_new_created, PimTime(w.Tag(kCreationTime)));
  AddUtc(c, icalproperty_new_lastmodified, PimTime(w.Tag(kLastModificationTime)));
  AddText(c, icalproperty_new_summary, PimText(w.Tag(kSubject)));
  AddText(c, icalproperty_new_description, PimText(w.Tag(kBody)));
  if (const auto s = PimInt(w.Tag(kSensitivity))) {
    if (*s == 1)
      icalcomponent_add_property(c, icalproperty_new_from_string("CLASS:X-PERSONAL"));
    else
      icalcomponent_add_property(c, icalproperty_new_class(*s == 2   ? ICAL_CLASS_PRIVATE
                                                           : *s == 3 ? ICAL_CLASS_CONFIDENTIAL
                                                                     : ICAL_CLASS_PUBLIC));
  }
  if (const auto i = PimInt(w.Tag(kImportance)))
    icalcomponent_add_property(c, icalproperty_new_priority(*i <= 0 ? 9 : *i == 1 ? 5 : 1));
  const auto keywords = w.m.namedStrings.find({kPimPsPublicStrings, "Keywords"});
  if (keywords != w.m.namedStrings.end())
    for (const auto& k : PimTexts(PimFind(w.m.props, keywords->second)))
      AddText(c, icalproperty_new_categories, k);
}

bool IsSmtp(const std::optional<std::string>& type) {
  return type && (*type == "SMTP" || *type == "smtp");
}

// The SMTP address of the sender: the SMTP properties, else the address
// when its type is SMTP.
std::optional<std::string> SenderSmtp(const Writer& w) {
  for (uint16_t id : {kSentRepresentingSmtp, kSenderSmtp})
    if (auto a = PimText(w.Tag(id)); a && a->find('@') != std::string::npos) return a;
  if (IsSmtp(PimText(w.Tag(kSentRepresentingAddrType))))
    if (auto a = PimText(w.Tag(kSentRepresentingEmail)); a && a->find('@') != std::string::npos)
      return a;
  if (IsSmtp(PimText(w.Tag(kSenderAddrType))))
    if (auto a = PimText(w.Tag(kSenderEmail)); a && a->find('@') != std::string::npos) return a;
  return std::nullopt;
}

std::optional<std::string> RecipientSmtp(const PimProps& r) {
  if (auto a = PimText(PimFind(r, kSmtpAddress)); a && a->find('@') != std::string::npos) return a;
  if (IsSmtp(PimText(PimFind(r, kAddrType))))
    if (auto a = PimText(PimFind(r, kEmailAddress)); a && a->find('@') != std::string::npos)
      return a;
  return std::nullopt;
}

// ORGANIZER or ATTENDEE: the mailto: URI of the SMTP address, else (none,
// or one no URI can hold) a placeholder; the name as CN.
icalproperty* NewAddress(Writer& w, icalproperty* (*make)(const char*),
                         const std::optional<std::string>& smtp,
                         const std::optional<std::string>& name) {
  std::optional<std::string> uri = smtp ? IcalUri("mailto:" + *smtp) : std::nullopt;
  if (smtp && !uri)
    w.Warn("an address with a control character or space written as invalid:nomail");
  icalproperty* p = make(uri.value_or("invalid:nomail").c_str());
  const std::string cn = name ? IcalParam(*name) : std::string();
  if (!cn.empty()) icalproperty_add_parameter(p, icalparameter_new_cn(cn.c_str()));
  return p;
}

icalparameter_partstat PartStat(std::optional<int32_t> track) {
  switch (track.value_or(0)) {
    case 2: return ICAL_PARTSTAT_TENTATIVE;
    case 3: return ICAL_PARTSTAT_ACCEPTED;
    case 4: return ICAL_PARTSTAT_DECLINED;
    default: return ICAL_PARTSTAT_NEEDSACTION;
  }
}

// An ATTENDEE per recipient but the organizer and those deleted from an
// exception: ROLE from the recipient type, Bcc (resources) as CUTYPE=RESOURCE.
void AddAttendees(Writer& w, icalcomponent* c, const std::vector<PimProps>& recipients, bool rsvp) {
  for (const auto& r : recipients) {
    const int32_t flags = PimInt(PimFind(r, kRecipientFlags)).value_or(0);
    if ((flags & 0x2) || (flags & 0x20)) continue;  // the organizer, an exceptional deletion
    const int32_t type = PimInt(PimFind(r, kRecipientType)).value_or(1) & 0xF;
    icalproperty* a = NewAddress(w, icalproperty_new_attendee, RecipientSmtp(r),
                                 PimText(PimFind(r, kDisplayName)));
    if (type == 3) {
      icalproperty_add_parameter(a, icalparameter_new_cutype(ICAL_CUTYPE_RESOURCE));
      icalproperty_add_parameter(a, icalparameter_new_role(ICAL_ROLE_NONPARTICIPANT));
    } else {
      icalproperty_add_parameter(a, icalparameter_new_role(type == 2 ? ICAL_ROLE_OPTPARTICIPANT
                                                                     : ICAL_ROLE_REQPARTICIPANT));
    }
    icalproperty_add_parameter(
        a, icalparameter_new_partstat(PartStat(PimInt(PimFind(r, kRecipientTrackStatus)))));
    if (rsvp) icalproperty_add_parameter(a, icalparameter_new_rsvp(ICAL_RSVP_TRUE));
    icalcomponent_add_property(c, a);
  }
}

// ORGANIZER and ATTENDEE from the sender and the recipient table.
void AddPeople(Writer& w, icalcomponent* c, PimKind kind) {
  const bool meeting =
      kind != PimKind::kAppointment || (PimInt(w.Appt(kStateFlags)).value_or(0) & 1) != 0;
  if (!meeting && w.m.recipients.empty()) return;
  const bool rsvp = PimBool(w.Tag(kResponseRequested)).value_or(false);
  const PimProps* organizerRow = nullptr;
  for (const auto& r : w.m.recipients)
    if (PimInt(PimFind(r, kRecipientFlags)).value_or(0) & 0x2) organizerRow = &r;
  if (kind == PimKind::kMeetingReply) {
    // The reply's sender is the attendee answering; its recipient the organizer.
    if (!w.m.recipients.empty())
      icalcomponent_add_property(
          c, NewAddress(w, icalproperty_new_organizer, RecipientSmtp(w.m.recipients.front()),
                        PimText(PimFind(w.m.recipients.front(), kDisplayName))));
    icalproperty* a = NewAddress(w, icalproperty_new_attendee, SenderSmtp(w),
                                 PimText(w.Tag(kSentRepresentingName)));
    const std::string cls = PimText(w.Tag(kMessageClass)).value_or("");
    const auto has = [&](const char* s) { return cls.find(s) != std::string::npos; };
    icalproperty_add_parameter(a,
                               icalparameter_new_partstat(has(".Pos")   ? ICAL_PARTSTAT_ACCEPTED
                                                          : has(".Neg") ? ICAL_PARTSTAT_DECLINED
                                                                        : ICAL_PARTSTAT_TENTATIVE));
    icalcomponent_add_property(c, a);
    return;
  }
  std::optional<std::string> organizer = organizerRow ? RecipientSmtp(*organizerRow) : std::nullopt;
  std::optional<std::string> organizerName =
      organizerRow ? PimText(PimFind(*organizerRow, kDisplayName)) : std::nullopt;
  if (!organizer) {
    organizer = SenderSmtp(w);
    organizerName = PimText(w.Tag(kSentRepresentingName));
    if (!organizerName) organizerName = PimText(w.Tag(kSenderName));
  }
  if (organizer || organizerName)
    icalcomponent_add_property(c,
                               NewAddress(w, icalproperty_new_organizer, organizer, organizerName));
  AddAttendees(w, c, w.m.recipients, rsvp);
}

std::string ItemUid(const Writer& w, const CalendarOptions& o) {
  for (uint32_t lid : {kGlobalObjectId, kCleanGlobalObjectId})
    if (const auto* b = PimBinary(w.Named(kPimPsetidMeeting, lid)); b && !b->empty())
      return UidFromGlobalObjectId(*b);
  return o.fallbackUid.empty() ? std::string("pstfilter-item") : o.fallbackUid;
}

std::optional<int64_t> ItemTime(const Writer& w, uint32_t whole, uint32_t common, uint16_t tag) {
  if (auto t = PimTime(w.Appt(whole))) return t;
  if (auto t = PimTime(w.Named(kPimPsetidCommon, common))) return t;
  return PimTime(w.Tag(tag));
}

// The attached message of an exception ([MS-OXOCAL] 2.2.10): the
// attachment whose PidTagExceptionReplaceTime is the instance's original
// start (UTC), or whose PidTagExceptionStartTime (a local time stored as
// if UTC) is its new start.
const PimMessage* ExceptionMessage(const PimMessage& m, const RecurrenceException& e,
                                   const ItemZone& z) {
  const int64_t originalUtc = z.present ? ZoneUtcFromLocal(z.definition, e.originalStartDate)
                                        : int64_t{e.originalStartDate};
  for (const auto& a : m.attachments) {
    if (!a.embedded) continue;
    const auto replace = PimTime(PimFind(a.props, 0x7FF9));
    const auto start = PimTime(PimFind(a.props, 0x7FFA));
    if ((replace && MinutesFromTicks(*replace) == originalUtc) ||
        (start && MinutesFromTicks(*start) == e.startDateTime))
      return a.embedded.get();
  }
  return nullptr;
}

void RemoveAll(icalcomponent* c, icalproperty_kind k) {
  while (icalproperty* p = icalcomponent_get_first_property(c, k)) {
    icalcomponent_remove_property(c, p);
    icalproperty_free(p);
  }
}

// One VEVENT per exception: RECURRENCE-ID (its original start), its own
// times, and the master's fields (`base`: the master without its times,
// rule and dates) with the ones it overrides (from the blob, and the body
// and attendees from its attached message).
void AddExceptions(Writer& w, const Recurrence& r, const ItemZone& z, bool allDay,
                   icalcomponent* base, icalcomponent* calendar) {
  for (const auto& e : r.exceptions) {
    if (!MinutesUsable(e.originalStartDate) || !MinutesUsable(e.startDateTime) ||
        !MinutesUsable(e.endDateTime)) {
      w.Warn("recurrence exception with an unusable date left out");
      continue;
    }
    icalcomponent* v = icalcomponent_new_clone(base);
    const auto replace = [&](icalproperty_kind k, icalproperty* p) {
      RemoveAll(v, k);
      if (p != nullptr) icalcomponent_add_property(v, p);
    };
    const bool isDate = allDay && (!e.subType || *e.subType != 0);
    icalcomponent_add_property(
        v, WithZone(icalproperty_new_recurrenceid(LocalValue(z, e.originalStartDate, allDay)), z,
                    allDay));
    icalcomponent_add_property(
        v, WithZone(icalproperty_new_dtstart(LocalValue(z, e.startDateTime, isDate)), z, isDate));
    icalcomponent_add_property(
        v, WithZone(icalproperty_new_dtend(LocalValue(z, e.endDateTime, isDate)), z, isDate));
    if (e.subject) replace(ICAL_SUMMARY_PROPERTY, NewText(icalproperty_new_summary, e.subject));
    if (e.location) replace(ICAL_LOCATION_PROPERTY, NewText(icalproperty_new_location, e.location));
    if (e.busyStatus) {
      replace(ICAL_TRANSP_PROPERTY, nullptr);
      replace(ICAL_X_PROPERTY, nullptr);
      AddBusy(v, static_cast<int32_t>(*e.busyStatus));
    }
    if (e.reminderSet || e.reminderDelta) {
      while (icalcomponent* a = icalcomponent_get_first_component(v, ICAL_VALARM_COMPONENT)) {
        icalcomponent_remove_component(v, a);
        icalcomponent_free(a);
      }
      const bool set = e.reminderSet
                           ? *e.reminderSet != 0
                           : PimBool(w.Named(kPimPsetidCommon, kReminderSet)).value_or(false);
      const int32_t delta = e.reminderDelta
                                ? static_cast<int32_t>(*e.reminderDelta)
                                : PimInt(w.Named(kPimPsetidCommon, kReminderDelta)).value_or(15);
      AddAlarm(w, v, set, delta, std::nullopt);
    }
    if (const PimMessage* x = ExceptionMessage(w.m, e, z)) {
      if (e.overrideFlags & kAroExceptionalBody) {
        replace(ICAL_DESCRIPTION_PROPERTY,
                NewText(icalproperty_new_description, PimText(PimFind(x->props, kBody))));
      }
      if (!x->recipients.empty()) {
        replace(ICAL_ATTENDEE_PROPERTY, nullptr);
        AddAttendees(w, v, x->recipients, PimBool(w.Tag(kResponseRequested)).value_or(false));
      }
    }
    icalcomponent_add_component(calendar, v);
  }
}

bool AddEvent(Writer& w, PimKind kind, const CalendarOptions& o, icalcomponent* calendar,
              std::string* error) {
  const auto start = ItemTime(w, kStartWhole, kCommonStart, kStartDate);
  auto end = ItemTime(w, kEndWhole, kCommonEnd, kEndDate);
  if (!TimeUsable(start)) {
    *error = "appointment without a usable start time";
    return false;
  }
  if (!TimeUsable(end) || *end < *start) end = start;
  const bool allDay = PimBool(w.Appt(kSubType)).value_or(false);
  Recurrence recur;
  bool recurring = false;
  if (const auto* blob = PimBinary(w.Appt(kAppointmentRecur)); blob && !blob->empty()) {
    std::string why;
    if (ParseRecurrenceBlob(blob->data(), blob->size(), &recur, &why, &w.out->warnings))
      recurring = true;
    else
      w.Warn("recurrence left out: " + why);
  } else if (PimBool(w.Appt(kRecurring)).value_or(false)) {
    w.Warn("recurring appointment without a recurrence pattern: written as one event");
  }
  // A series is written in its recurrence zone; a single event starts in
  // its start zone and ends in its end zone.
  ItemZone zone = recurring ? ResolveZone(w, {kZoneRecur, kZoneStartDisplay}, true)
                            : ResolveZone(w, {kZoneStartDisplay}, true);
  if (zone.present) UseZone(w.zones, &zone);
  ItemZone endZone = zone;
  if (!recurring && !allDay && zone.present) {
    ItemZone z = ResolveZone(w, {kZoneEndDisplay}, false);
    if (z.present && Fingerprint(z.definition) != Fingerprint(zone.definition)) {
      UseZone(w.zones, &z);
      endZone = z;
    }
  }
  icalcomponent* v = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  AddCommon(w, v, ItemUid(w, o));
  AddText(v, icalproperty_new_location, PimText(w.Appt(kLocation)));
  icalcomponent_add_property(
      v, WithZone(icalproperty_new_dtstart(TimeValue(zone, *start, allDay)), zone, allDay));
  icaltimetype dtend = TimeValue(endZone, *end, allDay);
  if (allDay && icaltime_compare(dtend, TimeValue(zone, *start, true)) <= 0)
    icaltime_adjust(&dtend, 1, 0, 0, 0);
  icalcomponent_add_property(v, WithZone(icalproperty_new_dtend(dtend), endZone, allDay));
  bool ruled = false;
  if (recurring) {
    const std::string rule = RuleText(w, recur, zone, allDay);
    if (!rule.empty()) {
      icalrecurrencetype rt = icalrecurrencetype_from_string(rule.c_str());
      if (rt.freq == ICAL_NO_RECURRENCE) {
        w.Warn("recurrence left out: libical refused " + rule);
      } else {
        icalcomponent_add_property(v, icalproperty_new_rrule(rt));
        ruled = true;
      }
    }
  }
  if (const auto seq = PimInt(w.Appt(kAppointmentSequence)); seq && *seq >= 0)
    icalcomponent_add_property(v, icalproperty_new_sequence(*seq));
  AddBusy(v, PimInt(w.Appt(kBusyStatus)));
  AddPeople(w, v, kind);
  AddItemAlarm(w, v, 15, recurring);
  if (kind == PimKind::kMeetingCancel)
    icalcomponent_add_property(v, icalproperty_new_status(ICAL_STATUS_CANCELLED));
  icalcomponent_add_component(calendar, v);
  if (!ruled) return true;
  // The exceptions' base is taken before the EXDATEs go in: a series may
  // delete tens of thousands of instances, which no exception carries.
  Component base(icalcomponent_new_clone(v));
  for (icalproperty_kind k : {ICAL_RRULE_PROPERTY, ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY})
    RemoveAll(base.get(), k);
  // A deleted instance that an exception moved is the exception's, not an EXDATE.
  std::vector<uint32_t> exceptionDays;
  for (const auto& e : recur.exceptions) exceptionDays.push_back(e.originalStartDate / 1440);
  std::sort(exceptionDays.begin(), exceptionDays.end());
  for (uint32_t d : recur.deletedInstanceDates) {
    if (std::binary_search(exceptionDays.begin(), exceptionDays.end(), d / 1440)) continue;
    const int64_t local = int64_t{d} / 1440 * 1440 + (allDay ? 0 : recur.startTimeOffset);
    if (!MinutesUsable(local)) continue;
    icalcomponent_add_property(
        v, WithZone(icalproperty_new_exdate(LocalValue(zone, local, allDay)), zone, allDay));
  }
  AddExceptions(w, recur, zone, allDay, base.get(), calendar);
  return true;
}

bool AddTodo(Writer& w, const CalendarOptions& o, icalcomponent* calendar) {
  icalcomponent* t = icalcomponent_new(ICAL_VTODO_COMPONENT);
  AddCommon(w, t, ItemUid(w, o));
  const ItemZone none;
  auto start = PimTime(w.Named(kPimPsetidTask, kTaskStartDate));
  if (!start) start = PimTime(w.Named(kPimPsetidCommon, kCommonStart));
  auto due = PimTime(w.Named(kPimPsetidTask, kTaskDueDate));
  if (!due) due = PimTime(w.Named(kPimPsetidCommon, kCommonEnd));
  // Task dates are days; a start after the due day is dropped (RFC 5545 3.8.2.3).
  if (TimeUsable(start))
    icalcomponent_add_property(t, icalproperty_new_dtstart(TimeValue(none, *start, true)));
  if (TimeUsable(due) && (!TimeUsable(start) || *due >= *start))
    icalcomponent_add_property(t, icalproperty_new_due(TimeValue(none, *due, true)));
  AddUtc(t, icalproperty_new_completed, PimTime(w.Named(kPimPsetidTask, kTaskDateCompleted)));
  const int32_t status = PimInt(w.Named(kPimPsetidTask, kTaskStatus)).value_or(0);
  icalcomponent_add_property(t, icalproperty_new_status(status == 1   ? ICAL_STATUS_INPROCESS
                                                        : status == 2 ? ICAL_STATUS_COMPLETED
                                                        : status == 4 ? ICAL_STATUS_CANCELLED
                                                                      : ICAL_STATUS_NEEDSACTION));
  if (const auto p = PimDouble(w.Named(kPimPsetidTask, kPercentComplete)); p && std::isfinite(*p))
    icalcomponent_add_property(t, icalproperty_new_percentcomplete(static_cast<int>(
                                      std::lround(std::clamp(*p, 0.0, 1.0) * 100))));
  AddItemAlarm(w, t, 0, false);
  icalcomponent_add_component(calendar, t);
  return true;
}

icalcomponent* NewCalendar(icalproperty_method method) {
  icalcomponent* cal = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
  icalcomponent_add_property(cal, icalproperty_new_prodid("-//pstfilter//Calendar export//EN"));
  icalcomponent_add_property(cal, icalproperty_new_version("2.0"));
  icalcomponent_add_property(cal, icalproperty_new_method(method));
  return cal;
}

bool AddItem(const PimMessage& m, const CalendarOptions& o, ZoneSet* zones, CalendarText* out,
             std::string* error) {
  const PimKind kind = PimKindOfClass(PimMessageText(m, kMessageClass).value_or(""));
  if (!PimKindIsCalendar(kind)) {
    *error = "not a calendar item";
    return false;
  }
  Writer w{m, out, zones};
  return kind == PimKind::kTask ? AddTodo(w, o, zones->calendar)
                                : AddEvent(w, kind, o, zones->calendar, error);
}

// Each zone is added before the first item that uses it.
bool Serialise(icalcomponent* cal, CalendarText* out) {
  char* text = icalcomponent_as_ical_string_r(cal);
  if (text == nullptr) return false;
  out->text = text;
  icalmemory_free_buffer(text);
  IcalEscapeCategoryCommas(&out->text);
  return true;
}

void Quiet() {
  static const bool once = [] {
    icalerror_set_errors_are_fatal(0);
    return true;
  }();
  (void)once;
}

}  // namespace

std::string UidFromGlobalObjectId(const std::vector<uint8_t>& id) {
  static const uint8_t kMarker[12] = {'v', 'C', 'a', 'l', '-', 'U', 'i', 'd', 1, 0, 0, 0};
  // Header: 16-byte array id, instance date (4), creation time (8),
  // padding (8), u32 data size; then the data.
  if (id.size() >= 40 + sizeof kMarker && std::equal(kMarker, kMarker + 12, id.begin() + 40)) {
    std::string uid;
    for (size_t i = 52; i < id.size() && id[i] != 0; ++i) uid += static_cast<char>(id[i]);
    bool printable = !uid.empty();
    for (unsigned char c : uid) printable = printable && c >= 0x20 && c != 0x7F;
    if (printable) return uid;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < id.size(); ++i) {
    const uint8_t b = (i >= 16 && i < 20) ? 0 : id[i];
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

bool BuildCalendar(const PimMessage& m, const CalendarOptions& options, CalendarText* out,
                   std::string* error) {
  Quiet();
  *out = CalendarText{};
  const PimKind kind = PimKindOfClass(PimMessageText(m, kMessageClass).value_or(""));
  const icalproperty_method method = kind == PimKind::kMeetingRequest  ? ICAL_METHOD_REQUEST
                                     : kind == PimKind::kMeetingCancel ? ICAL_METHOD_CANCEL
                                     : kind == PimKind::kMeetingReply  ? ICAL_METHOD_REPLY
                                                                       : ICAL_METHOD_PUBLISH;
  Component cal(NewCalendar(method));
  ZoneSet zones{cal.get(), {}, {}, {}};
  if (!AddItem(m, options, &zones, out, error)) return false;
  if (!Serialise(cal.get(), out)) {
    *error = "libical could not write the calendar";
    return false;
  }
  return true;
}

bool BuildFolderCalendar(const std::vector<CalendarItem>& items, CalendarText* out,
                         std::string* error) {
  Quiet();
  *out = CalendarText{};
  Component cal(NewCalendar(ICAL_METHOD_PUBLISH));
  ZoneSet zones{cal.get(), {}, {}, {}};
  for (const auto& item : items) {
    std::string why;
    if (!AddItem(*item.message, item.options, &zones, out, &why))
      out->warnings.push_back(item.options.fallbackUid + ": " + why);
  }
  if (!Serialise(cal.get(), out)) {
    *error = "libical could not write the calendar";
    return false;
  }
  return true;
}

namespace {

void CollectErrors(icalcomponent* c, std::vector<std::string>* out) {
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_XLICERROR_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_XLICERROR_PROPERTY))
    out->push_back(icalproperty_get_xlicerror(p) ? icalproperty_get_xlicerror(p) : "error");
  for (icalcomponent* k = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); k;
       k = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT))
    CollectErrors(k, out);
}

}  // namespace

std::vector<std::string> CalendarParseErrors(const std::string& text) {
  Quiet();
  std::vector<std::string> errors;
  Component c(icalparser_parse_string(text.c_str()));
  if (!c) {
    errors.push_back("libical read no component");
    return errors;
  }
  CollectErrors(c.get(), &errors);
  return errors;
}
