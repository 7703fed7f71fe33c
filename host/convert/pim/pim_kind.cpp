#include "pim/pim_kind.h"

#include <cctype>

namespace {

// True when `text` is `prefix` or starts with `prefix` followed by '.'.
bool ClassIs(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return i == text.size() || text[i] == '.';
}

}  // namespace

PimKind PimKindOfClass(const std::string& c) {
  if (ClassIs(c, "IPM.Appointment")) return PimKind::kAppointment;
  if (ClassIs(c, "IPM.Schedule.Meeting.Request")) return PimKind::kMeetingRequest;
  if (ClassIs(c, "IPM.Schedule.Meeting.Canceled")) return PimKind::kMeetingCancel;
  if (ClassIs(c, "IPM.Schedule.Meeting.Resp")) return PimKind::kMeetingReply;
  if (ClassIs(c, "IPM.Task")) return PimKind::kTask;
  if (ClassIs(c, "IPM.Contact")) return PimKind::kContact;
  if (ClassIs(c, "IPM.DistList")) return PimKind::kDistList;
  return PimKind::kOther;
}

bool PimKindIsCalendar(PimKind k) {
  return k == PimKind::kAppointment || k == PimKind::kMeetingRequest ||
         k == PimKind::kMeetingCancel || k == PimKind::kMeetingReply || k == PimKind::kTask;
}

bool PimKindIsCard(PimKind k) { return k == PimKind::kContact || k == PimKind::kDistList; }
