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
    {"Contact", ItemKindContact},
    {"Appointment", ItemKindAppointment},
    {"Schedule", ItemKindAppointment},
    {"Task", ItemKindTask},
    {"Activity", ItemKindActivity},
    {"StickyNote", ItemKindSticky},
    {"REPORT.IPM.Note.NDR", ItemKindReport},
    {"Note", ItemKindNote},
};

constexpr uint32_t kRuleCount = sizeof(kClassRules) / sizeof(kClassRules[0]);

// For each byte, the rules whose literal starts with it (bit r for rule r).
struct RuleStarts {
  uint32_t mask[256];
};
constexpr RuleStarts MakeRuleStarts() {
  RuleStarts s{};
  for (uint32_t r = 0; r < kRuleCount; ++r)
    s.mask[static_cast<uint8_t>(kClassRules[r].literal[0])] |= 1u << r;
  return s;
}
constexpr RuleStarts kRulesStartingWith = MakeRuleStarts();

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
  // One pass over the text notes every rule whose literal starts at some
  // position; the first rule in order among them decides, as a search for
  // each literal in turn would.
  uint32_t found = 0;
  for (const char* p = narrow; *p != 0; ++p) {
    for (uint32_t m = kRulesStartingWith.mask[static_cast<uint8_t>(*p)] & ~found; m != 0;
         m &= m - 1) {
      const uint32_t r = static_cast<uint32_t>(__builtin_ctz(m));
      const char* lit = kClassRules[r].literal;
      const char* q = p;
      while (*lit != 0 && *q == *lit) ++q, ++lit;
      if (*lit == 0) found |= 1u << r;
    }
    if ((found & 1) != 0) break;  // the first rule: nothing can come before it
  }
  if (found != 0) return kClassRules[__builtin_ctz(found)].kind;
  return std::strcmp(narrow, "IPM") == 0 ? ItemKindIpm : ItemKindNote;
}
