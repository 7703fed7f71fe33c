// One calendar or contact item in its open form: .ics (iCalendar) for
// appointments, meeting messages and tasks, .vcf (vCard) for contacts and
// distribution lists.  Other items are not converted ("not a calendar or
// contact item").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pim/pim_message.h"
#include "vcard/contact_card.h"

struct PimConvertOptions {
  VcardVersion vcardVersion = VcardVersion::k40;
  // Email1-3 SMTP forms of the store's contacts by node id (members of
  // distribution lists that point at contacts).
  const std::map<uint32_t, std::vector<std::string>>* contactSlots = nullptr;
};

struct ConvertedItem {
  std::string extension;  // ".ics" or ".vcf"
  std::string text;
  std::vector<std::string> warnings;
};

// false with *error for an item that is not converted (its kind, or a
// reason it cannot be written).
[[nodiscard]] bool ConvertPimItem(const PimMessage& m, const PimConvertOptions& options,
                                  ConvertedItem* out, std::string* error);
// The UID of an item without PidLidGlobalObjectId: its PidTagSearchKey in
// hex, else a hash of its properties (never where or when it is written).
std::string ConvertedUid(const PimMessage& m);
// Whether ConvertPimItem would convert the item (by its message class).
bool IsPimItem(const PimMessage& m);
