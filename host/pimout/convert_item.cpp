#include "pimout/convert_item.h"

#include "ical/ical_calendar.h"
#include "pim/pim_kind.h"

namespace {

PimKind KindOf(const PimMessage& m) {
  return PimKindOfClass(PimMessageText(m, 0x001A).value_or(""));
}

}  // namespace

std::string ConvertedUid(const ConvertOptions& o, uint64_t key) {
  return (o.storeKey.empty() ? std::string("pstfilter") : o.storeKey) + "-" + std::to_string(key);
}

bool IsPimItem(const PimMessage& m) {
  const PimKind k = KindOf(m);
  return PimKindIsCalendar(k) || PimKindIsCard(k);
}

bool ConvertPimItem(const PimMessage& m, uint64_t key, const ConvertOptions& o, ConvertedItem* out,
                    std::string* error) {
  *out = ConvertedItem{};
  const PimKind kind = KindOf(m);
  if (PimKindIsCalendar(kind)) {
    CalendarOptions co;
    co.fallbackUid = ConvertedUid(o, key);
    CalendarText t;
    if (!BuildCalendar(m, co, &t, error)) return false;
    out->extension = ".ics";
    out->text = std::move(t.text);
    out->warnings = std::move(t.warnings);
    return true;
  }
  if (PimKindIsCard(kind)) {
    CardOptions co;
    co.version = o.vcardVersion;
    co.uid = ConvertedUid(o, key);
    if (o.contactSlots != nullptr) {
      const auto* slots = o.contactSlots;
      co.resolveMember = [slots](uint32_t nid, int slot) -> std::optional<std::string> {
        const auto it = slots->find(nid);
        if (it == slots->end() || slot < 1 || static_cast<size_t>(slot) > it->second.size() ||
            it->second[slot - 1].empty())
          return std::nullopt;
        return it->second[slot - 1];
      };
    }
    CardText t;
    if (!BuildCard(m, co, &t, error)) return false;
    out->extension = ".vcf";
    out->text = std::move(t.text);
    out->warnings = std::move(t.warnings);
    return true;
  }
  *error = "not a calendar or contact item";
  return false;
}
