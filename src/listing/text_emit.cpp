// Text emission and the framing of field values.
//
// Texts go out one SOEmitUnit per character.  In unit mode (output
// character set with bit 0x100, or the Unicode set 0x14B00000) every UTF-16
// unit is one call.  In byte mode (ANSI stores, whose texts hold one unit per
// stored byte) a lead byte of the host's double-byte character set and the
// byte after it go out as one call, lead x 256 + trail.
//
// A labelled value is SOLabelOpen(0x290004, run, &label), the value,
// SOLabelClose(0x290004, run), then control code 13; the run number
// (labelRun, part of the position record) grows by one per labelled value.
// The empty value is SOTextValueStart and code 13, without a label.
#include "hostcall/host_calls.h"
#include "kestut.h"
#include "listing/listing.h"
#include "listing/listing_internal.h"
#include "platform/wide_text.h"

namespace {

constexpr uint32_t kEndOfValue = 13;
constexpr uint32_t kLabelEntryId = 79562;
constexpr uint32_t kUnitModeBit = 0x100;
constexpr int kEntryIdDigits = 48;
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool UnitMode(uint32_t charset) {
  return (charset & kUnitModeBit) != 0 || charset == PST_CHARSET_UNICODE;
}

// The host calls and the run count are read once into locals: a callback
// may write anywhere, so a pointer read through the record would be read
// again after every call.
void CloseLabelledValue(const HostCalls* host, uint32_t* labelRun) {
  SoLabelClose(host, *labelRun);
  ++*labelRun;
  SoEmitControl(host, kEndOfValue);
}

void OpenLabelledValue(const HostCalls* host, uint32_t run, uint32_t label) {
  SoLabelOpen(host, run, &label);
}

}  // namespace

uint32_t SubjectMarkerUnits(const uint16_t* text) {
  if (text[0] != kSubjectMarker) return 0;
  return text[1] == 0 ? 1 : 2;
}

void EmitUnits(const uint16_t* units, uint32_t count, ListingState* listing) {
  // The routine and the user values are looked up once per text, not once
  // per unit: the host cannot change them while the text goes out.
  HostRoutine routine = HostRoutineFor(listing->host, SO_EMIT_UNIT);
  if (routine == nullptr) return;
  const auto emit = reinterpret_cast<SOEmitUnitFn>(routine);
  const uint64_t u1 = listing->host->userValue1;
  const uint64_t u2 = listing->host->userValue2;
  const uint32_t charset = *listing->outputCharset;
  if (UnitMode(charset)) {
    uint32_t i = 0;
    for (; count - i >= 4; i += 4) {
      emit(units[i], u1, u2);
      emit(units[i + 1], u1, u2);
      emit(units[i + 2], u1, u2);
      emit(units[i + 3], u1, u2);
    }
    for (; i < count; ++i) emit(units[i], u1, u2);
    return;
  }
  uint32_t i = 0;
  while (i < count) {
    uint16_t c = units[i];
    if (UTIsLeadByte(charset, static_cast<uint8_t>(c & 0xFF)) != 0) {
      ++i;
      c = static_cast<uint16_t>(c << 8);
      if (i < count) c = static_cast<uint16_t>(c | units[i]);
    }
    emit(c, u1, u2);
    ++i;
  }
}

void EmitEmptyValue(ListingState* listing) {
  const HostCalls* host = listing->host;
  SoTextValueStart(host);
  SoEmitControl(host, kEndOfValue);
}

void EmitTextValue(const uint16_t* text, uint32_t label, ListingState* listing) {
  if (text == nullptr || text[0] == 0) {
    EmitEmptyValue(listing);
    return;
  }
  // Texts come from summary buffers; their length is counted from the start
  // of the buffer, so neither the count nor the marker skip leaves it.
  uint32_t n = static_cast<uint32_t>(WideLength(text, kSummaryTextUnits));
  uint32_t skip = SubjectMarkerUnits(text);
  text += skip;
  n -= skip;
  if (n == 0) {
    EmitEmptyValue(listing);
    return;
  }
  const HostCalls* host = listing->host;
  uint32_t* run = listing->labelRun;
  OpenLabelledValue(host, *run, label);
  SoTextValueStart(host);
  EmitUnits(text, n, listing);
  CloseLabelledValue(host, run);
}

void EmitNumberValue(uint32_t value, uint32_t label, ListingState* listing) {
  const HostCalls* host = listing->host;
  uint32_t* run = listing->labelRun;
  OpenLabelledValue(host, *run, label);
  SoEmitValue(host, &value);
  CloseLabelledValue(host, run);
}

void EmitTimeValue(const TimeRecord* time, uint32_t label, ListingState* listing) {
  if (time == nullptr || time->ticks == 0) {
    EmitEmptyValue(listing);
    return;
  }
  TimeRecord value = *time;
  const HostCalls* host = listing->host;
  uint32_t* run = listing->labelRun;
  OpenLabelledValue(host, *run, label);
  SoEmitValue(host, &value);
  CloseLabelledValue(host, run);
}

// The message's EntryID in hexadecimal ([MS-PST] 2.2.2.8 layout for a message
// in a store): 4 zero flag bytes, the store's record key, the NID in
// little-endian order; high nibble first in every byte.
void EmitEntryIdValue(uint64_t rowId, ListingState* listing) {
  uint16_t digits[kEntryIdDigits];
  int d = 0;
  auto put = [&](uint8_t byte) {
    digits[d++] = static_cast<uint16_t>(kHexDigits[byte >> 4]);
    digits[d++] = static_cast<uint16_t>(kHexDigits[byte & 0x0F]);
  };
  for (int i = 0; i < 4; ++i) put(0);
  for (uint8_t byte : listing->storeRecordKey) put(byte);
  uint32_t nid = static_cast<uint32_t>(rowId);
  for (int i = 0; i < 4; ++i) put(static_cast<uint8_t>(nid >> (8 * i)));

  const HostCalls* host = listing->host;
  uint32_t* run = listing->labelRun;
  OpenLabelledValue(host, *run, kLabelEntryId);
  SoTextValueStart(host);
  EmitUnits(digits, kEntryIdDigits, listing);
  CloseLabelledValue(host, run);
}
