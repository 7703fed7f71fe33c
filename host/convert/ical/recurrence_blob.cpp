#include "ical/recurrence_blob.h"

#include "pim/byte_reader.h"
#include "pim/pim_message.h"

namespace {

// A u32 count of u32 dates, refused when the dates cannot fit in what is left.
bool ReadDates(ByteReader& r, std::vector<uint32_t>* out) {
  const uint32_t n = r.U32();
  if (r.failed || n > r.left() / 4) return false;
  out->reserve(n);
  for (uint32_t i = 0; i < n; ++i) out->push_back(r.U32());
  return !r.failed;
}

// An 8-bit string of ExceptionInfo: u16 length + 1, u16 length, bytes.
bool ReadNarrowString(ByteReader& r, std::optional<std::string>* out) {
  const uint16_t withNul = r.U16();
  const uint16_t n = r.U16();
  (void)withNul;
  const uint8_t* p;
  if (!r.Take(n, &p)) return false;
  *out = Utf8FromCp1252(p, n);
  return true;
}

bool ReadWideString(ByteReader& r, std::optional<std::string>* out) {
  const uint16_t n = r.U16();
  const uint8_t* p;
  if (r.failed || n > r.left() / 2 || !r.Take(size_t{n} * 2, &p)) return false;
  *out = Utf8FromUtf16Bytes(p, size_t{n} * 2);
  return true;
}

bool SkipBlock(ByteReader& r) {
  const uint32_t n = r.U32();
  return !r.failed && r.Skip(n);
}

bool ReadExceptionInfo(ByteReader& r, RecurrenceException* e) {
  e->startDateTime = r.U32();
  e->endDateTime = r.U32();
  e->originalStartDate = r.U32();
  e->overrideFlags = r.U16();
  const uint16_t f = e->overrideFlags;
  if ((f & kAroSubject) && !ReadNarrowString(r, &e->subject)) return false;
  if (f & kAroMeetingType) e->meetingType = r.U32();
  if (f & kAroReminderDelta) e->reminderDelta = r.U32();
  if (f & kAroReminder) e->reminderSet = r.U32();
  if ((f & kAroLocation) && !ReadNarrowString(r, &e->location)) return false;
  if (f & kAroBusyStatus) e->busyStatus = r.U32();
  if (f & kAroAttachment) r.U32();
  if (f & kAroSubType) e->subType = r.U32();
  if (f & kAroAppointmentColor) r.U32();
  return !r.failed;
}

// ExtendedException: the Unicode subject and location replace the 8-bit ones.
bool ReadExtendedException(ByteReader& r, uint32_t writerVersion2, RecurrenceException* e) {
  if (writerVersion2 >= 0x3009 && !SkipBlock(r)) return false;  // ChangeHighlight
  if (!SkipBlock(r)) return false;                              // ReservedBlockEE1
  const uint16_t f = e->overrideFlags;
  if (!(f & (kAroSubject | kAroLocation))) return true;
  r.Skip(12);  // StartDateTime, EndDateTime, OriginalStartDate (as in ExceptionInfo)
  if ((f & kAroSubject) && !ReadWideString(r, &e->subject)) return false;
  if ((f & kAroLocation) && !ReadWideString(r, &e->location)) return false;
  return SkipBlock(r);  // ReservedBlockEE2
}

bool PatternKnown(const Recurrence& p, std::string* error) {
  if (p.frequency < kRecurDaily || p.frequency > kRecurYearly) {
    *error = "unknown recurrence frequency";
    return false;
  }
  switch (p.patternType) {
    case kPatternDay:
    case kPatternWeek:
    case kPatternMonth:
    case kPatternMonthEnd:
    case kPatternMonthNth:
    case kPatternHjMonth:
    case kPatternHjMonthNth:
    case kPatternHjMonthEnd: break;
    default: *error = "unknown recurrence pattern type"; return false;
  }
  if (p.period == 0) {
    *error = "recurrence period of zero";
    return false;
  }
  const bool byDays = p.patternType == kPatternWeek || p.patternType == kPatternMonthNth ||
                      p.patternType == kPatternHjMonthNth;
  if (byDays && (p.dayMask & 0x7F) == 0) {
    *error = "recurrence day mask names no day";
    return false;
  }
  if ((p.patternType == kPatternMonthNth || p.patternType == kPatternHjMonthNth) &&
      (p.nth < 1 || p.nth > 5)) {
    *error = "recurrence week of month outside 1-5";
    return false;
  }
  if ((p.patternType == kPatternMonth || p.patternType == kPatternHjMonth) &&
      (p.dayOfMonth < 1 || p.dayOfMonth > 31)) {
    *error = "recurrence day of month outside 1-31";
    return false;
  }
  return true;
}

}  // namespace

bool ParseRecurrenceBlob(const uint8_t* data, size_t length, Recurrence* out, std::string* error,
                         std::vector<std::string>* warnings) {
  *out = Recurrence{};
  ByteReader r(data, length);
  r.U16();  // ReaderVersion
  r.U16();  // WriterVersion
  out->frequency = r.U16();
  out->patternType = r.U16();
  out->calendarType = r.U16();
  out->firstDateTime = r.U32();
  out->period = r.U32();
  out->slidingFlag = r.U32();
  switch (out->patternType) {
    case kPatternWeek: out->dayMask = r.U32(); break;
    case kPatternMonth:
    case kPatternMonthEnd:
    case kPatternHjMonth:
    case kPatternHjMonthEnd: out->dayOfMonth = r.U32(); break;
    case kPatternMonthNth:
    case kPatternHjMonthNth:
      out->dayMask = r.U32();
      out->nth = r.U32();
      break;
    default: break;
  }
  out->endType = r.U32();
  out->occurrenceCount = r.U32();
  out->firstDow = r.U32();
  if (r.failed) {
    *error = "recurrence pattern cut short";
    return false;
  }
  if (!PatternKnown(*out, error)) return false;
  if (!ReadDates(r, &out->deletedInstanceDates) || !ReadDates(r, &out->modifiedInstanceDates)) {
    *error = "recurrence instance dates outside the blob";
    return false;
  }
  out->startDate = r.U32();
  out->endDate = r.U32();
  if (r.failed) {
    *error = "recurrence pattern cut short";
    return false;
  }
  if (r.left() == 0) return true;  // a bare RecurrencePattern
  r.U32();                         // ReaderVersion2
  out->writerVersion2 = r.U32();
  out->startTimeOffset = r.U32();
  out->endTimeOffset = r.U32();
  const uint16_t exceptionCount = r.U16();
  if (r.failed) {
    warnings->push_back(
        "recurrence: appointment part cut short; times of day taken from the start");
    return true;
  }
  out->hasAppointmentPart = true;
  // Each ExceptionInfo takes at least 14 bytes.
  if (exceptionCount > r.left() / 14) {
    warnings->push_back("recurrence: exception count outside the blob; exceptions dropped");
    return true;
  }
  std::vector<RecurrenceException> exceptions(exceptionCount);
  for (auto& e : exceptions) {
    if (!ReadExceptionInfo(r, &e)) {
      warnings->push_back("recurrence: an exception runs past the blob; exceptions dropped");
      return true;
    }
  }
  // Without the extended part the 8-bit texts stand.
  ByteReader extended = r;
  bool extendedOk = SkipBlock(extended);  // ReservedBlock1
  std::vector<RecurrenceException> withWide = exceptions;
  for (size_t i = 0; extendedOk && i < withWide.size(); ++i)
    extendedOk = ReadExtendedException(extended, out->writerVersion2, &withWide[i]);
  if (extendedOk)
    exceptions.swap(withWide);
  else if (!exceptions.empty())
    warnings->push_back("recurrence: extended exceptions unreadable; 8-bit subjects kept");
  out->exceptions = std::move(exceptions);
  return true;
}
