#include "pimout/convert_item.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "ical/ical_calendar.h"
#include "pim/pim_kind.h"

namespace {

PimKind KindOf(const PimMessage& m) {
  return PimKindOfClass(PimMessageText(m, 0x001A).value_or(""));
}

}  // namespace

std::string ConvertedUid(const PimMessage& m) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uid;
  if (const auto* key = PimBinary(PimFind(m.props, 0x300B));
      key && !key->empty() && key->size() <= 64) {
    for (uint8_t b : *key) {
      uid += kHex[b >> 4];
      uid += kHex[b & 15];
    }
    return uid;
  }
  // FNV-1a (two seeds) over a few properties, each value without trailing
  // zero bytes: the same item gives the same UID however it was read and
  // wherever it is written.
  uint64_t h[2] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull};
  const auto mix = [&](uint8_t b) {
    for (auto& x : h) x = (x ^ b) * 0x100000001b3ull;
  };
  const auto mixValue = [&](const std::vector<uint8_t>& b, size_t width) {
    size_t n = std::min(b.size(), width);
    while (n > 0 && b[n - 1] == 0) --n;
    for (size_t i = 0; i < n; ++i) mix(b[i]);
    mix(0xFF);
  };
  // What the item is, not how it was stored: class, subject, names, body
  // and times (the message writers differ in the bookkeeping properties).
  for (uint16_t id :
       {0x001A, 0x0037, 0x0042, 0x0C1A, 0x0E1D, 0x1000, 0x3001, 0x0039, 0x0E06, 0x3007, 0x3008}) {
    const PimValue* v = PimFind(m.props, id);
    if (v == nullptr) continue;
    mix(static_cast<uint8_t>(id));
    mix(static_cast<uint8_t>(id >> 8));
    mixValue(v->bytes, v->type == 0x0040 ? 8 : SIZE_MAX);
  }
  char text[48];
  std::snprintf(text, sizeof text, "pstfilter-%016llX%016llX",
                static_cast<unsigned long long>(h[0]), static_cast<unsigned long long>(h[1]));
  return text;
}

bool IsPimItem(const PimMessage& m) {
  const PimKind k = KindOf(m);
  return PimKindIsCalendar(k) || PimKindIsCard(k);
}

bool ConvertPimItem(const PimMessage& m, const PimConvertOptions& o, ConvertedItem* out,
                    std::string* error) {
  *out = ConvertedItem{};
  const PimKind kind = KindOf(m);
  if (PimKindIsCalendar(kind)) {
    CalendarOptions co;
    co.fallbackUid = ConvertedUid(m);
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
    co.uid = ConvertedUid(m);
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
