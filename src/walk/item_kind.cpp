// Item kinds: a message class mapped to the kind of item it lists as.
#include <cstring>

#include "kestut.h"
#include "walk/walk.h"

namespace {

constexpr int kClassBytes = 256;

struct ClassRule {
  const char* literal;
  ItemKind kind;
};

// Searched in this order, case-sensitively, anywhere in the class; the first
// hit decides.  "REPORT.IPM.Note.NDR" must come before "Note".
constexpr ClassRule kClassRules[] = {
    {"Contact", ItemKindContact},       {"Appointment", ItemKindAppointment},
    {"Schedule", ItemKindAppointment},  {"Task", ItemKindTask},
    {"Activity", ItemKindActivity},     {"StickyNote", ItemKindSticky},
    {"REPORT.IPM.Note.NDR", ItemKindReport}, {"Note", ItemKindNote},
};

}  // namespace

// Only the first 255 units of the class are examined: they are copied into a
// terminated buffer first, so the unbounded UTswstrcpy never sees more than
// fits its 256-byte destination, however long (or unterminated) the class.
ItemKind ClassifyMessageClass(const uint16_t* messageClass) {
  if (messageClass == nullptr) return ItemKindNote;
  uint16_t wide[kClassBytes];
  int n = 0;
  while (n < kClassBytes - 1 && messageClass[n] != 0) {
    wide[n] = messageClass[n];
    ++n;
  }
  wide[n] = 0;
  char narrow[kClassBytes];
  UTswstrcpy(narrow, wide);
  for (const ClassRule& rule : kClassRules) {
    if (std::strstr(narrow, rule.literal) != nullptr) return rule.kind;
  }
  return std::strcmp(narrow, "IPM") == 0 ? ItemKindIpm : ItemKindNote;
}
