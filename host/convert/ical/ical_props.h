// Property ids and LIDs the calendar converter reads ([MS-OXPROPS]).
#pragma once

#include <cstdint>

namespace calprop {
// Tagged properties (ids).
constexpr uint16_t kMessageClass = 0x001A, kImportance = 0x0017, kSensitivity = 0x0036,
                   kSubject = 0x0037, kResponseRequested = 0x0063, kSentRepresentingName = 0x0042,
                   kSentRepresentingAddrType = 0x0064, kSentRepresentingEmail = 0x0065,
                   kSenderName = 0x0C1A, kSenderAddrType = 0x0C1E, kSenderEmail = 0x0C1F,
                   kRecipientType = 0x0C15, kBody = 0x1000, kCreationTime = 0x3007,
                   kLastModificationTime = 0x3008, kDisplayName = 0x3001, kAddrType = 0x3002,
                   kEmailAddress = 0x3003, kSmtpAddress = 0x39FE, kSenderSmtp = 0x5D01,
                   kSentRepresentingSmtp = 0x5D02, kRecipientFlags = 0x5FFD,
                   kRecipientTrackStatus = 0x5FFF, kStartDate = 0x0060, kEndDate = 0x0061;
// PSETID_Appointment.
constexpr uint32_t kAppointmentSequence = 0x8201, kBusyStatus = 0x8205, kLocation = 0x8208,
                   kStartWhole = 0x820D, kEndWhole = 0x820E, kSubType = 0x8215,
                   kAppointmentRecur = 0x8216, kStateFlags = 0x8217, kRecurring = 0x8223,
                   kTimeZoneStruct = 0x8233, kTimeZoneDescription = 0x8234,
                   kZoneStartDisplay = 0x825E, kZoneEndDisplay = 0x825F, kZoneRecur = 0x8260;
// PSETID_Common.
constexpr uint32_t kReminderDelta = 0x8501, kReminderSet = 0x8503, kReminderSignalTime = 0x8560,
                   kCommonStart = 0x8516, kCommonEnd = 0x8517;
// PSETID_Meeting.
constexpr uint32_t kGlobalObjectId = 0x0003, kCleanGlobalObjectId = 0x0023;
// PSETID_Task.
constexpr uint32_t kTaskStatus = 0x8101, kPercentComplete = 0x8102, kTaskStartDate = 0x8104,
                   kTaskDueDate = 0x8105, kTaskDateCompleted = 0x810F;
}  // namespace calprop
