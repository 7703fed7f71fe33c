// PidLidAppointmentRecur bytes: the parser, then (when it accepts them) the
// whole appointment built with them as its recurrence, so the RRULE, EXDATE
// and exception paths run on what the parser let through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ical/ical_calendar.h"
#include "ical/recurrence_blob.h"

namespace {

PimValue Value(uint16_t type, std::vector<uint8_t> bytes) {
  PimValue v;
  v.type = type;
  v.bytes = std::move(bytes);
  return v;
}

std::vector<uint8_t> Utf16(const char* s) {
  std::vector<uint8_t> b;
  for (; *s; ++s) {
    b.push_back(static_cast<uint8_t>(*s));
    b.push_back(0);
  }
  return b;
}

std::vector<uint8_t> Ticks(uint64_t t) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Recurrence r;
  std::string error;
  std::vector<std::string> warnings;
  if (!ParseRecurrenceBlob(data, size, &r, &error, &warnings)) return 0;
  PimMessage m;
  m.props.byId[0x001A] = Value(0x001F, Utf16("IPM.Appointment"));
  m.props.byId[0x0037] = Value(0x001F, Utf16("Fuzzed"));
  m.namedIds[{kPimPsetidAppointment, 0x820D}] = 0x8001;
  m.namedIds[{kPimPsetidAppointment, 0x820E}] = 0x8002;
  m.namedIds[{kPimPsetidAppointment, 0x8216}] = 0x8003;
  m.namedIds[{kPimPsetidAppointment, 0x8215}] = 0x8004;
  m.props.byId[0x8001] = Value(0x0040, Ticks(133500000000000000ull));
  m.props.byId[0x8002] = Value(0x0040, Ticks(133500036000000000ull));
  m.props.byId[0x8003] = Value(0x0102, std::vector<uint8_t>(data, data + size));
  m.props.byId[0x8004] = Value(0x000B, {static_cast<uint8_t>(size & 1), 0});
  CalendarText out;
  if (BuildCalendar(m, {}, &out, &error)) (void)CalendarParseErrors(out.text);
  return 0;
}
