// The pieces the listing formats share (listing_row.cpp, json_text.cpp,
// listing_jsonl.cpp, listing_csv.cpp, listing_table.cpp): writers into a
// buffer, the fields of a ListedItem, and the three writers' makers.  Only
// this room's units include it; the interface is output_format.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text/output_format.h"

// Writers into a buffer the caller has made large enough; each returns the
// end of what it wrote.
// `"` + the JSON string body of the units + `"`: at most count * 6 + 2 bytes.
char* PutJsonUtf16(const char16_t* units, size_t count, char* o);
// The ISO form of AppendIsoTime (at most 24 bytes); nullptr for no time.
char* PutIsoTime(double ticks, char* o);

// At most 20 bytes.
inline char* PutDecimal(uint64_t v, char* o) {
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

inline void AppendDecimal(uint64_t v, std::string* out) {
  char buf[20];
  out->append(buf, static_cast<size_t>(PutDecimal(v, buf) - buf));
}

// Appends a string literal without measuring it at run time.
template <size_t N>
void AppendLiteral(const char (&text)[N], std::string* out) {
  out->append(text, N - 1);
}

inline uint32_t NumberOf(const FieldValue& f) {
  return f.kind == FieldValue::Number ? f.number : 0;
}

// The JSON (or CSV) form of a store's path: its bytes read as UTF-8, a
// stray byte standing for the character of its value, so the text is valid.
std::string StoreLabel(const std::string& path, bool json);
// Folder names joined with '/'.
std::string JoinPath(const std::vector<std::string>& path);

std::unique_ptr<ListingWriter> MakeJsonlWriter();
std::unique_ptr<ListingWriter> MakeCsvWriter();
std::unique_ptr<ListingWriter> MakeTableWriter(size_t width);
