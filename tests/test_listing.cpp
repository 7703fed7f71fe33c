// The archive listing driven directly on an instance: the section's field
// declarations, items (name, fields by kind, numbering, the item index) and
// text emission in unit and byte mode; message-class classification.
//
// The instance's callback slots point at the host's recording sink, so every
// call is checked as the host receives it.  Calls are compared as short
// tokens: "U:abc" a run of non-zero units, "U0" a zero unit, "C13" a control
// code, "T" a text-value start, "L+ run label" / "L- run" a labelled run,
// "V:..." a value, "M5" an item mark.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/instance.h"
#include "kestut.h"
#include "listing/listing.h"
#include "platform/heap.h"
#include "session/sink.h"
#include "walk/walk.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

// The frame defines the placeholder routine of unregistered callback slots;
// these tests stand in for the frame.
extern "C" void SODummy(void) {}

namespace {

using Tokens = std::vector<std::string>;

void SetUser(uint64_t u1, uint64_t u2, FilterHandle h) {
  auto* inst = static_cast<FilterInstance*>(h);
  inst->host.userValue1 = u1;
  inst->host.userValue2 = u2;
}

void SetSoRtn(int16_t number, void (*routine)(void), FilterHandle h) {
  static_cast<FilterInstance*>(h)->host.routines[number] = routine;
}

std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string Dec(uint64_t v) { return std::to_string(v); }

// Fields 7 to 9 carry time records, field 20 the item key; the position in
// the item follows the code-13 ends as the host counts them.
Tokens Tokenize(const std::vector<SinkCall>& calls) {
  Tokens out;
  int field = 0;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) out.push_back("U:" + run);
    run.clear();
  };
  for (const SinkCall& c : calls) {
    if (c.number == SO_EMIT_UNIT && c.args[0] != 0) {
      uint64_t u = c.args[0];
      if (u >= 0x20 && u < 0x7F) {
        run.push_back(static_cast<char>(u));
      } else {
        char b[24];
        std::snprintf(b, sizeof b, "{%04llX}", static_cast<unsigned long long>(u));
        run += b;
      }
      continue;
    }
    flush();
    switch (c.number) {
      case SO_EMIT_UNIT: out.push_back("U0"); break;
      case SO_EMIT_CONTROL:
        out.push_back("C" + Dec(c.args[0]));
        if (c.args[0] == 13) ++field;
        break;
      case SO_EMIT_MARK:
        out.push_back("M" + Dec(c.args[0]) + (c.args[1] != 0 ? "?" : ""));
        field = 0;
        break;
      case SO_EMIT_VALUE:
        if (field >= 6 && field <= 8) {
          TimeRecord t;
          std::memcpy(&t, c.value.data(), sizeof t);
          char b[64];
          std::snprintf(b, sizeof b, "V:t%.17g/%u", t.ticks, t.extra);
          out.push_back(b);
        } else if (field == 19) {
          ItemKey k;
          std::memcpy(&k, c.value.data(), sizeof k);
          out.push_back("V:k" + Dec(k.size) + "/" + Dec(k.high) + "/" + Dec(k.low));
        } else {
          uint32_t v;
          std::memcpy(&v, c.value.data(), 4);
          out.push_back("V:" + Dec(v));
        }
        break;
      case SO_TEXT_VALUE_START: out.push_back("T"); break;
      case SO_LABEL_OPEN:
        out.push_back((c.args[0] == PST_LABEL_KIND ? "L+ " : "L+? ") + Dec(c.args[1]) + " " +
                      Dec(c.args[2]));
        break;
      case SO_LABEL_CLOSE:
        out.push_back((c.args[0] == PST_LABEL_KIND ? "L- " : "L-? ") + Dec(c.args[1]));
        break;
      case SO_SECTION_KIND:
        out.push_back("SK " + Dec(c.args[0]) + " " + Dec(c.args[1]) + " " + Dec(c.args[2]));
        break;
      case SO_SECTION_TITLE: out.push_back("ST " + c.text); break;
      case SO_SET_INFO_VALUE:
        out.push_back("SI " + Dec(c.args[0]) + " " + Hex(c.args[1]) + " " + Dec(c.args[2]) + " " +
                      Dec(c.args[3]));
        break;
      case SO_FIELD_LIST_START: out.push_back("FLS"); break;
      case SO_FIELD_LIST_END: out.push_back("FLE"); break;
      case SO_FIELD_HEAD:
        out.push_back("FH " + Dec(c.args[0]) + " " + Hex(c.args[1]) + " " + Dec(c.args[2]));
        break;
      case SO_FIELD_TRAITS:
        out.push_back("FT " + Hex(c.args[0]) + " " + Hex(c.args[1]) + " " + Hex(c.args[2]));
        break;
      case SO_ABORT: out.push_back("ABORT " + Dec(c.args[0])); break;
      default: out.push_back("?" + Dec(c.number)); break;
    }
  }
  flush();
  return out;
}

void SetText(uint16_t* dest, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) dest[i] = text[i];
  dest[text.size()] = 0;
}

void SetLevel(PathLevel* level, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) level->name[i] = name[i];
  level->length = static_cast<uint32_t>(name.size());
}

// An instance whose callbacks record into a sink, with the section already
// declared (the sink reads values by the declared value types).
struct Listing {
  std::unique_ptr<FilterInstance> owner = std::make_unique<FilterInstance>();
  FilterInstance* inst = owner.get();
  RecordingSink sink;

  Listing() {
    FilterApi api;
    api.setUser = &SetUser;
    api.setSoRtn = &SetSoRtn;
    sink.Attach(api, inst);
    InstanceBindLayers(inst);
    inst->outputCharset = PST_CHARSET_UNICODE;
    DeclareArchiveSection(&inst->listing);
    sink.calls.clear();
    for (int i = 0; i < 16; ++i) inst->listing.storeRecordKey[i] = static_cast<uint8_t>(i);
    SetLevel(&inst->walk.pathLevels[1], u"Store");
    SetLevel(&inst->walk.pathLevels[0], u"Inbox");
  }
  ~Listing() {
    PlatformFree(inst->listing.itemIndex);
    PlatformFree(inst->walk.extraPathLevels);
  }
  Tokens Calls() const { return Tokenize(sink.calls); }
};

struct Summary {
  std::unique_ptr<MessageSummary> s = std::make_unique<MessageSummary>();
  explicit Summary(const std::u16string& cls, const std::u16string& subject = u"Subj") {
    SetText(s->messageClass, cls);
    SetText(s->subject, subject);
    s->rowId = 0x200024;
  }
  MessageSummary* operator->() { return s.get(); }
  MessageSummary* get() { return s.get(); }
};

std::u16string NamePart(const ListedItem& item) {
  return item.nameParts.empty() ? u"" : item.nameParts.back();
}

// ---- section --------------------------------------------------------------

TEST(ArchiveSection, DeclaresTwentyFieldsInSixtyFiveCalls) {
  const Tokens fields[20][2] = {
      {{"FH 35 13689 5"}, {"FT 0 c000000 1000b"}},
      {{"FH 15 1367c 5"}, {"FT 0 0 1000b"}},
      {{"FH 15 1366a 5"}, {"FT 0 0 1000b"}},
      {{"FH 15 1366b 5"}, {"FT 0 0 1000b"}},
      {{"FH 15 1366d 5"}, {"FT 0 0 1000b"}},
      {{"FH 8 13680 5"}, {"FT 0 10000008 20001"}},
      {{"FH 12 1367f 5"}, {"FT 54688 142b41d0 10004"}},
      {{"FH 12 13683 5"}, {"FT 54688 2b41d0 10004"}},
      {{"FH 12 13681 5"}, {"FT 54688 2b41d0 10004"}},
      {{"FH 2 13672 5"}, {"FT 0 8 20001"}},
      {{"FH 2 13673 5"}, {"FT 0 8 20001"}},
      {{"FH 2 1366f 5"}, {"FT 0 8 20001"}},
      {{"FH 2 1366e 5"}, {"FT 0 8 20001"}},
      {{"FH 10 14e23 5"}, {"FT 0 0 1000b"}},
      {{"FH 10 14e3f 5"}, {"FT 0 0 1000b"}},
      {{"FH 10 14e21 5"}, {"FT 0 0 1000b"}},
      {{"FH 0 14e40 5"}, {"FT 0 0 1000b"}},
      {{"FH 0 ffffffff 0"}, {"FT 0 1c000000 20001"}},
      {{"FH 0 ffffffff 0"}, {"FT 0 18000000 20001"}},
      {{"FH 0 0 5"}, {"FT 0 0 10013"}},
  };
  Tokens expected = {"SK 10 0 0", "ST Email Archive Section", "SI 84 232f16 0 0", "FLS"};
  for (const auto& f : fields) {
    expected.push_back(f[0][0]);
    expected.push_back(f[1][0]);
    expected.push_back("SI 79 2 0 0");
  }
  expected.push_back("FLE");

  Listing l;
  l.sink.fields.clear();
  DeclareArchiveSection(&l.inst->listing);
  EXPECT_EQ(l.sink.calls.size(), 65u);
  EXPECT_EQ(l.Calls(), expected);
  EXPECT_EQ(l.sink.fields.size(), 20u);

  // Slots the host left unregistered are skipped; the rest keep their order.
  l.sink.calls.clear();
  l.inst->host.routines[SO_SET_INFO_VALUE] = &SODummy;
  l.inst->host.routines[SO_FIELD_LIST_START] = &SODummy;
  DeclareArchiveSection(&l.inst->listing);
  Tokens rest;
  for (const auto& t : expected)
    if (t.rfind("SI ", 0) != 0 && t != "FLS") rest.push_back(t);
  EXPECT_EQ(l.Calls(), rest);
}

// ---- items ------------------------------------------------------------------

TEST(ArchiveItem, NoteGivesExactCallSequence) {
  Listing l;
  l.inst->labelRun = 5;
  Summary s(u"IPM.Note", u"Hi");
  SetText(s->senderName, u"Ann");
  SetText(s->displayTo, u"Bob");
  s->messageSize = 1234;
  s->deliveryTime.ticks = 4503599627370496.0;
  s->modificationTime.ticks = 9007199254740992.0;
  s->importance = 1;
  s->flags = 1;
  s->readState = 11;

  EXPECT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), 0);
  const Tokens expected = {
      "T",
      "U:Store",
      "U0",
      "U:Inbox",
      "U0",
      "U:Hi.msg",
      "C13",  // 1
      "L+ 5 79484",
      "T",
      "U:Ann",
      "L- 5",
      "C13",  // 2 sender
      "L+ 6 79466",
      "T",
      "U:Bob",
      "L- 6",
      "C13",  // 3 To
      "T",
      "C13",  // 4 Cc (empty)
      "L+ 7 79469",
      "T",
      "U:Hi",
      "L- 7",
      "C13",  // 5 subject
      "L+ 8 79488",
      "V:1234",
      "L- 8",
      "C13",  // 6 size
      "L+ 9 79487",
      "V:t4503599627370496/0",
      "L- 9",
      "C13",  // 7 delivered
      "T",
      "C13",  // 8 submitted (none)
      "L+ 10 79489",
      "V:t9007199254740992/0",
      "L- 10",
      "C13",  // 9 modified
      "L+ 11 79474",
      "V:1",
      "L- 11",
      "C13",  // 10
      "L+ 12 79475",
      "V:0",
      "L- 12",
      "C13",  // 11
      "L+ 13 79471",
      "V:0",
      "L- 13",
      "C13",  // 12
      "L+ 14 79470",
      "V:1",
      "L- 14",
      "C13",  // 13
      "T",
      "C13",
      "T",
      "C13",
      "T",
      "C13",  // 14-16
      "L+ 15 79562",
      "T",
      "U:00000000000102030405060708090A0B0C0D0E0F24002000",
      "L- 15",
      "C13",  // 17 entry id
      "V:11",
      "C13",  // 18 display kind
      "V:196608",
      "C13",              // 19 kind code
      "V:k16/0/2097188",  // 20 key
      "M5",
  };
  EXPECT_EQ(l.Calls(), expected);
  EXPECT_EQ(l.inst->labelRun, 16u);
  EXPECT_EQ(l.inst->nextItemNumber, 1u);
  ASSERT_NE(l.inst->listing.itemIndex, nullptr);
  EXPECT_EQ(l.inst->listing.itemIndex[0], 0x200024u);
  ASSERT_EQ(l.sink.items.size(), 1u);
  EXPECT_EQ(l.sink.items[0].nameParts,
            (std::vector<std::u16string>{u"Store", u"Inbox", u"Hi.msg"}));
}

TEST(ArchiveItem, FieldsAndCodesFollowTheKind) {
  enum F { Sender2, To3, Subject5, To14, Name15, Sender16 };
  struct Row {
    const char16_t* cls;
    uint32_t readState;
    uint32_t displayKind;
    uint32_t kindCode;
    bool text[6];  // fields 2, 3, 5, 14, 15, 16 carry text (else the empty value)
  };
  const Row rows[] = {
      {u"IPM.Note", 4, 4, 0x30000, {1, 1, 1, 0, 0, 0}},
      {u"IPM.Note", 11, 11, 0x30000, {1, 1, 1, 0, 0, 0}},
      {u"IPM.Note", 0, 4, 0x30000, {1, 1, 1, 0, 0, 0}},
      {u"REPORT.IPM.Note.NDR", 11, 11, 0x30000, {1, 1, 1, 0, 0, 0}},
      {u"IPM.DistList", 0, 4, 0x30000, {1, 1, 1, 0, 0, 0}},
      {u"IPM.Contact", 11, 5, 0x40000, {0, 0, 0, 1, 1, 1}},
      {u"IPM.Appointment", 11, 6, 0x50000, {0, 0, 1, 1, 0, 1}},
      {u"IPM.Schedule.Meeting.Request", 0, 6, 0x50000, {0, 0, 1, 1, 0, 1}},
      {u"IPM.StickyNote", 11, 7, 0x60000, {0, 1, 1, 0, 0, 1}},
      {u"IPM.Task", 11, 8, 0x70000, {0, 1, 1, 0, 0, 1}},
      {u"IPM.Activity", 11, 9, 0x80000, {0, 1, 1, 0, 0, 1}},
  };
  const int fieldOf[6] = {2, 3, 5, 14, 15, 16};
  const uint32_t labelOf[6] = {79484, 79466, 79469, 79564, 79477, 79645};
  const char16_t* valueOf[6] = {u"Sam", u"Tom", u"Subj", u"Tom", u"Dee", u"Sam"};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.cls, r.cls + std::char_traits<char16_t>::length(r.cls)));
    Listing l;
    Summary s(r.cls);
    SetText(s->senderName, u"Sam");
    SetText(s->displayTo, u"Tom");
    SetText(s->displayCc, u"Cy");
    SetText(s->displayName, u"Dee");
    s->readState = r.readState;
    EXPECT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), 0);
    ASSERT_EQ(l.sink.items.size(), 1u);
    const ListedItem& item = l.sink.items[0];
    for (int f = 0; f < 6; ++f) {
      SCOPED_TRACE(fieldOf[f]);
      const FieldValue& v = item.fields[fieldOf[f] - 1];
      if (r.text[f]) {
        EXPECT_EQ(v.kind, FieldValue::Text);
        EXPECT_EQ(v.text, valueOf[f]);
        EXPECT_EQ(v.label, labelOf[f]);
      } else {
        EXPECT_EQ(v.kind, FieldValue::Empty);
        EXPECT_FALSE(v.labelled);
      }
    }
    EXPECT_EQ(item.fields[3].text, u"Cy");
    EXPECT_EQ(item.fields[17].number, r.displayKind);
    EXPECT_EQ(item.fields[18].number, r.kindCode);
    EXPECT_EQ(item.fields[19].kind, FieldValue::Key);
  }
}

// The name of the item and fields 5 and 15, which carry the same texts.
TEST(ArchiveItem, MessageNameRules) {
  struct Row {
    const char* what;
    std::u16string cls;
    std::vector<uint16_t> subject;  // written as is, so units after a terminator stay
    std::vector<uint16_t> displayName;
    std::u16string name;   // last part of the item name
    std::u16string field;  // field 5 (notes) or 15 (contacts); empty = empty value
  };
  const Row rows[] = {
      {"plain subject", u"IPM.Note", {'H', 'i', 0}, {}, u"Hi.msg", u"Hi"},
      {"marker and its unit dropped", u"IPM.Note", {1, 5, 'H', 'i', 0}, {}, u"Hi.msg", u"Hi"},
      {"empty subject: class", u"IPM.Note", {0}, {}, u"IPM.Note.msg", u""},
      {"marker alone: class, nothing past it",
       u"IPM.Note",
       {1, 0, 'X', 'Y', 0},
       {},
       u"IPM.Note.msg",
       u""},
      {"marker and one unit: class", u"IPM.Note", {1, 5, 0, 'X', 0}, {}, u"IPM.Note.msg", u""},
      {"contact: display name",
       u"IPM.Contact",
       {'S', 0},
       {'C', 'a', 'r', 'l', 0},
       u"Carl.msg",
       u"Carl"},
      {"contact without display name: subject",
       u"IPM.Contact",
       {'S', 'u', 'b', 0},
       {0},
       u"Sub.msg",
       u"Sub"},
      {"contact name that is a marker alone: class",
       u"IPM.Contact",
       {'S', 0},
       {1, 0, 'G', 0},
       u"IPM.Contact.msg",
       u""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Listing l;
    Summary s(r.cls);
    std::copy(r.subject.begin(), r.subject.end(), s->subject);
    std::copy(r.displayName.begin(), r.displayName.end(), s->displayName);
    EXPECT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), 0);
    ASSERT_EQ(l.sink.items.size(), 1u);
    const ListedItem& item = l.sink.items[0];
    EXPECT_EQ(NamePart(item), r.name);
    const FieldValue& v = item.fields[r.cls == u"IPM.Contact" ? 14 : 4];
    EXPECT_EQ(v.kind, r.field.empty() ? FieldValue::Empty : FieldValue::Text);
    EXPECT_EQ(v.text, r.field);
  }
}

TEST(ArchiveItem, PathLevelsFromStoreDownWithNoNameForEmptyOnes) {
  Listing l;
  // 13 levels: 0..9 inline, 10..12 in the extra array; level 12 is the store.
  l.inst->walk.extraPathCapacity = 10;
  l.inst->walk.extraPathLevels =
      static_cast<PathLevel*>(PlatformAlloc(nullptr, 10 * sizeof(PathLevel)));
  ASSERT_NE(l.inst->walk.extraPathLevels, nullptr);
  std::vector<std::u16string> expected;
  for (int level = 12; level >= 0; --level) {
    PathLevel* p =
        level < 10 ? &l.inst->walk.pathLevels[level] : &l.inst->walk.extraPathLevels[level - 10];
    std::u16string name = u"F" + std::u16string(1, static_cast<char16_t>(u'a' + level));
    if (level == 12) name = u"Store";
    if (level == 4) name = u"";
    SetLevel(p, u"leftover-units");  // a longer earlier name stays behind the length
    SetLevel(p, name);
    expected.push_back(name.empty() ? u"No Name" : name);
  }
  expected.push_back(u"Subj.msg");
  Summary s(u"IPM.Note");
  EXPECT_EQ(EmitArchiveItem(s.get(), 13, &l.inst->listing), 0);
  ASSERT_EQ(l.sink.items.size(), 1u);
  EXPECT_EQ(l.sink.items[0].nameParts, expected);
  // A zero unit after every level, none inside the message name.
  Tokens t = l.Calls();
  EXPECT_EQ(std::count(t.begin(), t.end(), "U0"), 13);

  // A level count beyond the levels held is cut to them.
  PlatformFree(l.inst->walk.extraPathLevels);
  l.inst->walk.extraPathLevels = nullptr;
  l.inst->walk.extraPathCapacity = 0;
  EXPECT_EQ(EmitArchiveItem(s.get(), 13, &l.inst->listing), 0);
  ASSERT_EQ(l.sink.items.size(), 2u);
  EXPECT_EQ(l.sink.items[1].nameParts.size(), 11u);
  EXPECT_EQ(l.sink.items[1].nameParts[0], u"Fj");
}

TEST(ArchiveItem, BareIpmIsNeitherListedNorNumbered) {
  Listing l;
  l.inst->nextItemNumber = 3;
  Summary ipm(u"IPM");
  EXPECT_EQ(EmitArchiveItem(ipm.get(), 2, &l.inst->listing), 0);
  EXPECT_TRUE(l.sink.calls.empty());
  EXPECT_EQ(l.inst->nextItemNumber, 3u);
  EXPECT_EQ(l.inst->listing.itemIndex, nullptr);

  Summary note(u"IPM.Note");
  note->rowId = 0x2004;
  EXPECT_EQ(EmitArchiveItem(note.get(), 2, &l.inst->listing), 0);
  EXPECT_EQ(l.inst->nextItemNumber, 4u);
  ASSERT_NE(l.inst->listing.itemIndex, nullptr);
  EXPECT_EQ(l.inst->listing.itemIndex[3], 0x2004u);
  EXPECT_EQ(l.sink.items.size(), 1u);
}

uint64_t AllocatedEntries(const uint64_t* index) {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_allocated_size(index) / sizeof(uint64_t);
#else
  return malloc_usable_size(const_cast<uint64_t*>(index)) / sizeof(uint64_t);
#endif
}

TEST(ItemIndex, HoldsHighestNumberPlus256Entries) {
  Listing l;
  l.sink.recordCalls = false;
  l.sink.keepItems = false;
  Summary s(u"IPM.Note");
  s->rowId = 0x1000;
  ASSERT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), 0);
  EXPECT_EQ(l.inst->listing.itemIndexTop, 0u);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(AllocatedEntries(l.inst->listing.itemIndex), 256u);
#else
  EXPECT_GE(AllocatedEntries(l.inst->listing.itemIndex), 256u);
#endif
  for (uint32_t i = 1; i < 300; ++i) {
    s->rowId = 0x1000 + i;
    ASSERT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), 0);
  }
  EXPECT_EQ(l.inst->listing.itemIndexTop, 299u);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(AllocatedEntries(l.inst->listing.itemIndex), 555u);
#else
  EXPECT_GE(AllocatedEntries(l.inst->listing.itemIndex), 555u);
#endif
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(l.inst->listing.itemIndex[i], 0x1000u + i) << i;
  EXPECT_EQ(l.inst->listing.itemIndex[554], 0u);  // the tail of every growth is cleared
  EXPECT_EQ(l.sink.itemCount, 300u);

  // A restored, earlier position numbers the same items again in place.
  uint64_t* before = l.inst->listing.itemIndex;
  l.inst->nextItemNumber = 10;
  s->rowId = 0x100A;
  ASSERT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), 0);
  EXPECT_EQ(l.inst->listing.itemIndex, before);
  EXPECT_EQ(l.inst->listing.itemIndexTop, 299u);
  EXPECT_EQ(l.inst->nextItemNumber, 11u);

  // Once the store is exhausted items are listed without a number.
  l.inst->nextItemNumber = 0xFFFFFFFF;
  s->rowId = 0x9999;
  ASSERT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), 0);
  EXPECT_EQ(l.inst->nextItemNumber, 0xFFFFFFFFu);
  EXPECT_EQ(l.sink.itemCount, 302u);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_NE(l.inst->listing.itemIndex[i], 0x9999u);
}

// A restored nextItemNumber near 2^32 needs an index of 2^32 bytes or more:
// the size must not wrap in 32 bits (0x20000000 x 8 + 2,048 would give 2,048
// bytes and a write far past them).  It is refused with SOAbort(461), the
// item emits nothing, and the index already built stays usable.
TEST(ItemIndex, GrowthBeyondFourGigabytesIsRefused) {
  for (uint32_t n : {0x20000000u, 0x1FFFFF00u, 0xFFFFFF00u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(n);
    Listing l;
    Summary s(u"IPM.Note");
    ASSERT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), 0);
    uint64_t* index = l.inst->listing.itemIndex;
    l.sink.calls.clear();

    l.inst->nextItemNumber = n;
    EXPECT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), 1);  // the listing stops here
    EXPECT_EQ(l.Calls(), Tokens{"ABORT 461"});
    EXPECT_EQ(l.inst->host.aborted, 1u);
    EXPECT_EQ(l.inst->listing.itemIndex, index);
    EXPECT_EQ(l.inst->listing.itemIndexTop, 0u);
    EXPECT_EQ(l.inst->nextItemNumber, n);
    EXPECT_EQ(l.inst->listing.itemIndex[0], 0x200024u);

    // While the abort stands, nothing more is emitted.
    EXPECT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), 1);
    EXPECT_EQ(l.sink.calls.size(), 1u);
  }
}

int32_t g_markAnswer = 0;
int32_t AnswerMark(uint16_t, uint32_t, uint64_t, uint64_t) { return g_markAnswer; }

TEST(ArchiveItem, PausesWhenTheItemMarkAnswersOneInItsLow16Bits) {
  const struct {
    int32_t answer;
    int expected;
  } rows[] = {{0, 0}, {1, 1}, {0x10001, 1}, {0x10000, 0}, {2, 0}, {-1, 0}};
  for (const auto& r : rows) {
    Listing l;
    l.inst->host.routines[SO_EMIT_MARK] = reinterpret_cast<HostRoutine>(&AnswerMark);
    g_markAnswer = r.answer;
    Summary s(u"IPM.Note");
    EXPECT_EQ(EmitArchiveItem(s.get(), 2, &l.inst->listing), r.expected) << r.answer;
  }
}

// ---- text emission ---------------------------------------------------------------

TEST(TextEmission, UnitAndByteModes) {
  const uint32_t sjis = KESTUT_CHARSET_FOR_CODEPAGE(932);
  const struct {
    const char* what;
    uint32_t charset;
    std::vector<uint16_t> units;
    std::vector<uint64_t> calls;
  } rows[] = {
      {"unicode: one call per unit",
       PST_CHARSET_UNICODE,
       {0x48, 0xE9, 0x4E2D},
       {0x48, 0xE9, 0x4E2D}},
      {"bit 0x100: unit mode", sjis | 0x100, {0x82, 0xA0}, {0x82, 0xA0}},
      {"932: lead and trail in one call", sjis, {0x82, 0xA0, 0x41}, {0x82A0, 0x41}},
      {"932: lead byte last goes out shifted", sjis, {0x41, 0x82}, {0x41, 0x8200}},
      {"932: single-byte katakana", sjis, {0xB1, 0x82, 0x9F}, {0xB1, 0x829F}},
      {"936: lead and trail", KESTUT_CHARSET_FOR_CODEPAGE(936), {0xB0, 0xA1}, {0xB0A1}},
      {"1252: single-byte set", KESTUT_CHARSET_FOR_CODEPAGE(1252), {0x82, 0xA0}, {0x82, 0xA0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Listing l;
    l.inst->outputCharset = r.charset;
    EmitUnits(r.units.data(), static_cast<uint32_t>(r.units.size()), &l.inst->listing);
    std::vector<uint64_t> got;
    for (const SinkCall& c : l.sink.calls) {
      EXPECT_EQ(c.number, SO_EMIT_UNIT);
      got.push_back(c.args[0]);
    }
    EXPECT_EQ(got, r.calls);
  }

  // A text value counts to its terminator: a lead byte before it stays alone.
  Listing l;
  l.inst->outputCharset = sjis;
  const uint16_t text[] = {0x41, 0x82, 0, 0x40};
  EmitTextValue(text, 7, &l.inst->listing);
  EXPECT_EQ(l.Calls(), (Tokens{"L+ 0 7", "T", "U:A{8200}", "L- 0", "C13"}));
}

TEST(TextEmission, ValueFramingAndRunNumbers) {
  Listing l;
  l.inst->labelRun = 40;
  const uint16_t markerOnly[] = {1, 0, 'X', 0};
  const uint16_t markerPair[] = {1, 5, 0, 'X', 0};
  const uint16_t empty[] = {0};
  const uint16_t marked[] = {1, 5, 'O', 'K', 0};
  TimeRecord none{};
  EmitTextValue(markerOnly, 1, &l.inst->listing);
  EmitTextValue(markerPair, 1, &l.inst->listing);
  EmitTextValue(empty, 1, &l.inst->listing);
  EmitTimeValue(&none, 2, &l.inst->listing);
  EmitEmptyValue(&l.inst->listing);
  EXPECT_EQ(l.inst->labelRun, 40u);  // empty values carry no label
  EmitNumberValue(0, 3, &l.inst->listing);
  EmitTextValue(marked, 4, &l.inst->listing);
  EXPECT_EQ(l.Calls(),
            (Tokens{"T", "C13", "T", "C13", "T", "C13", "T", "C13", "T", "C13", "L+ 40 3", "V:0",
                    "L- 40", "C13", "L+ 41 4", "T", "U:OK", "L- 41", "C13"}));
  EXPECT_EQ(l.inst->labelRun, 42u);
}

TEST(TextEmission, EntryIdentifierDigits) {
  Listing l;
  l.inst->labelRun = 3;
  EmitEntryIdValue(0x00200024, &l.inst->listing);
  EXPECT_EQ(l.Calls(),
            (Tokens{"L+ 3 79562", "T", "U:00000000000102030405060708090A0B0C0D0E0F24002000", "L- 3",
                    "C13"}));
  // Only the NID's low 32 bits are part of the identifier; digits are upper case.
  l.sink.calls.clear();
  std::memset(l.inst->listing.storeRecordKey, 0xAB, 16);
  EmitEntryIdValue(0x12345678FEDCBA98ull, &l.inst->listing);
  EXPECT_EQ(l.Calls()[2], "U:00000000ABABABABABABABABABABABABABABABAB98BADCFE");
}

// ---- message classes ---------------------------------------------------------------

TEST(MessageClass, KindsInLiteralOrder) {
  const struct {
    const char16_t* cls;
    ItemKind kind;
  } rows[] = {
      {u"IPM.Note", ItemKindNote},
      {u"REPORT.IPM.Note.NDR", ItemKindReport},
      {u"REPORT.IPM.Note.IPNRN", ItemKindNote},
      {u"IPM.StickyNote", ItemKindSticky},
      {u"IPM.Schedule.Meeting.Request", ItemKindAppointment},
      {u"IPM.Appointment", ItemKindAppointment},
      {u"IPM.TaskRequest", ItemKindTask},
      {u"IPM.Task", ItemKindTask},
      {u"IPM.Activity", ItemKindActivity},
      {u"IPM.Contact", ItemKindContact},
      {u"IPM.DistList", ItemKindNote},
      {u"IPM", ItemKindIpm},
      {u"IPM.", ItemKindNote},
      {u"", ItemKindNote},
      {u"ipm.contact", ItemKindNote},
      {u"IPM.Contact.Task", ItemKindContact},  // first literal in the order wins
      {u"IPM.Task.Appointment", ItemKindAppointment},
      {u"IPM.Cont\u0101ct", ItemKindNote},  // units above 0xFF are not letters
  };
  for (const auto& r : rows) {
    std::u16string c(r.cls);
    EXPECT_EQ(ClassifyMessageClass(reinterpret_cast<const uint16_t*>(c.c_str())), r.kind)
        << std::string(c.begin(), c.end());
  }
}

// Only the first 255 units are examined, and no more are read: the copy into
// the 256-byte buffer is bounded before the unbounded UTswstrcpy.
TEST(MessageClass, LongClassesAreCutAt255Units) {
  auto classOf = [](size_t units, size_t contactAt) {
    std::vector<uint16_t> c(units, 'x');  // no terminator: the heap block ends after `units`
    const char* lit = "Contact";
    for (size_t i = 0; i < 7; ++i) c[contactAt + i] = static_cast<uint16_t>(lit[i]);
    return ClassifyMessageClass(c.data());
  };
  EXPECT_EQ(classOf(255, 248), ItemKindContact);  // ends at unit 254: seen
  EXPECT_EQ(classOf(300, 249), ItemKindNote);     // would end at unit 255: cut
}

}  // namespace
