// The listing's rows: a ListedItem's fields as a ListingRow, the ISO form of
// its times, the kind names; the formats' names and columns and the writer
// of each (listing_jsonl.cpp, listing_csv.cpp, listing_table.cpp).
#include <cstring>

#include "base/utf.h"
#include "text/listing_parts.h"

namespace {

// Hinnant's days-to-civil for days since 1970-01-01.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

void TextTo(const FieldValue& f, TextDecoder* decoder, std::string* out) {
  if (f.kind == FieldValue::Text)
    decoder->DecodeTo(f.text, out);
  else
    out->clear();
}

std::optional<double> TimeOf(const FieldValue& f) {
  if (f.kind == FieldValue::Time) return f.time;
  return std::nullopt;
}

}  // namespace

ListingRow RowFromItem(const ListedItem& item, TextDecoder* decoder,
                       std::optional<uint64_t> number) {
  ListingRow r;
  FillRowFromItem(item, decoder, number, &r);
  return r;
}

void FillRowFromItem(const ListedItem& item, TextDecoder* decoder, std::optional<uint64_t> number,
                     ListingRow* row) {
  ListingRow& r = *row;
  r.item = number;
  r.recovered = item.recovered;
  const FieldValue* f = item.fields;
  r.key = 0;
  if (f[19].kind == FieldValue::Key) r.key = (uint64_t{f[19].key.high} << 32) | f[19].key.low;
  size_t levels = item.nameParts.empty() ? 0 : item.nameParts.size() - 1;
  r.path.resize(levels);
  r.name.clear();
  if (!item.nameParts.empty()) {
    for (size_t i = 0; i < levels; ++i) decoder->DecodeTo(item.nameParts[i], &r.path[i]);
    decoder->DecodeTo(item.nameParts.back(), &r.name);
  }
  // Notes carry their sender in field 2 and To in field 3; the other kinds
  // use fields 16 and 14 (contacts and appointments) instead.
  TextTo(f[1], decoder, &r.sender);
  if (r.sender.empty()) TextTo(f[15], decoder, &r.sender);
  TextTo(f[2], decoder, &r.to);
  if (r.to.empty()) TextTo(f[13], decoder, &r.to);
  TextTo(f[3], decoder, &r.cc);
  TextTo(f[4], decoder, &r.subject);
  TextTo(f[14], decoder, &r.contactName);
  TextTo(f[16], decoder, &r.entryId);
  r.size = NumberOf(f[5]);
  r.delivered = TimeOf(f[6]);
  r.submitted = TimeOf(f[7]);
  r.modified = TimeOf(f[8]);
  r.importance = NumberOf(f[9]);
  r.sensitivity = NumberOf(f[10]);
  r.status = NumberOf(f[11]);
  r.flags = NumberOf(f[12]);
  r.displayKind = NumberOf(f[17]);
  r.kindCode = NumberOf(f[18]);
}

const char* KindName(uint32_t kindCode) {
  switch (kindCode) {
    case 0x30000: return "note";
    case 0x40000: return "contact";
    case 0x50000: return "appointment";
    case 0x60000: return "sticky";
    case 0x70000: return "task";
    case 0x80000: return "activity";
    default: return "unknown";
  }
}

std::optional<std::string> IsoTimeFromTicks(double ticks) {
  std::string s;
  if (!AppendIsoTime(ticks, &s)) return std::nullopt;
  return s;
}

bool AppendIsoTime(double ticks, std::string* out) {
  char buf[24];
  char* end = PutIsoTime(ticks, buf);
  if (end == nullptr) return false;
  out->append(buf, static_cast<size_t>(end - buf));
  return true;
}

namespace {

// "00" to "99".
struct DigitPairs {
  char pair[100][2];
};
constexpr DigitPairs MakeDigitPairs() {
  DigitPairs d{};
  for (int i = 0; i < 100; ++i) {
    d.pair[i][0] = static_cast<char>('0' + i / 10);
    d.pair[i][1] = static_cast<char>('0' + i % 10);
  }
  return d;
}
constexpr DigitPairs kDigitPairs = MakeDigitPairs();

}  // namespace

char* PutIsoTime(double ticks, char* buf) {
  // 100 ns ticks from 1601-01-01 to 10000-01-01.
  constexpr double kLimit = 2650467744000000000.0;
  if (!(ticks > 0) || !(ticks < kLimit)) return nullptr;
  auto t = static_cast<uint64_t>(ticks);
  constexpr uint64_t kTicksPerDay = 864000000000ull;
  constexpr int64_t kDays1601To1970 = 134774;
  int64_t days = static_cast<int64_t>(t / kTicksPerDay) - kDays1601To1970;
  uint64_t rem = t % kTicksPerDay;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  unsigned secs = static_cast<unsigned>(rem / 10000000u);
  unsigned ms = static_cast<unsigned>((rem % 10000000u) / 10000u);
  // Formatted by hand, two digits at a time: this runs three times per item.
  // The year lies in 1601 to 9999.
  const auto put2 = [buf](int at, unsigned v) { std::memcpy(buf + at, kDigitPairs.pair[v], 2); };
  const auto y = static_cast<unsigned>(year);
  put2(0, y / 100);
  put2(2, y % 100);
  buf[4] = '-';
  put2(5, month);
  buf[7] = '-';
  put2(8, day);
  buf[10] = 'T';
  put2(11, secs / 3600);
  buf[13] = ':';
  put2(14, secs / 60 % 60);
  buf[16] = ':';
  put2(17, secs % 60);
  size_t n = 19;
  if (ms != 0) {
    buf[19] = '.';
    buf[20] = static_cast<char>('0' + ms / 100);
    put2(21, ms % 100);
    n = 23;
  }
  buf[n++] = 'Z';
  return buf + n;
}

bool ParseOutputFormat(const std::string& text, OutputFormat* out) {
  if (text == "table")
    *out = OutputFormat::Table;
  else if (text == "jsonl")
    *out = OutputFormat::Jsonl;
  else if (text == "csv")
    *out = OutputFormat::Csv;
  else
    return false;
  return true;
}

const std::vector<std::string>& ListingColumns() {
  static const std::vector<std::string> columns = {
      "item",        "key",          "path",  "name",         "sender",    "to",       "cc",
      "subject",     "contact_name", "size",  "delivered",    "submitted", "modified", "importance",
      "sensitivity", "status",       "flags", "display_kind", "kind",      "entry_id"};
  return columns;
}

std::unique_ptr<ListingWriter> MakeListingWriter(OutputFormat format, size_t tableWidth) {
  switch (format) {
    case OutputFormat::Table: return MakeTableWriter(tableWidth);
    case OutputFormat::Csv: return MakeCsvWriter();
    case OutputFormat::Jsonl: break;
  }
  return MakeJsonlWriter();
}

std::string StoreLabel(const std::string& path, bool json) {
  const std::u16string units = Utf16FromUtf8(path);
  std::string out;
  if (json) {
    AppendJsonUtf16(units.data(), units.size(), &out);
  } else {
    std::string text;
    AppendUtf8FromUtf16(units.data(), units.size(), &text);
    AppendCsvField(text, &out);
  }
  return out;
}

std::string JoinPath(const std::vector<std::string>& path) {
  std::string s;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i != 0) s.push_back('/');
    s.append(path[i]);
  }
  return s;
}
