// What `pstfilter list` prints: one ListingRow per archive item, built from
// the sink's ListedItem (listing_row.cpp), written as a table, JSON lines or
// CSV (listing_table.cpp, listing_jsonl.cpp, listing_csv.cpp; JSON strings
// in json_text.cpp).
//
// Field positions of a ListedItem (the filter's declaration order):
//   0 item name (path levels, then the message name ending ".msg")
//   1 sender (notes)      2 To (not contacts/appointments)   3 Cc
//   4 subject             5 size     6 delivered   7 submitted   8 modified
//   9 importance         10 sensitivity  11 status  12 flags
//  13 To (contacts, appointments)  14 contact name  15 sender (all but notes)
//  16 entry identifier   17 display kind   18 item kind code   19 item key
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/sink.h"
#include "decode/text_decode.h"
#include "base/utf.h"

struct ListingRow {
  std::optional<uint64_t> item;   // the item number; none when not numbered
  uint64_t key = 0;               // the message NID
  std::vector<std::string> path;  // store name first
  std::string name;               // last component of the item name, ".msg" at the end
  std::string sender, to, cc, subject, contactName, entryId;
  uint32_t size = 0, importance = 0, sensitivity = 0, status = 0, flags = 0;
  uint32_t displayKind = 0, kindCode = 0;
  std::optional<double> delivered, submitted, modified;  // FILETIME ticks
  std::string recovered;  // ListedItem::recovered: "" for a live item
};

ListingRow RowFromItem(const ListedItem& item, TextDecoder* decoder,
                       std::optional<uint64_t> number);
// The same into *row, whose strings keep their buffers from row to row.
void FillRowFromItem(const ListedItem& item, TextDecoder* decoder, std::optional<uint64_t> number,
                     ListingRow* row);

// "note", "contact", "appointment", "sticky", "task", "activity"; "unknown"
// for any other item kind code.
const char* KindName(uint32_t kindCode);

// ISO 8601 UTC ("2009-05-11T18:21:57Z", with ".mmm" when the milliseconds
// are not zero) from 100 ns ticks since 1601; none for 0, negative values
// and times past the year 9999.
std::optional<std::string> IsoTimeFromTicks(double ticks);
// The same appended to *out; false (and nothing appended) for no time.
bool AppendIsoTime(double ticks, std::string* out);

enum class OutputFormat { Table, Jsonl, Csv };
bool ParseOutputFormat(const std::string& text, OutputFormat* out);

// Column names shared by JSON and CSV, in order.
const std::vector<std::string>& ListingColumns();

// Appends the output for a listing to a string, a row at a time.
class ListingWriter {
 public:
  virtual ~ListingWriter() = default;
  virtual void Begin(std::string* out) = 0;
  virtual void Row(const ListingRow& row, std::string* out) = 0;
  virtual void End(uint64_t items, std::string* out) = 0;
  // Listings of several stores: from now on each row carries the store's
  // path (JSON lines: a leading "store" key; CSV: a first "store" column,
  // also in the header, so call it before Begin; the table: a line
  // "==> PATH <==" before each header).  Without a call the rows carry no
  // store.
  virtual void SetStore(const std::string& path) { (void)path; }
  // Listings with recovered items (list --recovered): CSV gets a last
  // column "recovered" (call it before Begin); JSON lines carry the key
  // "recovered" on the rows of recovered items whether or not it is called.
  virtual void ShowRecovered() {}
  // The row of one listed item: by default FillRowFromItem into *scratch and
  // Row; a writer may write the item straight, with the same bytes.
  virtual void Item(const ListedItem& item, TextDecoder* decoder, std::optional<uint64_t> number,
                    ListingRow* scratch, std::string* out) {
    FillRowFromItem(item, decoder, number, scratch);
    Row(*scratch, out);
  }
};

// tableWidth: the terminal columns a table line may take (subject and
// folder share what the other columns leave).
std::unique_ptr<ListingWriter> MakeListingWriter(OutputFormat format, size_t tableWidth = 80);

// The JSON-lines row without its closing "}" and line end, its "status"
// key named statusKey (the manifest of `extract --all` gives that name to
// the extraction's own status).
void AppendJsonlFields(const ListingRow& row, const char* statusKey, std::string* out);

// Text helpers, exposed for the tests.
void AppendJsonString(const std::string& utf8, std::string* out);
// The same for UTF-16 units: the bytes of AppendJsonString(Utf8FromUtf16()).
void AppendJsonUtf16(const char16_t* units, size_t count, std::string* out);
void AppendCsvField(const std::string& utf8, std::string* out);
// Terminal columns taken by UTF-8 text (wide East Asian characters count 2).
size_t DisplayWidth(const std::string& utf8);
// Cut to at most `width` columns ("..." marks a cut) and pad with blanks.
std::string FitToWidth(const std::string& utf8, size_t width);
// Cut from the front to at most `width` columns ("..." marks the cut), so
// that the end stays; not padded.
std::string FitToWidthKeepingEnd(const std::string& utf8, size_t width);
// The table's column widths for a line of `width` terminal columns.
struct TableColumns {
  size_t subject, folder;
};
TableColumns TableColumnsFor(size_t width);
