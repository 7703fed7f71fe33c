#include "text/output_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>

#include "kestut.h"
#include "pstfilter.h"
#include "session/session.h"
#include "base/utf.h"
#include "base/shown_text.h"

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

// Writers into a buffer the caller has made large enough; each returns the
// end of what it wrote.
// `"` + the JSON string body of the units + `"`: at most count * 6 + 2 bytes.
char* PutJsonUtf16(const char16_t* units, size_t count, char* o);
// The ISO form of AppendIsoTime (at most 24 bytes); nullptr for no time.
char* PutIsoTime(double ticks, char* o);

// At most 20 bytes.
char* PutDecimal(uint64_t v, char* o) {
  char buf[20];
  char* e = buf + sizeof buf;
  char* p = e;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::memcpy(o, p, static_cast<size_t>(e - p));
  return o + (e - p);
}

void AppendDecimal(uint64_t v, std::string* out) {
  char buf[20];
  out->append(buf, static_cast<size_t>(PutDecimal(v, buf) - buf));
}
uint32_t NumberOf(const FieldValue& f) { return f.kind == FieldValue::Number ? f.number : 0; }
std::optional<double> TimeOf(const FieldValue& f) {
  if (f.kind == FieldValue::Time) return f.time;
  return std::nullopt;
}

void AppendJsonTime(const std::optional<double>& t, std::string* out) {
  // The ISO form holds nothing that JSON escapes.
  out->push_back('"');
  if (t && AppendIsoTime(*t, out)) {
    out->push_back('"');
    return;
  }
  out->back() = 'n';
  out->append("ull");
}

// Appends a string literal without measuring it at run time.
template <size_t N>
void AppendLiteral(const char (&text)[N], std::string* out) {
  out->append(text, N - 1);
}

}  // namespace

void AppendJsonlFields(const ListingRow& r, const char* statusKey, std::string* out) {
  AppendLiteral("{\"item\":", out);
  if (r.item) AppendDecimal(*r.item, out);
  else AppendLiteral("null", out);
  AppendLiteral(",\"key\":", out);
  AppendDecimal(r.key, out);
  AppendLiteral(",\"path\":[", out);
  for (size_t i = 0; i < r.path.size(); ++i) {
    if (i != 0) out->push_back(',');
    AppendJsonString(r.path[i], out);
  }
  AppendLiteral("],\"name\":", out);
  AppendJsonString(r.name, out);
  AppendLiteral(",\"sender\":", out);
  AppendJsonString(r.sender, out);
  AppendLiteral(",\"to\":", out);
  AppendJsonString(r.to, out);
  AppendLiteral(",\"cc\":", out);
  AppendJsonString(r.cc, out);
  AppendLiteral(",\"subject\":", out);
  AppendJsonString(r.subject, out);
  AppendLiteral(",\"contact_name\":", out);
  AppendJsonString(r.contactName, out);
  AppendLiteral(",\"size\":", out);
  AppendDecimal(r.size, out);
  AppendLiteral(",\"delivered\":", out);
  AppendJsonTime(r.delivered, out);
  AppendLiteral(",\"submitted\":", out);
  AppendJsonTime(r.submitted, out);
  AppendLiteral(",\"modified\":", out);
  AppendJsonTime(r.modified, out);
  AppendLiteral(",\"importance\":", out);
  AppendDecimal(r.importance, out);
  AppendLiteral(",\"sensitivity\":", out);
  AppendDecimal(r.sensitivity, out);
  out->append(",\"");
  out->append(statusKey);
  out->append("\":");
  AppendDecimal(r.status, out);
  AppendLiteral(",\"flags\":", out);
  AppendDecimal(r.flags, out);
  AppendLiteral(",\"display_kind\":", out);
  AppendDecimal(r.displayKind, out);
  AppendLiteral(",\"kind\":", out);
  AppendJsonString(KindName(r.kindCode), out);
  AppendLiteral(",\"entry_id\":", out);
  AppendJsonString(r.entryId, out);
}

namespace {

// The JSON (or CSV) form of a store's path: its bytes read as UTF-8, a
// stray byte standing for the character of its value, so the text is valid.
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

class JsonlWriter : public ListingWriter {
 public:
  void Begin(std::string*) override {}
  void End(uint64_t, std::string*) override {}
  void SetStore(const std::string& path) override {
    storeStart_ = "{\"store\":" + StoreLabel(path, true) + ",";
  }
  void Row(const ListingRow& r, std::string* out) override {
    const size_t at = out->size();
    AppendJsonlFields(r, "status", out);
    if (!storeStart_.empty()) out->replace(at, 1, storeStart_);
    AppendLiteral("}\n", out);
  }

  // The item straight to its JSON line, with the field choices of
  // FillRowFromItem: in unit mode (and for ASCII text in byte mode) the
  // texts go from their units to the JSON text in one pass, into a line
  // buffer sized for the item's longest form; other byte-mode text is
  // decoded first and appended after what the buffer holds so far.
  void Item(const ListedItem& item, TextDecoder* decoder, std::optional<uint64_t> number,
            ListingRow*, std::string* out) override {
    const FieldValue* f = item.fields;
    const auto filled = [](const FieldValue& v) {
      return v.kind == FieldValue::Text && !v.text.empty();
    };
    const FieldValue& sender = filled(f[1]) ? f[1] : f[15];
    const FieldValue& to = filled(f[2]) ? f[2] : f[13];
    const FieldValue* texts[] = {&sender, &to, &f[3], &f[4], &f[14], &f[16]};
    // Keys, numbers (20 digits each), times, kind and brackets take well
    // under kFixedBytes; every text at most six bytes per unit and its quotes.
    constexpr size_t kFixedBytes = 512;
    size_t bound = kFixedBytes;
    for (const std::u16string& part : item.nameParts) bound += part.size() * 6 + 3;
    for (const FieldValue* v : texts) bound += v->text.size() * 6 + 2;
    if (bound > lineCapacity_) {
      line_.reset(new char[bound]);
      lineCapacity_ = bound;
    }
    char* o = line_.get();
    const auto lit = [&o](const auto& text) {
      std::memcpy(o, text, sizeof text - 1);
      o += sizeof text - 1;
    };
    const auto units = [this, decoder, out, &o](const std::u16string& u) {
      const auto ascii = [&u] {
        for (char16_t c : u)
          if (c >= 0x80) return false;
        return true;
      };
      if (!decoder->byteMode() || (decoder->asciiAsIs() && ascii())) {
        o = PutJsonUtf16(u.data(), u.size(), o);
        return;
      }
      out->append(line_.get(), static_cast<size_t>(o - line_.get()));
      o = line_.get();
      decoder->DecodeTo(u, &decoded_);
      AppendJsonString(decoded_, out);
    };
    const auto text = [&units, &lit](const FieldValue& v) {
      if (v.kind == FieldValue::Text) units(v.text);
      else lit("\"\"");
    };
    const auto time = [&o, &lit](const FieldValue& v) {
      char* end = v.kind == FieldValue::Time ? PutIsoTime(v.time, o + 1) : nullptr;
      if (end == nullptr) {
        lit("null");
        return;
      }
      *o = '"';
      o = end;
      *o++ = '"';
    };
    if (storeStart_.empty()) out->push_back('{');
    else out->append(storeStart_);
    lit("\"item\":");
    if (number) o = PutDecimal(*number, o);
    else lit("null");
    lit(",\"key\":");
    o = PutDecimal(f[19].kind == FieldValue::Key
                       ? (uint64_t{f[19].key.high} << 32) | f[19].key.low
                       : 0,
                   o);
    lit(",\"path\":[");
    size_t levels = item.nameParts.empty() ? 0 : item.nameParts.size() - 1;
    for (size_t i = 0; i < levels; ++i) {
      if (i != 0) *o++ = ',';
      units(item.nameParts[i]);
    }
    lit("],\"name\":");
    if (item.nameParts.empty()) lit("\"\"");
    else units(item.nameParts.back());
    lit(",\"sender\":");
    text(sender);
    lit(",\"to\":");
    text(to);
    lit(",\"cc\":");
    text(f[3]);
    lit(",\"subject\":");
    text(f[4]);
    lit(",\"contact_name\":");
    text(f[14]);
    lit(",\"size\":");
    o = PutDecimal(NumberOf(f[5]), o);
    lit(",\"delivered\":");
    time(f[6]);
    lit(",\"submitted\":");
    time(f[7]);
    lit(",\"modified\":");
    time(f[8]);
    lit(",\"importance\":");
    o = PutDecimal(NumberOf(f[9]), o);
    lit(",\"sensitivity\":");
    o = PutDecimal(NumberOf(f[10]), o);
    lit(",\"status\":");
    o = PutDecimal(NumberOf(f[11]), o);
    lit(",\"flags\":");
    o = PutDecimal(NumberOf(f[12]), o);
    lit(",\"display_kind\":");
    o = PutDecimal(NumberOf(f[17]), o);
    lit(",\"kind\":\"");
    // The kind names are plain lower-case words: nothing to escape.
    const char* kind = KindName(NumberOf(f[18]));
    const size_t kindLength = std::strlen(kind);
    std::memcpy(o, kind, kindLength);
    o += kindLength;
    lit("\",\"entry_id\":");
    text(f[16]);
    lit("}\n");
    out->append(line_.get(), static_cast<size_t>(o - line_.get()));
  }

 private:
  std::unique_ptr<char[]> line_;  // the line being written
  size_t lineCapacity_ = 0;
  std::string decoded_;      // byte mode: a text decoded, its buffer reused
  std::string storeStart_;  // "{"store":...," with several stores, else empty
};

std::string JoinPath(const std::vector<std::string>& path) {
  std::string s;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i != 0) s.push_back('/');
    s.append(path[i]);
  }
  return s;
}

class CsvWriter : public ListingWriter {
 public:
  void SetStore(const std::string& path) override { store_ = StoreLabel(path, false) + ","; }
  void Begin(std::string* out) override {
    if (!store_.empty()) out->append("store,");
    const auto& cols = ListingColumns();
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i != 0) out->push_back(',');
      out->append(cols[i]);
    }
    out->append("\r\n");
  }
  void End(uint64_t, std::string*) override {}
  void Row(const ListingRow& r, std::string* out) override {
    const auto field = [out](const std::string& v) {
      AppendCsvField(v, out);
      out->push_back(',');
    };
    const auto time = [out](const std::optional<double>& t) {
      // The ISO form holds nothing that CSV quotes.
      if (t) AppendIsoTime(*t, out);
      out->push_back(',');
    };
    out->append(store_);
    field(r.item ? std::to_string(*r.item) : std::string());
    field(std::to_string(r.key));
    field(JoinPath(r.path));
    field(r.name);
    field(r.sender);
    field(r.to);
    field(r.cc);
    field(r.subject);
    field(r.contactName);
    field(std::to_string(r.size));
    time(r.delivered);
    time(r.submitted);
    time(r.modified);
    field(std::to_string(r.importance));
    field(std::to_string(r.sensitivity));
    field(std::to_string(r.status));
    field(std::to_string(r.flags));
    field(std::to_string(r.displayKind));
    field(KindName(r.kindCode));
    AppendCsvField(r.entryId, out);
    out->append("\r\n");
  }

 private:
  std::string store_;  // the store's field and its comma, with several stores
};

uint32_t NextCodePoint(const std::string& s, size_t* i);

// Text for a table line.  C0 controls and DEL would break the line; they
// show as blanks (a subject's line breaks among them).  The characters
// IsTerminalControl names show as "\uXXXX", so that a subject cannot turn
// the terminal's text around or send it commands.
std::string Flatten(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b < 0x20 || b == 0x7F ? ' ' : static_cast<char>(b));
      ++i;
      continue;
    }
    const size_t start = i;
    const uint32_t c = NextCodePoint(s, &i);
    if (IsTerminalControl(c)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      out.append(escaped);
    } else {
      out.append(s, start, i - start);
    }
  }
  return out;
}

// The table's short kind names: "appointment" would take three columns
// more than every other kind.
const char* TableKindName(uint32_t kindCode) {
  return kindCode == 0x50000 ? "appt" : KindName(kindCode);
}

// Widths of the fixed columns, each followed by a blank: item number, kind,
// delivery time ("2009-05-11 18:21"), sender.
constexpr size_t kItemColumn = 5, kKindColumn = 8, kDateColumn = 16, kFromColumn = 16;
constexpr size_t kFixedColumns = kItemColumn + kKindColumn + kDateColumn + kFromColumn + 4;

class TableWriter : public ListingWriter {
 public:
  explicit TableWriter(size_t width) : columns_(TableColumnsFor(width)) {}
  // Several stores: each table starts with a line naming its store.
  void SetStore(const std::string& path) override {
    const std::u16string units = Utf16FromUtf8(path);
    std::string text;
    AppendUtf8FromUtf16(units.data(), units.size(), &text);
    store_ = "==> " + Flatten(text) + " <==\n";
  }
  void Begin(std::string* out) override {
    out->append(store_);
    out->append(FitToWidth("ITEM", kItemColumn + 1)).append(FitToWidth("KIND", kKindColumn + 1));
    out->append(FitToWidth("DELIVERED (UTC)", kDateColumn + 1));
    out->append(FitToWidth("FROM", kFromColumn + 1));
    out->append(FitToWidth("SUBJECT", columns_.subject + 1)).append("FOLDER\n");
  }
  void End(uint64_t, std::string*) override {}
  void Row(const ListingRow& r, std::string* out) override {
    std::string item = r.item ? std::to_string(*r.item) : "-";
    if (item.size() < kItemColumn) item.insert(0, kItemColumn - item.size(), ' ');
    out->append(item).push_back(' ');
    out->append(FitToWidth(TableKindName(r.kindCode), kKindColumn)).push_back(' ');
    // The delivery time only, as the header says; the others are in jsonl and csv.
    std::string date;
    if (std::optional<std::string> iso = r.delivered ? IsoTimeFromTicks(*r.delivered) : std::nullopt) {
      date = iso->substr(0, 16);
      date[10] = ' ';
    }
    out->append(FitToWidth(date, kDateColumn)).push_back(' ');
    out->append(FitToWidth(Flatten(r.sender), kFromColumn)).push_back(' ');
    out->append(FitToWidth(Flatten(r.subject.empty() ? r.contactName : r.subject), columns_.subject));
    out->push_back(' ');
    std::vector<std::string> folders(r.path.size() > 1 ? r.path.begin() + 1 : r.path.end(),
                                     r.path.end());
    const std::string folder =
        Flatten(folders.empty() ? (r.path.empty() ? "" : r.path[0]) : JoinPath(folders));
    // The end of a folder path names the folder: a long path loses its front.
    out->append(FitToWidthKeepingEnd(folder, columns_.folder));
    out->push_back('\n');
  }

 private:
  TableColumns columns_;
  std::string store_;  // the line before the header, with several stores
};

// Columns of a code point: 0 for combining marks, 2 for wide East Asian
// characters, else 1.
int CodePointWidth(uint32_t c) {
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || c == 0xFE0F) return 0;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
      (c >= 0x3041 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
      (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
      (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

// Next code point of valid UTF-8 at s[i]; advances i.
uint32_t NextCodePoint(const std::string& s, size_t* i) {
  auto b = static_cast<unsigned char>(s[*i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (len > s.size() - *i) len = s.size() - *i;
  uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += len;
  return c;
}

}  // namespace

ListingRow RowFromItem(const ListedItem& item, TextDecoder* decoder,
                       std::optional<uint64_t> number) {
  ListingRow r;
  FillRowFromItem(item, decoder, number, &r);
  return r;
}

void FillRowFromItem(const ListedItem& item, TextDecoder* decoder,
                     std::optional<uint64_t> number, ListingRow* row) {
  ListingRow& r = *row;
  r.item = number;
  const FieldValue* f = item.fields;
  r.key = 0;
  if (f[19].kind == FieldValue::Key)
    r.key = (uint64_t{f[19].key.high} << 32) | f[19].key.low;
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

}  // namespace

bool ParseOutputFormat(const std::string& text, OutputFormat* out) {
  if (text == "table") *out = OutputFormat::Table;
  else if (text == "jsonl") *out = OutputFormat::Jsonl;
  else if (text == "csv") *out = OutputFormat::Csv;
  else return false;
  return true;
}

const std::vector<std::string>& ListingColumns() {
  static const std::vector<std::string> columns = {
      "item",       "key",       "path",        "name",     "sender",       "to",
      "cc",         "subject",   "contact_name", "size",    "delivered",    "submitted",
      "modified",   "importance", "sensitivity", "status",  "flags",        "display_kind",
      "kind",       "entry_id"};
  return columns;
}

TableColumns TableColumnsFor(size_t width) {
  // Subject and folder share what the fixed columns leave, two thirds to
  // the subject; narrow terminals still get a few columns of each.
  const size_t left = width > kFixedColumns + 1 ? width - kFixedColumns - 1 : 0;
  TableColumns c;
  c.subject = left * 2 / 3 < 10 ? 10 : left * 2 / 3;
  c.folder = left > c.subject + 6 ? left - c.subject : 6;
  return c;
}

std::unique_ptr<ListingWriter> MakeListingWriter(OutputFormat format, size_t tableWidth) {
  switch (format) {
    case OutputFormat::Table: return std::make_unique<TableWriter>(tableWidth);
    case OutputFormat::Csv: return std::make_unique<CsvWriter>();
    case OutputFormat::Jsonl: break;
  }
  return std::make_unique<JsonlWriter>();
}

namespace {

// Bytes that a JSON string escapes: controls, '"', '\\' and DEL.
struct JsonEscapes {
  bool escaped[256];
};
constexpr JsonEscapes MakeJsonEscapes() {
  JsonEscapes t{};
  for (int c = 0; c < 256; ++c) t.escaped[c] = c < 0x20 || c == '"' || c == '\\' || c == 0x7F;
  return t;
}
constexpr JsonEscapes kJsonEscapes = MakeJsonEscapes();

}  // namespace

void AppendJsonString(const std::string& s, std::string* out) {
  out->push_back('"');
  size_t run = 0;  // start of the pending run of characters that need no escape
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none of them can need an escape.  The
    // test may flag a clean word (a borrow past a byte of 0x80 and up),
    // never miss one; a flagged word is looked at byte by byte.
    while (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, bytes + i, sizeof w);
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      const auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      uint64_t flagged = ((w - 0x20 * kOnes) & ~w & kHigh) | hasZero(w ^ ('"' * kOnes)) |
                         hasZero(w ^ ('\\' * kOnes)) | hasZero(w ^ (0x7F * kOnes));
      if (flagged != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    unsigned char c = bytes[i];
    if (!kJsonEscapes.escaped[c]) continue;
    out->append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(esc, 6);
      }
    }
  }
  out->append(s, run, s.size() - run);
  out->push_back('"');
}

void AppendJsonUtf16(const char16_t* units, size_t count, std::string* out) {
  // At most six bytes per unit ("\u00XX"); UTF-8 takes at most three.
  const size_t start = out->size();
  out->resize(start + count * 6 + 2);
  char* const base = out->data();
  out->resize(static_cast<size_t>(PutJsonUtf16(units, count, base + start) - base));
}

namespace {

char* PutJsonUtf16(const char16_t* units, size_t count, char* o) {
  *o++ = '"';
  for (size_t i = 0; i < count; ++i) {
#if defined(__SSE2__)
    // Eight units at a time while they are printable ASCII (0x20 to 0x7E)
    // other than '"' and '\\': each becomes its low byte.
    while (count - i >= 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
      // Signed compares: units of 0x8000 and up count as below 0x20.
      __m128i bad = _mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)),
                                 _mm_cmpgt_epi16(v, _mm_set1_epi16(0x7E)));
      bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16('"')));
      bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16('\\')));
      if (_mm_movemask_epi8(bad) != 0) break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
      o += 8;
      i += 8;
    }
#endif
    // Four units at a time while they are ASCII that needs no escape (the
    // test may flag a clean word, never miss one).
    while (count - i >= 4) {
      uint64_t w;
      std::memcpy(&w, units + i, sizeof w);
      constexpr uint64_t kOnes = 0x0001000100010001ull, kHigh = 0x8000800080008000ull;
      if ((w & 0xFF80FF80FF80FF80ull) != 0) break;
      const auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      uint64_t flagged = ((w - 0x20 * kOnes) & ~w & kHigh) | hasZero(w ^ ('"' * kOnes)) |
                         hasZero(w ^ ('\\' * kOnes)) | hasZero(w ^ (0x7F * kOnes));
      if (flagged != 0) break;
      o[0] = static_cast<char>(units[i]);
      o[1] = static_cast<char>(units[i + 1]);
      o[2] = static_cast<char>(units[i + 2]);
      o[3] = static_cast<char>(units[i + 3]);
      o += 4;
      i += 4;
    }
    if (i == count) break;
    uint32_t c = units[i];
    if (c < 0x80) {
      if (!kJsonEscapes.escaped[c]) {
        *o++ = static_cast<char>(c);
        continue;
      }
      *o++ = '\\';
      switch (c) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '\n': *o++ = 'n'; break;
        case '\r': *o++ = 'r'; break;
        case '\t': *o++ = 't'; break;
        case '\b': *o++ = 'b'; break;
        case '\f': *o++ = 'f'; break;
        default: {
          static const char kHex[] = "0123456789abcdef";
          *o++ = 'u';
          *o++ = '0';
          *o++ = '0';
          *o++ = kHex[c >> 4];
          *o++ = kHex[c & 15];
        }
      }
      continue;
    }
    // UTF-8 bytes are all 0x80 and up: none is escaped.
    o = PutUtf8NonAscii(units, count, &i, o);
  }
  *o++ = '"';
  return o;
}

}  // namespace

void AppendCsvField(const std::string& s, std::string* out) {
  // A cell that a spreadsheet would take for a formula starts with "'",
  // which makes it text there.
  const char first = s.empty() ? '\0' : s[0];
  const bool formula =
      first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r';
  if (s.find_first_of(",\"\r\n") == std::string::npos) {
    if (formula) out->push_back('\'');
    out->append(s);
    return;
  }
  out->push_back('"');
  if (formula) out->push_back('\'');
  for (char c : s) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

size_t DisplayWidth(const std::string& s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) width += static_cast<size_t>(CodePointWidth(NextCodePoint(s, &i)));
  return width;
}

std::string FitToWidth(const std::string& s, size_t width) {
  size_t total = DisplayWidth(s);
  std::string out;
  size_t used = 0;
  if (total <= width) {
    out = s;
    used = total;
  } else {
    // Leave room for the "..." that marks the cut.
    size_t room = width >= 3 ? width - 3 : 0;
    for (size_t i = 0; i < s.size();) {
      size_t start = i;
      int w = CodePointWidth(NextCodePoint(s, &i));
      if (used + static_cast<size_t>(w) > room) break;
      out.append(s, start, i - start);
      used += static_cast<size_t>(w);
    }
    size_t dots = width - used < 3 ? width - used : 3;
    out.append(dots, '.');
    used += dots;
  }
  if (used < width) out.append(width - used, ' ');
  return out;
}

std::string FitToWidthKeepingEnd(const std::string& s, size_t width) {
  if (DisplayWidth(s) <= width) return s;
  // Code points from the end while they fit, after the "..." of the cut.
  const size_t room = width >= 3 ? width - 3 : 0;
  std::vector<std::pair<size_t, int>> points;  // start, columns
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    points.emplace_back(start, CodePointWidth(NextCodePoint(s, &i)));
  }
  size_t used = 0, from = s.size();
  for (size_t k = points.size(); k-- > 0;) {
    if (used + static_cast<size_t>(points[k].second) > room) break;
    used += static_cast<size_t>(points[k].second);
    from = points[k].first;
  }
  return std::string(width - used < 3 ? width - used : 3, '.') + s.substr(from);
}
