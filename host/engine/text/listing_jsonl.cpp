// The JSON-lines listing: one object a line, the keys of ListingColumns;
// the manifest of `extract --all` takes the same fields (AppendJsonlFields).
#include <cstring>

#include "base/utf.h"
#include "text/listing_parts.h"

namespace {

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

}  // namespace

void AppendJsonlFields(const ListingRow& r, const char* statusKey, std::string* out) {
  AppendLiteral("{\"item\":", out);
  if (r.item)
    AppendDecimal(*r.item, out);
  else
    AppendLiteral("null", out);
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
  if (!r.recovered.empty()) {
    AppendLiteral(",\"recovered\":", out);
    AppendJsonString(r.recovered, out);
  }
}

namespace {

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
    bound += item.recovered.size() + 16;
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
      if (v.kind == FieldValue::Text)
        units(v.text);
      else
        lit("\"\"");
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
    if (storeStart_.empty())
      out->push_back('{');
    else
      out->append(storeStart_);
    lit("\"item\":");
    if (number)
      o = PutDecimal(*number, o);
    else
      lit("null");
    lit(",\"key\":");
    o = PutDecimal(
        f[19].kind == FieldValue::Key ? (uint64_t{f[19].key.high} << 32) | f[19].key.low : 0, o);
    lit(",\"path\":[");
    size_t levels = item.nameParts.empty() ? 0 : item.nameParts.size() - 1;
    for (size_t i = 0; i < levels; ++i) {
      if (i != 0) *o++ = ',';
      units(item.nameParts[i]);
    }
    lit("],\"name\":");
    if (item.nameParts.empty())
      lit("\"\"");
    else
      units(item.nameParts.back());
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
    // The sink keeps the recovered record to letters and ";=,": no escapes.
    if (!item.recovered.empty()) {
      lit(",\"recovered\":\"");
      std::memcpy(o, item.recovered.data(), item.recovered.size());
      o += item.recovered.size();
      lit("\"");
    }
    lit("}\n");
    out->append(line_.get(), static_cast<size_t>(o - line_.get()));
  }

 private:
  std::unique_ptr<char[]> line_;  // the line being written
  size_t lineCapacity_ = 0;
  std::string decoded_;     // byte mode: a text decoded, its buffer reused
  std::string storeStart_;  // "{"store":...," with several stores, else empty
};

}  // namespace

std::unique_ptr<ListingWriter> MakeJsonlWriter() { return std::make_unique<JsonlWriter>(); }
