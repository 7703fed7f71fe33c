// The table listing: fixed columns for the item number, kind, delivery time
// and sender, then the subject and the folder in what the terminal's width
// leaves; text that a terminal would obey is shown, not obeyed.
#include <cstdio>

#include "base/shown_text.h"
#include "base/utf.h"
#include "text/listing_parts.h"

namespace {

uint32_t NextCodePoint(const std::string& s, size_t* i);
int CodePointWidth(uint32_t c);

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
    if (std::optional<std::string> iso =
            r.delivered ? IsoTimeFromTicks(*r.delivered) : std::nullopt) {
      date = iso->substr(0, 16);
      date[10] = ' ';
    }
    out->append(FitToWidth(date, kDateColumn)).push_back(' ');
    out->append(FitToWidth(Flatten(r.sender), kFromColumn)).push_back(' ');
    out->append(
        FitToWidth(Flatten(r.subject.empty() ? r.contactName : r.subject), columns_.subject));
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

std::unique_ptr<ListingWriter> MakeTableWriter(size_t width) {
  return std::make_unique<TableWriter>(width);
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

size_t DisplayWidth(const std::string& s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();)
    width += static_cast<size_t>(CodePointWidth(NextCodePoint(s, &i)));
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
