// Time-zone blobs: the first byte picks TZDEFINITION (even) or
// PidLidTimeZoneStruct (odd); an accepted zone is then used: offsets at
// instants across its rules' years, local-to-UTC, and its VTIMEZONE.
#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ical/ical_zone.h"
#include "ical/time_zone_blob.h"
#include "pim/civil_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ZoneDefinition zone;
  std::string error;
  const bool ok = (data[0] & 1) ? ParseTimeZoneStruct(data + 1, size - 1, &zone, &error)
                                : ParseTimeZoneDefinition(data + 1, size - 1, &zone, &error);
  if (!ok) return 0;
  for (int year : {1601, 1990, 2007, 2024, 3000}) {
    for (int month = 1; month <= 12; month += 3) {
      const int64_t t = DaysFromCivil(year, month, 15) * 1440 + 90;
      (void)ZoneOffsetAtUtc(zone, t);
      (void)ZoneUtcFromLocal(zone, t);
    }
  }
  icalerror_set_errors_are_fatal(0);
  icalcomponent* c = NewZoneComponent(zone, zone.keyName.empty() ? "Z" : zone.keyName);
  char* text = icalcomponent_as_ical_string_r(c);
  icalmemory_free_buffer(text);
  icalcomponent_free(c);
  return 0;
}
