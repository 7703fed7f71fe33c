#include "ical/calendar_merge.h"

#include <libical/ical.h>

#include "ical/ical_values.h"

#include <memory>
#include <vector>

namespace {

struct ComponentDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentDeleter>;

std::string Text(icalcomponent* c) {
  char* text = icalcomponent_as_ical_string_r(c);
  std::string out = text != nullptr ? text : "";
  icalmemory_free_buffer(text);
  return out;
}

// The first X-LIC-ERROR libical's parser put anywhere in c ("" for none).
std::string FirstParseError(icalcomponent* c) {
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_XLICERROR_PROPERTY))
    return icalproperty_get_xlicerror(p) != nullptr ? icalproperty_get_xlicerror(p) : "error";
  for (icalcomponent* k = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); k;
       k = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT)) {
    std::string e = FirstParseError(k);
    if (!e.empty()) return e;
  }
  return "";
}

std::string ZoneId(icalcomponent* zone) {
  icalproperty* p = icalcomponent_get_first_property(zone, ICAL_TZID_PROPERTY);
  const char* id = p != nullptr ? icalproperty_get_tzid(p) : nullptr;
  return id != nullptr ? id : "";
}

// Every TZID parameter of c and its components that says `from` says `to`.
void RenameZoneUses(icalcomponent* c, const std::map<std::string, std::string>& renamed) {
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
    for (icalparameter* a = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER); a;
         a = icalproperty_get_next_parameter(p, ICAL_TZID_PARAMETER)) {
      const char* id = icalparameter_get_tzid(a);
      if (id == nullptr) continue;
      if (auto it = renamed.find(id); it != renamed.end())
        icalparameter_set_tzid(a, it->second.c_str());
    }
  }
  for (icalcomponent* k = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); k;
       k = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT))
    if (icalcomponent_isa(k) != ICAL_VTIMEZONE_COMPONENT) RenameZoneUses(k, renamed);
}

// The opening lines: the item's PRODID and VERSION, METHOD:PUBLISH.
std::string Head(icalcomponent* item) {
  Component cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  for (icalproperty_kind kind : {ICAL_PRODID_PROPERTY, ICAL_VERSION_PROPERTY})
    if (icalproperty* p = icalcomponent_get_first_property(item, kind))
      icalcomponent_add_property(cal.get(), icalproperty_new_clone(p));
  icalcomponent_add_property(cal.get(), icalproperty_new_method(ICAL_METHOD_PUBLISH));
  std::string text = Text(cal.get());
  const size_t end = text.rfind("END:VCALENDAR");
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

bool CalendarMerger::Add(const std::string& itemCalendar, std::string* out, std::string* error) {
  icalerror_set_errors_are_fatal(0);
  Component cal(icalparser_parse_string(itemCalendar.c_str()));
  if (!cal || icalcomponent_isa(cal.get()) != ICAL_VCALENDAR_COMPONENT) {
    *error = "libical reads no calendar in it";
    return false;
  }
  if (const std::string e = FirstParseError(cal.get()); !e.empty()) {
    *error = "libical reads it with an error: " + e;
    return false;
  }
  // Its zones first: which are new, which are known, which must be renamed.
  std::map<std::string, std::string> renamed, fresh;  // fresh: TZID -> text to write
  std::vector<icalcomponent*> parts;
  for (icalcomponent* k = icalcomponent_get_first_component(cal.get(), ICAL_ANY_COMPONENT); k;
       k = icalcomponent_get_next_component(cal.get(), ICAL_ANY_COMPONENT))
    parts.push_back(k);
  const auto taken = [&](const std::string& tzid) {
    return zones_.count(tzid) + fresh.count(tzid) != 0;
  };
  for (icalcomponent* k : parts) {
    if (icalcomponent_isa(k) != ICAL_VTIMEZONE_COMPONENT) continue;
    const std::string id = ZoneId(k);
    auto [seen, isNew] = seen_.try_emplace({id, Text(k)});
    std::string as = id;
    if (!isNew) {
      as = seen->second;
    } else {
      std::string text = seen->first.second;
      if (taken(as)) {
        int& n = nextNumber_.try_emplace(id, 2).first->second;
        do as = id + " (" + std::to_string(n++) + ")";
        while (taken(as));
        icalproperty* p = icalcomponent_get_first_property(k, ICAL_TZID_PROPERTY);
        if (p != nullptr) icalproperty_set_tzid(p, as.c_str());
        text = Text(k);
      }
      seen->second = as;
      fresh[as] = std::move(text);
    }
    if (as != id) renamed[id] = as;
  }
  std::string part = items_ == 0 ? Head(cal.get()) : "";
  for (icalcomponent* k : parts) {
    if (icalcomponent_isa(k) == ICAL_VTIMEZONE_COMPONENT) {
      auto it = fresh.find(ZoneId(k));
      if (it == fresh.end()) continue;  // written before
      part += it->second;
      zones_.insert(*it);
      fresh.erase(it);
      continue;
    }
    if (!renamed.empty()) RenameZoneUses(k, renamed);
    std::string text = Text(k);
    IcalEscapeCategoryCommas(&text);
    part += text;
  }
  out->append(part);
  ++items_;
  return true;
}

std::string CalendarMerger::End() const { return items_ == 0 ? "" : "END:VCALENDAR\r\n"; }
