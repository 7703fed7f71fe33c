// Which open form an item takes, from its message class (PidTagMessageClass,
// compared case-insensitively by prefix, as Outlook's classes extend them).
#pragma once

#include <string>

enum class PimKind {
  kOther,           // mail and the rest: not a calendar or contact item
  kAppointment,     // IPM.Appointment
  kMeetingRequest,  // IPM.Schedule.Meeting.Request
  kMeetingCancel,   // IPM.Schedule.Meeting.Canceled
  kMeetingReply,    // IPM.Schedule.Meeting.Resp.Pos / .Neg / .Tent
  kTask,            // IPM.Task
  kContact,         // IPM.Contact
  kDistList         // IPM.DistList
};

PimKind PimKindOfClass(const std::string& messageClass);
bool PimKindIsCalendar(PimKind k);
bool PimKindIsCard(PimKind k);
