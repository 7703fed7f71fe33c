// The listing's fast output paths write exactly what the plain paths write:
// JSON straight from UTF-16 units against UTF-8 then JSON, the JSON writer's
// item path against the row path, and the sink's reused item against a kept
// one.
#include <gtest/gtest.h>

#include <random>

#include "field_values.h"
#include "text/output_format.h"
#include "session/sink.h"
#include "base/utf.h"

namespace {

// Random unit strings weighted toward what the fast paths treat specially:
// runs of plain ASCII, escapes, DEL, non-ASCII, pairs and lone surrogates.
std::u16string RandomUnits(std::mt19937* rng) {
  static const char16_t kSpecial[] = {0x00,  0x01,   0x08,   0x09,   0x0A,   0x0C,   0x0D,
                                      0x1F,  '"',    '\\',   0x7F,   0x80,   0xE9,   0x7FF,
                                      0x800, 0xFFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x65E5};
  std::uniform_int_distribution<int> len(0, 40), pick(0, 9), ascii(0x20, 0x7E),
      special(0, sizeof kSpecial / sizeof kSpecial[0] - 1), any(0, 0xFFFF);
  std::u16string s;
  for (int n = len(*rng), i = 0; i < n; ++i) {
    int p = pick(*rng);
    if (p < 6)
      s.push_back(static_cast<char16_t>(ascii(*rng)));
    else if (p < 9)
      s.push_back(kSpecial[special(*rng)]);
    else
      s.push_back(static_cast<char16_t>(any(*rng)));
  }
  return s;
}

TEST(OutputPaths, JsonFromUnitsMatchesJsonFromUtf8) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::u16string units = RandomUnits(&rng);
    std::string plain = "x", fast = "x";  // appended after what is there
    AppendJsonString(Utf8FromUtf16(units), &plain);
    AppendJsonUtf16(units.data(), units.size(), &fast);
    ASSERT_EQ(fast, plain) << "case " << i;
  }
}

TEST(OutputPaths, Utf8AppendKeepsWhatIsThere) {
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    std::u16string a = RandomUnits(&rng), b = RandomUnits(&rng);
    std::string out = Utf8FromUtf16(a);
    AppendUtf8FromUtf16(b.data(), b.size(), &out);
    ASSERT_EQ(out, Utf8FromUtf16(a) + Utf8FromUtf16(b));
  }
}

// Items that take each choice of the row: sender and To from either field,
// an empty text field, missing times and key, no name parts at all.
std::vector<ListedItem> Items(std::mt19937* rng) {
  std::vector<ListedItem> items;
  for (int i = 0; i < 300; ++i) {
    ListedItem it;
    int parts = i % 5;
    for (int p = 0; p < parts; ++p) it.nameParts.push_back(RandomUnits(rng));
    for (int f : {1, 2, 3, 4, 13, 14, 15, 16})
      if ((i + f) % 3 != 0) it.fields[f] = Text(RandomUnits(rng));
    if (i % 7 == 0) it.fields[1] = Text(u"");  // Text, yet empty
    for (int f : {5, 9, 10, 11, 12, 17}) it.fields[f] = Number(static_cast<uint32_t>((*rng)()));
    it.fields[18] = Number(0x30000u + 0x10000u * static_cast<uint32_t>(i % 8));
    for (int f : {6, 7, 8})
      if ((i + f) % 4 != 0) {
        it.fields[f].kind = FieldValue::Time;
        it.fields[f].time = (i % 9 == 0) ? -1.0 : 1.2e17 + 1e13 * i + 12340000.0 * f;
      }
    if (i % 6 != 0) {
      it.fields[19].kind = FieldValue::Key;
      it.fields[19].key = ItemKey{16, static_cast<uint32_t>(i), 0x200024u + i};
    }
    items.push_back(it);
  }
  return items;
}

TEST(OutputPaths, JsonItemPathMatchesRowPath) {
  std::mt19937 rng(3);
  TextDecoder decoder;
  std::string error;
  ASSERT_TRUE(decoder.Init(0x14B00000u, &error));
  auto writer = MakeListingWriter(OutputFormat::Jsonl);
  ListingRow scratch;
  std::string plain, fast;
  uint64_t n = 0;
  for (const ListedItem& it : Items(&rng)) {
    std::optional<uint64_t> number;
    if (n % 4 != 3) number = n;
    writer->Row(RowFromItem(it, &decoder, number), &plain);
    writer->Item(it, &decoder, number, &scratch, &fast);
    ++n;
  }
  EXPECT_EQ(fast, plain);
}

// Feeds the sink an item by its callbacks, as the filter does.
void FeedItem(RecordingSink& s, const std::vector<std::u16string>& name,
              const std::vector<std::u16string>& texts, uint32_t number) {
  auto units = [&s](const std::u16string& t) {
    for (char16_t u : t) s.OnUnit(u);
  };
  s.OnTextValueStart();
  for (size_t i = 0; i < name.size(); ++i) {
    units(name[i]);
    if (i + 1 < name.size()) s.OnUnit(0);
  }
  s.OnControl(13);
  for (size_t i = 0; i < texts.size(); ++i) {
    s.OnLabelOpen(static_cast<uint32_t>(i), 79469);
    s.OnTextValueStart();
    units(texts[i]);
    s.OnControl(13);
  }
  s.OnLabelOpen(99, 79488);
  s.OnValue(&number);
  s.OnControl(13);
  s.OnMark(5);
}

TEST(OutputPaths, ReusedSinkItemMatchesKeptItem) {
  std::mt19937 rng(5);
  RecordingSink kept, reused;
  kept.recordCalls = reused.recordCalls = false;
  reused.keepItems = false;
  std::vector<ListedItem> seen;
  reused.onItem = [&seen](const ListedItem& it) { seen.push_back(it); };
  for (int i = 0; i < 200; ++i) {
    std::vector<std::u16string> name, texts;
    for (int p = 0, n = 1 + i % 4; p < n; ++p) name.push_back(RandomUnits(&rng));
    // Long texts on some items, so that the unit buffer grows mid-field.
    for (int t = 0, n = i % 5; t < n; ++t)
      texts.push_back(i % 17 == 0 ? std::u16string(1500 + t, u'a') : RandomUnits(&rng));
    FeedItem(kept, name, texts, static_cast<uint32_t>(i));
    FeedItem(reused, name, texts, static_cast<uint32_t>(i));
  }
  ASSERT_EQ(seen.size(), kept.items.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].nameParts, kept.items[i].nameParts) << i;
    for (int f = 0; f < kFieldCount; ++f) {
      const FieldValue &a = seen[i].fields[f], &b = kept.items[i].fields[f];
      EXPECT_EQ(a.kind, b.kind) << i << " " << f;
      EXPECT_EQ(a.text, b.text) << i << " " << f;
      EXPECT_EQ(a.number, b.number) << i << " " << f;
      EXPECT_EQ(a.labelled, b.labelled) << i << " " << f;
      EXPECT_EQ(a.label, b.label) << i << " " << f;
      EXPECT_EQ(a.run, b.run) << i << " " << f;
    }
  }
}

}  // namespace
