// The CSV listing: a header of ListingColumns, then one row an item (lines
// end in CR LF), cells quoted where they must be and kept from being taken
// for formulas.
#include "text/listing_parts.h"

namespace {

class CsvWriter : public ListingWriter {
 public:
  void SetStore(const std::string& path) override { store_ = StoreLabel(path, false) + ","; }
  void ShowRecovered() override { recovered_ = true; }
  void Begin(std::string* out) override {
    if (!store_.empty()) out->append("store,");
    const auto& cols = ListingColumns();
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i != 0) out->push_back(',');
      out->append(cols[i]);
    }
    if (recovered_) out->append(",recovered");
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
    if (recovered_) {
      out->push_back(',');
      AppendCsvField(r.recovered, out);
    }
    out->append("\r\n");
  }

 private:
  std::string store_;  // the store's field and its comma, with several stores
  bool recovered_ = false;
};

}  // namespace

std::unique_ptr<ListingWriter> MakeCsvWriter() { return std::make_unique<CsvWriter>(); }

void AppendCsvField(const std::string& s, std::string* out) {
  // A cell that a spreadsheet would take for a formula starts with "'",
  // which makes it text there.
  const char first = s.empty() ? '\0' : s[0];
  const bool formula = first == '=' || first == '+' || first == '-' || first == '@' ||
                       first == '\t' || first == '\r';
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
