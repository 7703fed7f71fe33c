// PidLidAppointmentRecur ([MS-OXOCAL] 2.2.1.44): a RecurrencePattern
// (2.2.1.44.1) followed by the appointment part (2.2.1.44.5).
//
//   RecurrencePattern                      AppointmentRecurrencePattern (after it)
//   u16 ReaderVersion 0x3004               u32 ReaderVersion2 0x3006
//   u16 WriterVersion 0x3004               u32 WriterVersion2 >= 0x3006
//   u16 RecurFrequency 0x200A-0x200D       u32 StartTimeOffset (minutes into the day)
//   u16 PatternType                        u32 EndTimeOffset
//   u16 CalendarType                       u16 ExceptionCount
//   u32 FirstDateTime                      ExceptionInfo[ExceptionCount] (2.2.1.44.2)
//   u32 Period                             u32 ReservedBlock1Size, its bytes
//   u32 SlidingFlag                        ExtendedException[ExceptionCount] (2.2.1.44.3)
//   PatternTypeSpecific (0, 4 or 8 bytes)  u32 ReservedBlock2Size, its bytes
//   u32 EndType 0x2021 date / 0x2022 count / 0x2023 (or 0xFFFFFFFF) never
//   u32 OccurrenceCount, u32 FirstDOW
//   u32 DeletedInstanceCount, u32 DeletedInstanceDates[]
//   u32 ModifiedInstanceCount, u32 ModifiedInstanceDates[]
//   u32 StartDate, u32 EndDate
//
// Times are minutes since 1601-01-01 in the recurrence's own time zone.
// Every count is checked against the bytes left before it is used.  The
// pattern alone (the first part) is required; exceptions that cannot be read
// are dropped with a warning, keeping the series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum RecurFrequency : uint16_t {
  kRecurDaily = 0x200A,
  kRecurWeekly = 0x200B,
  kRecurMonthly = 0x200C,
  kRecurYearly = 0x200D
};
enum RecurPatternType : uint16_t {
  kPatternDay = 0x0000,
  kPatternWeek = 0x0001,
  kPatternMonth = 0x0002,
  kPatternMonthNth = 0x0003,
  kPatternMonthEnd = 0x0004,
  kPatternHjMonth = 0x000A,
  kPatternHjMonthNth = 0x000B,
  kPatternHjMonthEnd = 0x000C
};
enum RecurEndType : uint32_t {
  kEndAfterDate = 0x2021,
  kEndAfterCount = 0x2022,
  kEndNever = 0x2023,
  kEndNeverOld = 0xFFFFFFFF
};
// ExceptionInfo OverrideFlags.
enum : uint16_t {
  kAroSubject = 0x0001,
  kAroMeetingType = 0x0002,
  kAroReminderDelta = 0x0004,
  kAroReminder = 0x0008,
  kAroLocation = 0x0010,
  kAroBusyStatus = 0x0020,
  kAroAttachment = 0x0040,
  kAroSubType = 0x0080,
  kAroAppointmentColor = 0x0100,
  kAroExceptionalBody = 0x0200
};

struct RecurrenceException {
  uint32_t startDateTime = 0, endDateTime = 0, originalStartDate = 0;
  uint16_t overrideFlags = 0;
  std::optional<std::string> subject, location;  // UTF-8 (ExtendedException's, else 8-bit)
  std::optional<uint32_t> reminderDelta, reminderSet, busyStatus, subType, meetingType;
};

struct Recurrence {
  uint16_t frequency = 0, patternType = 0, calendarType = 0;
  uint32_t firstDateTime = 0, period = 0, slidingFlag = 0;
  uint32_t dayMask = 0;     // Week, MonthNth: bit 0 Sunday .. bit 6 Saturday
  uint32_t dayOfMonth = 0;  // Month, MonthEnd
  uint32_t nth = 0;         // MonthNth: 1-4, 5 = last
  uint32_t endType = 0, occurrenceCount = 0, firstDow = 0;
  std::vector<uint32_t> deletedInstanceDates, modifiedInstanceDates;
  uint32_t startDate = 0, endDate = 0;
  // The appointment part; absent for a bare RecurrencePattern (tasks).
  bool hasAppointmentPart = false;
  uint32_t writerVersion2 = 0, startTimeOffset = 0, endTimeOffset = 0;
  std::vector<RecurrenceException> exceptions;
};

// Parses the blob; false with *error when the pattern cannot be read or is
// impossible (unknown frequency or pattern type, zero period, a day mask
// with no day, a day of month outside 1-31).  Problems after the pattern
// are appended to *warnings and leave what was read.
[[nodiscard]] bool ParseRecurrenceBlob(const uint8_t* data, size_t length, Recurrence* out,
                                       std::string* error, std::vector<std::string>* warnings);
