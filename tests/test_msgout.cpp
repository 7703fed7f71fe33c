// The message-file writer through the loaded library, into the recording
// storage service: names, order, header sizes, entries and stream bytes of
// messages built with the store builder, the request rules of VwDoSpecial,
// and the failures it must report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ltp/ltp.h"
#include "platform/crc32.h"
#include "session/session.h"
#include "storage/recording_storage.h"
#include "storebuild.h"
#include "test_support.h"

namespace {

using pstbuild::Attachment;
using pstbuild::Folder;
using pstbuild::Message;
using pstbuild::NamedProp;
using pstbuild::Prop;
using pstbuild::Recipient;
using pstbuild::StoreDesc;
using pstbuild::Variant;

uint16_t FormatFor(Variant v) {
  switch (v) {
    case Variant::kAnsi: return PST_FORMAT_ANSI;
    case Variant::kUnicode: return PST_FORMAT_UNICODE;
    case Variant::kUnicode4k: return PST_FORMAT_UNICODE4K;
  }
  return PST_FORMAT_UNICODE;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> Utf16(const std::string& ascii) {
  std::vector<uint8_t> b;
  for (char c : ascii) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  return b;
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

struct Entry {
  uint32_t tag;
  uint32_t flags;
  uint64_t value;
};

// The entries of a property stream after its header.
std::vector<Entry> EntriesOf(const RecordedObject* props, size_t header) {
  std::vector<Entry> out;
  if (props == nullptr) return out;
  const auto& b = props->bytes;
  for (size_t off = header; off + 16 <= b.size(); off += 16)
    out.push_back(
        {Le32(&b[off]), Le32(&b[off + 4]), Le32(&b[off + 8]) | uint64_t{Le32(&b[off + 12])} << 32});
  return out;
}

const Entry* FindEntry(const std::vector<Entry>& entries, uint32_t tag) {
  for (const Entry& e : entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

// The header size of a property stream by the object that holds it.
size_t HeaderSizeOf(const RecordedObject* props) {
  const RecordedObject* owner = props->parent;
  if (owner->parent == nullptr) return 32;
  if (owner->name.rfind("__substg1.0_", 0) == 0) return 24;
  return 8;
}

// Every property stream of the file enters each tag once.
void ExpectNoTagTwice(const RecordedFile* f) {
  for (const auto& o : f->objects) {
    if (o->name != "__properties_version1.0") continue;
    std::map<uint32_t, int> seen;
    for (const Entry& e : EntriesOf(o.get(), HeaderSizeOf(o.get())))
      EXPECT_EQ(++seen[e.tag], 1) << o->path << " enters " << std::hex << e.tag << " twice";
  }
}

// A store built into a temporary file and listed through a session with the
// recording storage service installed.
class BuiltStore {
 public:
  // `damage` may edit the built bytes before they are written to the file.
  using Damage = std::function<void(std::vector<uint8_t>*, const pstbuild::BuildInfo&)>;
  explicit BuiltStore(const StoreDesc& desc, const Damage& damage = nullptr,
                      SessionOptions options = SessionOptions{})
      : options_(options) {
    static int serial = 0;
    path_ = testing::TempDir() + "msgout-" + std::to_string(getpid()) + "-" +
            std::to_string(++serial) + ".pst";
    std::string error;
    std::vector<uint8_t> bytes;
    if (!pstbuild::BuildStore(desc, &bytes, &info_, &error)) {
      ADD_FAILURE() << "build: " << error;
      return;
    }
    if (damage) damage(&bytes, info_);
    FILE* out = std::fopen(path_.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      ADD_FAILURE() << "cannot write " << path_;
      if (out != nullptr) std::fclose(out);
      return;
    }
    std::fclose(out);
    Open(FormatFor(desc.options.variant));
  }
  ~BuiltStore() {
    session_.reset();
    std::filesystem::remove(path_);
  }

  void Open(uint16_t format) {
    session_ = std::make_unique<HostSession>(options_);
    std::string error;
    ASSERT_TRUE(session_->Load(&error)) << error;
    ASSERT_EQ(session_->Open(path_, format, &error), StatusOk) << error;
    session_->SetStorageService(&service_);
  }
  void List() {
    session_->DeclareSection();
    std::string error;
    ASSERT_TRUE(session_->ReadAll(0, &error)) << error;
  }

  // Extracts one item by number (key = false) or by key; the file recorded.
  RecordedFile* Extract(uint32_t which, bool byKey, int32_t* status, uint16_t* statusWord = nullptr,
                        const RecordingFaults& faults = {}, ProgressFn progress = nullptr,
                        void* argument = nullptr) {
    RecordedFile* file = service_.NewFile(faults);
    ExtractRequest r{};
    r.hostObject = RecordingStorageService::HandleOf(file);
    r.flags = (byKey ? 1 : 0) | extraFlags_;
    if (byKey)
      r.keyLow = which;
    else
      r.itemNumber = which;
    uint16_t word = 0xFFFF;
    *status = session_->Extract(&r, progress, argument, &word);
    if (statusWord != nullptr) *statusWord = word;
    return file;
  }
  // Extracts message `index` (in the order added) by key and expects success
  // with a clean call discipline.
  const RecordedFile* Written(size_t index) {
    int32_t status = -1;
    RecordedFile* file = Extract(info_.messages.at(index), true, &status);
    EXPECT_EQ(status, StatusOk);
    EXPECT_TRUE(file->Written());
    EXPECT_EQ(file->Problems(), std::vector<std::string>{});
    ExpectNoTagTwice(file);
    return file;
  }

  HostSession& session() { return *session_; }
  const pstbuild::BuildInfo& info() const { return info_; }
  // Request flags beyond bit 0 for the extractions that follow.
  void SetExtraFlags(uint32_t flags) { extraFlags_ = flags; }

 private:
  uint32_t extraFlags_ = 0;
  SessionOptions options_;
  std::string path_;
  pstbuild::BuildInfo info_;
  RecordingStorageService service_;
  std::unique_ptr<HostSession> session_;
};

StoreDesc OneFolder(Variant variant, std::vector<Message> messages) {
  StoreDesc d;
  d.options.variant = variant;
  Folder inbox;
  inbox.name = "Inbox";
  inbox.messages = std::move(messages);
  d.folders.push_back(inbox);
  return d;
}

const uint8_t kMessageClassId[16] = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// ---- the message storage -------------------------------------------------

TEST(MsgoutMessage, RootHeaderFixedEntriesAndPlaceholders) {
  Message m;
  m.subject = "Plain";  // no body, no RTF
  BuiltStore store(OneFolder(Variant::kUnicode, {m}));
  const RecordedFile* f = store.Written(0);
  ASSERT_TRUE(f->root->classId.has_value());
  EXPECT_EQ(0, std::memcmp(f->root->classId->data(), kMessageClassId, 16));

  const RecordedObject* props = f->Find("/__properties_version1.0");
  ASSERT_NE(props, nullptr);
  ASSERT_GE(props->bytes.size(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(props->bytes.begin(), props->bytes.begin() + 32),
            std::vector<uint8_t>(32, 0));  // no recipients, no attachments
  EXPECT_EQ((props->bytes.size() - 32) % 16, 0u);
  auto entries = EntriesOf(props, 32);
  for (const Entry& e : entries) EXPECT_EQ(e.flags, 6u);
  ASSERT_NE(FindEntry(entries, 0x340D0003), nullptr);
  EXPECT_EQ(FindEntry(entries, 0x340D0003)->value, 0x00040A60u);
  // The builder's own PidTagHasAttachments (false) is kept: nothing was attached.
  if (const Entry* e = FindEntry(entries, 0x0E1B000B)) EXPECT_EQ(e->value, 0u);

  // Placeholders at the end, in this order: body, RTF, RtfInSync.
  ASSERT_GE(entries.size(), 3u);
  const size_t n = entries.size();
  EXPECT_EQ(entries[n - 3].tag, 0x1000001Fu);
  EXPECT_EQ(entries[n - 3].value, 2u);
  EXPECT_EQ(entries[n - 2].tag, 0x10090102u);
  EXPECT_EQ(entries[n - 1].tag, 0x0E1F000Bu);
  EXPECT_EQ(entries[n - 1].value, 0u);
  ASSERT_NE(f->Find("/__substg1.0_1000001F"), nullptr);
  EXPECT_TRUE(f->Find("/__substg1.0_1000001F")->bytes.empty());
  // The RTF placeholder is a whole compressed RTF ([MS-OXRTFCP] header:
  // COMPSIZE, RAWSIZE, "LZFu", CRC of the data), of an empty text.
  const RecordedObject* rtf = f->Find("/__substg1.0_10090102");
  ASSERT_NE(rtf, nullptr);
  ASSERT_GT(rtf->bytes.size(), 16u);
  EXPECT_EQ(entries[n - 2].value, rtf->bytes.size());
  EXPECT_EQ(Le32(&rtf->bytes[0]), rtf->bytes.size() - 4);
  EXPECT_EQ(Le32(&rtf->bytes[8]), 0x75465A4Cu);
  EXPECT_EQ(Le32(&rtf->bytes[12]), StoreCrc32(rtf->bytes.data() + 16, rtf->bytes.size() - 16));

  // The subject: UTF-16 with two terminating zero bytes, counted in the size.
  const RecordedObject* subject = f->Find("/__substg1.0_0037001F");
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(subject->bytes, Cat(Utf16("Plain"), {0, 0}));
  EXPECT_EQ(FindEntry(entries, 0x0037001F)->value, subject->bytes.size());
  // Only the root holds the named-property mapping.
  EXPECT_NE(f->Find("/__nameid_version1.0"), nullptr);
}

// Request bit 1 (a host that converts the message): no RTF is made for a message without one,
// neither its stream nor its entries; the body placeholder stays, and a message's own RTF is
// written as it is.  Without the bit the placeholder is there (above).
TEST(MsgoutMessage, NoRtfPlaceholderWhenAskedForNone) {
  Message plain, own;
  plain.subject = "Plain";
  plain.body = "Hello";
  own.subject = "Own";
  own.rtf = "{\\rtf1\\ansi hello}";
  BuiltStore store(OneFolder(Variant::kUnicode, {plain, own}));
  for (uint32_t flags : {0u, 2u}) {
    SCOPED_TRACE(flags);
    store.SetExtraFlags(flags);
    const RecordedFile* f = store.Written(0);
    const auto entries = EntriesOf(f->Find("/__properties_version1.0"), 32);
    EXPECT_EQ(FindEntry(entries, 0x10090102) != nullptr, flags == 0);
    EXPECT_EQ(FindEntry(entries, 0x0E1F000B) != nullptr, flags == 0);
    EXPECT_EQ(f->Find("/__substg1.0_10090102") != nullptr, flags == 0);
    EXPECT_NE(f->Find("/__substg1.0_1000001F"), nullptr);
    const RecordedFile* g = store.Written(1);
    ASSERT_NE(g->Find("/__substg1.0_10090102"), nullptr);
    EXPECT_NE(FindEntry(EntriesOf(g->Find("/__properties_version1.0"), 32), 0x10090102), nullptr);
  }
}

// One row per case: a message, the store variant, and what the value streams
// and entries must hold.
struct ValueCase {
  const char* what;
  Variant variant;
  Message message;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> streams;  // path -> bytes
  std::vector<std::pair<uint32_t, uint64_t>> entries;                 // tag -> value
  std::vector<std::string> absent;                                    // paths
  std::vector<uint32_t> absentTags;
  uint16_t wVerClient = 19;  // 11 or 12: an OST-like store
};

Message WithSubject(const std::string& subject) {
  Message m;
  m.subject = subject;
  return m;
}

std::vector<ValueCase> ValueCases() {
  std::vector<ValueCase> cases;
  {
    Message m = WithSubject("Hi");
    m.subjectPrefix = "RE: ";
    m.markSubject = true;  // stored as 01 04 52 45 3A 20 48 69
    cases.push_back({"8-bit subject with its marker",
                     Variant::kAnsi,
                     m,
                     {{"/__substg1.0_0037001E", Bytes(std::string("RE: Hi") + '\0')}},
                     {{0x0037001E, 7}},
                     {},
                     {}});
  }
  {
    Message m = WithSubject("Hi");
    m.subjectPrefix = "RE: ";
    m.markSubject = true;
    cases.push_back({"UTF-16 subject with its marker",
                     Variant::kUnicode,
                     m,
                     {{"/__substg1.0_0037001F", Cat(Utf16("RE: Hi"), {0, 0})}},
                     {{0x0037001F, 14}},
                     {},
                     {}});
  }
  {
    Message m = WithSubject("Body");
    m.body = "Hello there";
    cases.push_back({"UTF-16 body: no body placeholder",
                     Variant::kUnicode,
                     m,
                     {{"/__substg1.0_1000001F", Cat(Utf16("Hello there"), {0, 0})}},
                     {{0x1000001F, 24}},
                     {},
                     {}});
  }
  {
    // The RTF made of the plain body holds its text: in sync, unless an HTML
    // body is what a reader should rather show.
    Message m = WithSubject("Body for RTF");
    m.body = "Hello there";
    cases.push_back({"plain body: the RTF placeholder is in sync",
                     Variant::kUnicode,
                     m,
                     {},
                     {{0x0E1F000B, 1}},
                     {},
                     {}});
    m.html = "<p>Hello there</p>";
    cases.push_back({"plain and HTML body: the RTF placeholder is not in sync",
                     Variant::kUnicode,
                     m,
                     {},
                     {{0x0E1F000B, 0}},
                     {},
                     {}});
  }
  {
    Message m = WithSubject("Report");
    m.messageClass = "REPORT.IPM.Note.NDR";
    cases.push_back({"non-delivery report: no placeholders",
                     Variant::kUnicode,
                     m,
                     {},
                     {},
                     {"/__substg1.0_1000001F", "/__substg1.0_10090102"},
                     {0x1000001F, 0x10090102, 0x0E1F000B}});
  }
  {
    Message m = WithSubject("MV");
    Prop mv8;
    mv8.tag = 0x6A01101E;
    mv8.texts = {"a", "bc"};
    mv8.keepType = true;
    m.extra.push_back(mv8);
    m.extra.push_back(Prop::MvBinary(0x6A02, {{0x61}, {0x62, 0x63}}));
    cases.push_back({"multi-valued 8-bit strings and binary",
                     Variant::kUnicode,
                     m,
                     {{"/__substg1.0_6A01101E", {2, 0, 0, 0, 3, 0, 0, 0}},
                      {"/__substg1.0_6A01101E-00000000", {0x61, 0}},
                      {"/__substg1.0_6A01101E-00000001", {0x62, 0x63, 0}},
                      {"/__substg1.0_6A021102", {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
                      {"/__substg1.0_6A021102-00000000", {0x61}},
                      {"/__substg1.0_6A021102-00000001", {0x62, 0x63}}},
                     {{0x6A01101E, 8}, {0x6A021102, 16}},
                     {},
                     {}});
  }
  {
    Message m = WithSubject("Narrow");
    m.extra.push_back(Prop::Unicode(0x6A03, "caf\xC3\xA9"));  // "café" as 001F in an ANSI store
    cases.push_back({"PtypString in an ANSI store narrows",
                     Variant::kAnsi,
                     m,
                     {{"/__substg1.0_6A03001E", {'c', 'a', 'f', 0xE9, 0}}},
                     {{0x6A03001E, 5}},
                     {"/__substg1.0_6A03001F"},
                     {0x6A03001F}});
  }
  {
    Message m = WithSubject("Wide");
    m.extra.push_back(Prop::Unicode(0x6A04, "\xE4\xB8\x80x"));  // U+4E00 'x': not narrowable
    cases.push_back({"PtypString above U+00FF in an ANSI store stays UTF-16",
                     Variant::kAnsi,
                     m,
                     {{"/__substg1.0_6A04001F", {0x00, 0x4E, 'x', 0, 0, 0}}},
                     {{0x6A04001F, 6}},
                     {"/__substg1.0_6A04001E"},
                     {0x6A04001E}});
  }
  {
    Message m = WithSubject("Empty");
    m.extra.push_back(Prop::Unicode(0x3703, ""));  // stored with HNID 0
    m.extra.push_back(Prop::Binary(0x3702, {}));
    for (Prop& p : m.extra) p.keepEmpty = true;
    cases.push_back({"empty values (HNID 0) written as empty values",
                     Variant::kUnicode,
                     m,
                     {{"/__substg1.0_3703001F", {0, 0}}, {"/__substg1.0_37020102", {}}},
                     {{0x3703001F, 2}, {0x37020102, 0}},
                     {},
                     {}});
  }
  for (uint16_t client : {uint16_t{19}, uint16_t{11}}) {
    Message m = WithSubject("Rtf only");
    m.extra.push_back(Prop::Binary(0x1009, {1, 2, 3}));  // RTF, no body, no PidTagRtfInSync
    ValueCase c{client == 11 ? "RTF without body in an OST-like store: RtfInSync 1"
                             : "RTF without body in a PST: no RtfInSync",
                Variant::kUnicode,
                m,
                {{"/__substg1.0_10090102", {1, 2, 3}}},
                {{0x1000001F, 2}},
                {},
                {}};
    if (client == 11)
      c.entries.push_back({0x0E1F000B, 1});
    else
      c.absentTags.push_back(0x0E1F000B);
    c.wVerClient = client;
    cases.push_back(c);
  }
  {
    Message m = WithSubject("Terminated");
    m.extra.push_back(Prop::Unicode(0x6A08, std::string("ab") + '\0'));
    cases.push_back({"a text the store keeps terminated gets no second terminator",
                     Variant::kUnicode,
                     m,
                     {{"/__substg1.0_6A08001F", {'a', 0, 'b', 0, 0, 0}}},
                     {{0x6A08001F, 6}},
                     {},
                     {}});
  }
  for (Variant v : {Variant::kUnicode, Variant::kAnsi}) {
    // A converter's store: the recipient table's strings and a multi-valued
    // string kept with their terminating zero.
    const std::string z(1, '\0');
    Message m = WithSubject("Terminated cells");
    // An 8-bit column, in either store, ends with one zero byte.
    Recipient r{"Ann" + z, "ann@example.com" + z, "SMTP" + z, 1, {Prop::String8(0x3A00, "ann")}};
    // A name past a heap allocation's limit is kept in a subnode of the table.
    const std::string longName(4000, 'n');
    m.recipients = {r, Recipient{longName + z, "n@example.com", "SMTP", 1, {}}};
    Prop mv;
    mv.tag = 0x6A09101F;
    mv.texts = {"x" + z, "yz"};
    m.extra.push_back(mv);
    const bool wide = v == Variant::kUnicode;
    auto text = [wide](const std::string& s) {
      return wide ? Cat(Utf16(s), {0, 0}) : Cat(Bytes(s), {0});
    };
    const std::string t = wide ? "001F" : "001E";
    const std::string recip = "/__recip_version1.0_#00000000/__substg1.0_";
    cases.push_back({wide ? "Unicode recipient cells kept terminated get no second terminator"
                          : "ANSI recipient cells kept terminated get no second terminator",
                     v,
                     m,
                     {{recip + "3001" + t, text("Ann")},
                      {recip + "3002" + t, text("SMTP")},
                      {recip + "3003" + t, text("ann@example.com")},
                      {recip + "39FE" + t, text("ann@example.com")},
                      {recip + "3A20" + t, text("Ann")},
                      {recip + "3A00001E", Bytes(std::string("ann") + z)},
                      {"/__recip_version1.0_#00000001/__substg1.0_3001" + t, text(longName)},
                      {"/__substg1.0_6A09101" + t.substr(3) + "-00000000", text("x")},
                      {"/__substg1.0_6A09101" + t.substr(3) + "-00000001", text("yz")}},
                     {},
                     {},
                     {}});
  }
  {
    Message m = WithSubject("Guid");
    m.extra.push_back(Prop::Guid(0x6A05, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    m.extra.push_back(Prop::Int64(0x6A06, 0x1122334455667788));
    m.extra.push_back(Prop::Int16(0x6A07, 7));
    cases.push_back(
        {"GUID as a value stream, 8-byte and 2-byte values in the entry",
         Variant::kUnicode,
         m,
         {{"/__substg1.0_6A050048", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}},
         {{0x6A050048, 16}, {0x6A060014, 0x1122334455667788}, {0x6A070002, 7}},
         {},
         {}});
  }
  return cases;
}

TEST(MsgoutMessage, ValueStreamsAndEntries) {
  for (const ValueCase& c : ValueCases()) {
    SCOPED_TRACE(c.what);
    StoreDesc d = OneFolder(c.variant, {c.message});
    d.options.wVerClient = c.wVerClient;
    BuiltStore store(d);
    const RecordedFile* f = store.Written(0);
    for (const auto& [path, bytes] : c.streams) {
      const RecordedObject* o = f->Find(path);
      ASSERT_NE(o, nullptr) << path << "\n" << f->Tree();
      EXPECT_EQ(o->bytes, bytes) << path;
    }
    auto entries = EntriesOf(f->Find("/__properties_version1.0"), 32);
    for (const auto& [tag, value] : c.entries) {
      const Entry* e = FindEntry(entries, tag);
      ASSERT_NE(e, nullptr) << std::hex << tag;
      EXPECT_EQ(e->value, value) << std::hex << tag;
    }
    for (const std::string& path : c.absent) EXPECT_EQ(f->Find(path), nullptr) << path;
    for (uint32_t tag : c.absentTags)
      EXPECT_EQ(FindEntry(entries, tag), nullptr) << std::hex << tag;
  }
}

TEST(MsgoutMessage, AnsiTextsCarryTheCodePageTheHostNamed) {
  Message plain = WithSubject("\xC3\xA9t\xC3\xA9");  // "été", stored as 8-bit bytes E9 74 E9
  Message own = WithSubject("own");
  own.extra.push_back(Prop::Int32(0x3FFD, 1250));  // says its own code page
  for (uint32_t codepage : {0u, 1252u}) {
    SCOPED_TRACE(codepage);
    SessionOptions options;
    if (codepage != 0) options.requestedCharset = KESTUT_CHARSET_FOR_CODEPAGE(codepage);
    BuiltStore store(OneFolder(Variant::kAnsi, {plain, own}), nullptr, options);
    const RecordedFile* f = store.Written(0);
    EXPECT_EQ(f->Find("/__substg1.0_0037001E")->bytes, (std::vector<uint8_t>{0xE9, 't', 0xE9, 0}));
    auto entries = EntriesOf(f->Find("/__properties_version1.0"), 32);
    for (uint32_t tag : {0x3FFD0003u, 0x3FDE0003u}) {
      const Entry* e = FindEntry(entries, tag);
      if (codepage == 0) {
        EXPECT_EQ(e, nullptr) << std::hex << tag;
      } else {
        ASSERT_NE(e, nullptr) << std::hex << tag;
        EXPECT_EQ(e->value, codepage);
      }
    }
    auto ownEntries = EntriesOf(store.Written(1)->Find("/__properties_version1.0"), 32);
    EXPECT_EQ(FindEntry(ownEntries, 0x3FFD0003)->value, 1250u);
  }
}

// A message of an ANSI store that states no code page gets the one the
// store's properties gave (here its locale, ja-JP), once the listing or
// SettleCodepage found it; nothing before, and nothing when none did.
TEST(MsgoutMessage, AnsiTextsCarryTheCodePageTheStoreGave) {
  Message japanese = WithSubject("\xC2\x93\xC3\xBA");    // bytes 93 FA: 日 in code page 932
  japanese.extra.push_back(Prop::Int32(0x3FF1, 1041));   // PidTagMessageLocaleId
  japanese.extra.push_back(Prop::Int32(0x3FDE, 50220));  // PidTagInternetCodepage
  Message western = WithSubject("plain");
  for (bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed first" : "settled by SettleCodepage");
    BuiltStore store(OneFolder(Variant::kAnsi, {japanese, western}));
    auto codepageOf = [&](size_t i) {
      const auto entries = EntriesOf(store.Written(i)->Find("/__properties_version1.0"), 32);
      const Entry* e = FindEntry(entries, 0x3FFD0003);
      return e == nullptr ? 0u : static_cast<uint32_t>(e->value);
    };
    EXPECT_EQ(codepageOf(0), 0u);  // not looked for yet
    if (listed)
      store.List();
    else
      store.session().SettleCodepage();
    EXPECT_EQ(codepageOf(0), 932u);
    EXPECT_EQ(codepageOf(1), 932u);  // the store's, for every message
    auto entries = EntriesOf(store.Written(0)->Find("/__properties_version1.0"), 32);
    ASSERT_NE(FindEntry(entries, 0x3FDE0003), nullptr);
    EXPECT_EQ(FindEntry(entries, 0x3FDE0003)->value, 50220u);  // its own, kept
  }
  BuiltStore none(OneFolder(Variant::kAnsi, {western}));
  none.List();
  const auto noneEntries = EntriesOf(none.Written(0)->Find("/__properties_version1.0"), 32);
  EXPECT_EQ(FindEntry(noneEntries, 0x3FFD0003), nullptr);
}

// ---- recipients, attachments, embedded messages -------------------------

Attachment ByValue(const std::string& name, const std::string& text) {
  Attachment a;
  a.method = Attachment::kByValue;
  a.longFilename = name;
  a.data = Bytes(text);
  return a;
}

TEST(MsgoutParts, AttachmentsRecipientsAndNesting) {
  Message inner = WithSubject("Inner");
  inner.body = "deepest";
  Message middle = WithSubject("Middle");
  Attachment innerAtt;
  innerAtt.method = Attachment::kEmbedded;
  innerAtt.embedded = std::make_shared<Message>(inner);
  middle.attachments.push_back(innerAtt);

  Message m = WithSubject("Parts");
  m.attachments.push_back(ByValue("a.txt", "first"));
  Attachment none = ByValue("skipped.txt", "x");
  none.extra.push_back(Prop::Int32(0x3705, 0));  // attach method 0: not written
  m.attachments.push_back(none);
  Attachment embedded;
  embedded.method = Attachment::kEmbedded;
  embedded.embedded = std::make_shared<Message>(middle);
  m.attachments.push_back(embedded);
  m.recipients = {{"Ann", "ann@example.com"}, {"Bob", "bob@example.com"}, {"Cy", "cy@example.com"}};
  m.recipients[1].type = 2;

  BuiltStore store(OneFolder(Variant::kUnicode, {m}));
  const RecordedFile* f = store.Written(0);
  const RecordedObject* props = f->Find("/__properties_version1.0");
  ASSERT_NE(props, nullptr);
  // next recipient ID, next attachment ID, recipient count, attachment count
  EXPECT_EQ(Le32(&props->bytes[8]), 3u);
  EXPECT_EQ(Le32(&props->bytes[12]), 2u);
  EXPECT_EQ(Le32(&props->bytes[16]), 3u);
  EXPECT_EQ(Le32(&props->bytes[20]), 2u);
  EXPECT_EQ(FindEntry(EntriesOf(props, 32), 0x0E1B000B)->value, 1u);

  const RecordedObject* a0 = f->Find("/__attach_version1.0_#00000000");
  ASSERT_NE(a0, nullptr) << f->Tree();
  EXPECT_EQ(f->Find("/__attach_version1.0_#00000002"), nullptr);
  auto a0entries = EntriesOf(a0->Child("__properties_version1.0"), 8);
  ASSERT_FALSE(a0entries.empty());
  EXPECT_EQ(a0entries[0].tag, 0x0E210003u);
  EXPECT_EQ(a0entries[0].value, 0u);
  ASSERT_NE(a0->Child("__substg1.0_37010102"), nullptr);
  EXPECT_EQ(a0->Child("__substg1.0_37010102")->Text(), "first");

  // The attached message, nested: 24-byte headers, no mapping of its own.
  const std::string e1 = "/__attach_version1.0_#00000001/__substg1.0_3701000D";
  const RecordedObject* middleProps = f->Find(e1 + "/__properties_version1.0");
  ASSERT_NE(middleProps, nullptr) << f->Tree();
  EXPECT_EQ(Le32(&middleProps->bytes[20]), 1u);  // its own attachment count
  auto a1entries = EntriesOf(f->Find("/__attach_version1.0_#00000001/__properties_version1.0"), 8);
  const Entry* object = FindEntry(a1entries, 0x3701000D);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->value, 0xFFFFFFFFull | (1ull << 32));
  const std::string e2 = e1 + "/__attach_version1.0_#00000000/__substg1.0_3701000D";
  const RecordedObject* innerBody = f->Find(e2 + "/__substg1.0_1000001F");
  ASSERT_NE(innerBody, nullptr) << f->Tree();
  EXPECT_EQ(innerBody->bytes, Cat(Utf16("deepest"), {0, 0}));
  EXPECT_EQ(f->Find(e2 + "/__properties_version1.0")->bytes.size() % 16, 8u);  // 24-byte header
  EXPECT_EQ(f->Find(e1 + "/__nameid_version1.0"), nullptr);
  EXPECT_EQ(f->Find(e2 + "/__nameid_version1.0"), nullptr);

  // Recipients by row, each ending with PidTagRowid.
  for (uint32_t r = 0; r < 3; ++r) {
    char name[64];
    std::snprintf(name, sizeof name, "/__recip_version1.0_#%08X", r);
    const RecordedObject* rp = f->Find(std::string(name) + "/__properties_version1.0");
    ASSERT_NE(rp, nullptr) << name;
    auto entries = EntriesOf(rp, 8);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().tag, 0x30000003u);
    EXPECT_EQ(entries.back().value, r);
    EXPECT_EQ(FindEntry(entries, 0x0C150003)->value, r == 1 ? 2u : 1u);
    EXPECT_EQ(FindEntry(entries, 0x67F20003), nullptr);  // the table's bookkeeping
    ASSERT_NE(FindEntry(entries, 0x0E0F000B), nullptr);  // a 1-byte cell
    EXPECT_EQ(FindEntry(entries, 0x0E0F000B)->value, 1u);
    const RecordedObject* display = f->Find(std::string(name) + "/__substg1.0_3001001F");
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display->bytes, Cat(Utf16(r == 0 ? "Ann" : r == 1 ? "Bob" : "Cy"), {0, 0}));
  }
  EXPECT_EQ(f->Find("/__recip_version1.0_#00000003"), nullptr);
}

TEST(MsgoutParts, NestingDeeperThanTheBoundFails) {
  auto nest = [](int levels) {
    Message m = WithSubject("level 0");
    for (int i = 1; i <= levels; ++i) {
      Message outer = WithSubject("level " + std::to_string(i));
      Attachment a;
      a.method = Attachment::kEmbedded;
      a.embedded = std::make_shared<Message>(m);
      outer.attachments.push_back(a);
      m = outer;
    }
    return m;
  };
  BuiltStore store(OneFolder(Variant::kUnicode, {nest(32), nest(33)}));
  store.Written(0);  // 32 levels below the top: written
  int32_t status = -1;
  uint16_t word = 0;
  RecordedFile* f = store.Extract(store.info().messages[1], true, &status, &word);
  EXPECT_EQ(status, StatusExtractFailed);
  EXPECT_EQ(word, 2);
  EXPECT_EQ(f->Problems(), std::vector<std::string>{});  // still closed in order
}

// ---- named properties ------------------------------------------------------

const std::array<uint8_t, 16> kPsetidCommon = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const std::array<uint8_t, 16> kPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

TEST(MsgoutNamed, MappingEntriesBucketsAndOneNumberPerProperty) {
  NamedProp common;
  common.guid = kPsetidCommon;
  common.lid = 0x8501;  // PidLidReminderDelta
  common.value = Prop::Int32(0, 15);
  NamedProp keywords;
  keywords.guid = kPsPublicStrings;
  keywords.byName = true;
  keywords.name = "Keywords";
  keywords.value = Prop::MvString(0, {"red"});

  Message m = WithSubject("Named");
  Attachment a = ByValue("n.txt", "n");
  a.extra.push_back(Prop::Int32(0x3705, 1));
  m.attachments.push_back(a);
  m.named = {common, keywords};
  for (bool knownOnly : {false, true}) {  // both ways agree on these names
    SCOPED_TRACE(knownOnly ? "known names only" : "the store's whole map");
    SessionOptions options;
    options.knownNamedOnly = knownOnly;
    BuiltStore store(OneFolder(Variant::kUnicode, {m, WithSubject("Plain")}), nullptr, options);
    for (int round = 0; round < 2; ++round) {  // the numbering starts anew each time
      SCOPED_TRACE(round);
      const RecordedFile* f = store.Written(0);
      auto entries = EntriesOf(f->Find("/__properties_version1.0"), 32);
      const Entry* reminder = FindEntry(entries, 0x80000003);
      ASSERT_NE(reminder, nullptr) << f->Tree();
      EXPECT_EQ(reminder->value, 15u);
      ASSERT_NE(FindEntry(entries, 0x8001101F), nullptr);
      const RecordedObject* entryStream = f->Find("/__nameid_version1.0/__substg1.0_00030102");
      ASSERT_NE(entryStream, nullptr);
      EXPECT_EQ(entryStream->bytes,
                (std::vector<uint8_t>{0x01, 0x85, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0}));
      EXPECT_EQ(f->Find("/__nameid_version1.0/__substg1.0_00020102")->bytes,
                std::vector<uint8_t>(kPsetidCommon.begin(), kPsetidCommon.end()));
      EXPECT_EQ(f->Find("/__nameid_version1.0/__substg1.0_00040102")->bytes,
                Cat({16, 0, 0, 0}, Utf16("Keywords")));
      ASSERT_NE(f->Find("/__nameid_version1.0/__substg1.0_10110102"), nullptr) << f->Tree();
      EXPECT_EQ(f->Find("/__nameid_version1.0/__substg1.0_10110102")->bytes,
                (std::vector<uint8_t>{0x01, 0x85, 0, 0, 6, 0, 0, 0}));
      EXPECT_EQ(f->Find("/__nameid_version1.0/__substg1.0_10150102")->bytes,
                (std::vector<uint8_t>{0x3B, 0x4D, 0xDA, 0x2E, 5, 0, 1, 0}));
    }
    // A message without named properties: the empty mapping.
    const RecordedFile* plain = store.Written(1);
    const RecordedObject* nameid = plain->Find("/__nameid_version1.0");
    ASSERT_NE(nameid, nullptr);
    EXPECT_EQ(nameid->children.size(), 3u) << plain->Tree();
    EXPECT_TRUE(plain->Find("/__nameid_version1.0/__substg1.0_00020102")->bytes.empty());
    EXPECT_TRUE(plain->Find("/__nameid_version1.0/__substg1.0_00030102")->bytes.empty());
  }
}

TEST(MsgoutNamed, TheWholeMapCarriesEveryNameWithItsSet) {
  const std::array<uint8_t, 16> custom = {0xC2, 0xFC, 0x59, 0x82, 0x01, 0x02, 0x03, 0x04,
                                          0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
  NamedProp byName, unknownLid, moved;
  byName.guid = custom;
  byName.byName = true;
  byName.name = "ITEM_ID";  // 14 bytes of UTF-16: padded to 16 in the string stream
  byName.value = Prop::Int32(0, 42);
  unknownLid.guid = kPsetidCommon;
  unknownLid.lid = 0x8580;  // not in the well-known table
  unknownLid.value = Prop::Unicode(0, "x");
  moved.guid = custom;
  moved.lid = 0x8501;  // a well-known LID in another set: the table's set is wrong for it
  moved.value = Prop::Int32(0, 7);
  Message m = WithSubject("Whole");
  m.named = {byName, unknownLid, moved};
  BuiltStore store(OneFolder(Variant::kUnicode, {m}));
  const RecordedFile* f = store.Written(0);
  auto entries = EntriesOf(f->Find("/__properties_version1.0"), 32);
  ASSERT_NE(FindEntry(entries, 0x80000003), nullptr) << f->Tree();
  EXPECT_EQ(FindEntry(entries, 0x80000003)->value, 42u);
  EXPECT_NE(FindEntry(entries, 0x8001001F), nullptr);
  EXPECT_EQ(FindEntry(entries, 0x80020003)->value, 7u);
  const std::string nameid = "/__nameid_version1.0/";
  EXPECT_EQ(f->Find(nameid + "__substg1.0_00020102")->bytes,
            Cat(std::vector<uint8_t>(custom.begin(), custom.end()),
                std::vector<uint8_t>(kPsetidCommon.begin(), kPsetidCommon.end())));
  EXPECT_EQ(f->Find(nameid + "__substg1.0_00040102")->bytes,
            Cat(Cat({14, 0, 0, 0}, Utf16("ITEM_ID")), {0, 0}));
  // name offset 0, GUID index 3 string; LID 0x8580 GUID index 4; 0x8501 GUID index 3
  EXPECT_EQ(f->Find(nameid + "__substg1.0_00030102")->bytes,
            (std::vector<uint8_t>{0, 0, 0, 0, 7,    0,    0, 0, 0x80, 0x85, 0, 0,
                                  8, 0, 1, 0, 0x01, 0x85, 0, 0, 6,    0,    2, 0}));
  // Each entry in its bucket: (CRC-32 of the name or the LID) XOR the kind word, mod 31.
  const std::vector<uint8_t> name = Utf16("ITEM_ID");
  uint32_t crc = 0;
  for (uint8_t b : name) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  char bucket[64];
  std::snprintf(bucket, sizeof bucket, "__substg1.0_%04X0102", 0x1000 + (crc ^ 7) % 31);
  ASSERT_NE(f->Find(nameid + bucket), nullptr) << f->Tree();
  EXPECT_EQ(Le32(f->Find(nameid + bucket)->bytes.data()), crc);

  SessionOptions known;
  known.knownNamedOnly = true;
  BuiltStore old(OneFolder(Variant::kUnicode, {m}), nullptr, known);
  const RecordedFile* g = old.Written(0);
  auto oldEntries = EntriesOf(g->Find("/__properties_version1.0"), 32);
  EXPECT_EQ(FindEntry(oldEntries, 0x80000003)->value, 7u);  // only 0x8501 is carried
  EXPECT_EQ(g->Find(nameid + "__substg1.0_00030102")->bytes.size(), 8u);
}

// ---- progress ---------------------------------------------------------------

struct ProgressLog {
  std::vector<uint32_t> percents;
  size_t stopAt = SIZE_MAX;  // answer 1 at this call (0-based)
  static int32_t Report(void* argument, uint32_t percent) {
    auto* log = static_cast<ProgressLog*>(argument);
    log->percents.push_back(percent);
    return log->percents.size() - 1 == log->stopAt ? 1 : 0;
  }
};

TEST(MsgoutProgress, PhasesAndStops) {
  Message many = WithSubject("Ten");
  for (int i = 0; i < 10; ++i) many.attachments.push_back(ByValue("f" + std::to_string(i), "x"));
  Message nine = WithSubject("Nine");
  for (int i = 0; i < 9; ++i) nine.attachments.push_back(ByValue("f" + std::to_string(i), "x"));
  BuiltStore store(OneFolder(Variant::kUnicode, {many, nine}));
  int32_t status = -1;

  ProgressLog ten;
  RecordedFile* f = store.Extract(store.info().messages[0], true, &status, nullptr, {},
                                  &ProgressLog::Report, &ten);
  EXPECT_EQ(status, StatusOk);
  ASSERT_GT(ten.percents.size(), 10u);
  EXPECT_EQ(std::vector<uint32_t>(ten.percents.begin(), ten.percents.begin() + 10),
            (std::vector<uint32_t>{3, 6, 9, 13, 16, 19, 23, 26, 29, 33}));
  EXPECT_EQ(ten.percents.back(), 66u);  // the properties run from 33 to 66
  for (size_t i = 1; i < ten.percents.size(); ++i) EXPECT_GE(ten.percents[i], ten.percents[i - 1]);

  ProgressLog small;
  store.Extract(store.info().messages[1], true, &status, nullptr, {}, &ProgressLog::Report, &small);
  ASSERT_FALSE(small.percents.empty());
  EXPECT_EQ(small.percents.back(), 100u);  // no attachment phase: properties 0 to 100

  // A stop during the attachments: what was written so far, no property stream.
  ProgressLog early;
  early.stopAt = 3;
  f = store.Extract(store.info().messages[0], true, &status, nullptr, {}, &ProgressLog::Report,
                    &early);
  EXPECT_EQ(status, StatusCancelled);
  EXPECT_EQ(early.percents.size(), 4u);
  EXPECT_NE(f->Find("/__attach_version1.0_#00000003"), nullptr);
  EXPECT_EQ(f->Find("/__attach_version1.0_#00000004"), nullptr);
  EXPECT_EQ(f->Find("/__properties_version1.0"), nullptr);
  EXPECT_EQ(f->Problems(), std::vector<std::string>{});

  // A stop during the properties: the message is still written whole.
  ProgressLog late;
  late.stopAt = 12;
  f = store.Extract(store.info().messages[0], true, &status, nullptr, {}, &ProgressLog::Report,
                    &late);
  EXPECT_EQ(status, StatusCancelled);
  EXPECT_EQ(late.percents.size(), ten.percents.size());
  EXPECT_NE(f->Find("/__nameid_version1.0"), nullptr);
  ASSERT_NE(f->Find("/__properties_version1.0"), nullptr);
  EXPECT_EQ(f->Find("/__properties_version1.0")->bytes.size(),
            store.Written(0)->Find("/__properties_version1.0")->bytes.size());
}

// ---- requests and failures ---------------------------------------------------

TEST(MsgoutRequest, ItemNumbersKeysAndTheListingPosition) {
  std::vector<Message> messages;
  for (int i = 0; i < 7; ++i) messages.push_back(WithSubject("m" + std::to_string(i)));
  BuiltStore store(OneFolder(Variant::kAnsi, messages));
  int32_t status = -1;
  uint16_t word = 0;
  store.Extract(0, false, &status, &word);  // nothing listed yet
  EXPECT_EQ(status, StatusItemNotFound);
  EXPECT_EQ(word, 2);
  store.Extract(0x7FFFFFE4, true, &status, &word);  // a key not in the store
  EXPECT_EQ(status, StatusItemNotFound);
  EXPECT_EQ(word, 2);

  // Three items listed, one extracted, then the rest of the listing: the
  // same items as a listing without the extraction.
  HostSession& s = store.session();
  s.DeclareSection();
  s.sink().pauseEvery = 3;
  s.api().streamRead(s.stream(), s.instance());
  ASSERT_EQ(s.sink().items.size(), 3u);
  const RecordedFile* f = store.Extract(1, false, &status, &word);
  EXPECT_EQ(status, StatusOk);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(f->Find("/__substg1.0_0037001E")->Text(), std::string("m1") + '\0');
  store.Extract(3, false, &status, &word);  // not listed yet
  EXPECT_EQ(status, StatusItemNotFound);
  while (s.sink().endMarks == 0 && s.sink().items.size() < 20)
    s.api().streamRead(s.stream(), s.instance());
  std::vector<std::u16string> names;
  for (const ListedItem& item : s.sink().items) names.push_back(item.nameParts.back());
  store.Extract(6, false, &status, &word);
  EXPECT_EQ(status, StatusOk);
  store.Extract(7, false, &status, &word);  // above the highest number
  EXPECT_EQ(status, StatusItemNotFound);

  BuiltStore again(OneFolder(Variant::kAnsi, messages));
  again.List();
  std::vector<std::u16string> expected;
  for (const ListedItem& item : again.session().sink().items)
    expected.push_back(item.nameParts.back());
  EXPECT_EQ(names, expected);
}

TEST(MsgoutRequest, FailuresAreReportedAsFailures) {
  BuiltStore store(OneFolder(Variant::kUnicode, {WithSubject("x")}));
  const uint32_t key = store.info().messages[0];
  struct Case {
    const char* what;
    RecordingFaults faults;
  } cases[] = {
      {"the root storage cannot be made", {"", 1, 0}},
      {"the property stream cannot be made", {"__properties_version1.0", 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t status = -1;
    uint16_t word = 0;
    RecordedFile* f = store.Extract(key, true, &status, &word, c.faults);
    EXPECT_EQ(status, StatusExtractFailed);
    EXPECT_EQ(word, 2);
    EXPECT_EQ(f->Problems(), std::vector<std::string>{});
  }
}

// ---- objects, named columns and damaged values --------------------------------

TEST(MsgoutParts, OleAttachmentIsCopiedWithItsClassId) {
  Message m = WithSubject("Ole");
  Attachment ole;
  ole.method = Attachment::kOle;  // a small compound file made by the builder
  m.attachments.push_back(ole);
  BuiltStore store(OneFolder(Variant::kUnicode, {m}));
  const RecordedFile* f = store.Written(0);
  const RecordedObject* object = f->Find("/__attach_version1.0_#00000000/__substg1.0_3701000D");
  ASSERT_NE(object, nullptr) << f->Tree();
  EXPECT_TRUE(object->storage);
  EXPECT_FALSE(object->children.empty()) << f->Tree();
  EXPECT_TRUE(object->classId.has_value());
  EXPECT_EQ(object->Child("__properties_version1.0"), nullptr);  // not a message
  auto entries = EntriesOf(f->Find("/__attach_version1.0_#00000000/__properties_version1.0"), 8);
  ASSERT_NE(FindEntry(entries, 0x3701000D), nullptr);
  EXPECT_EQ(FindEntry(entries, 0x3701000D)->value, 0xFFFFFFFFull | (4ull << 32));
}

TEST(MsgoutNamed, RecipientColumnsAndEveryKnownPropertyAreNumbered) {
  // The store numbers 0x8503 (which it always holds) as 0x8000 and 0x8501
  // as 0x8001.  The recipient column 0x8001 (0x8501) is met first, so the
  // file numbers 0x8501 as 0x8000 and 0x8503 as 0x8001: written with the
  // store's id, the column would read as 0x8503 in the file.
  NamedProp first, second;
  first.guid = second.guid = kPsetidCommon;
  first.lid = 0x8501;
  first.value = Prop::Int32(0, 1);
  second.lid = 0x8503;
  second.value = Prop::Bool(0, true);
  Message m = WithSubject("Columns");
  m.named = {first, second};
  m.recipients = {{"Ann", "ann@example.com"}, {"Bob", "bob@example.com"}};
  Prop column;
  column.tag = 0x80010003;
  column.num = 5;
  m.recipients[0].extra.push_back(column);

  // Every LID that the well-known table holds, and "Keywords": 154 numbers,
  // one more than the mapping's first array holds.
  Message all = WithSubject("All");
  for (const WellKnownLid& row : WellKnownLidTable) {
    NamedProp np;
    np.guid = kPsetidCommon;
    np.lid = row.lid;
    np.value = Prop::Int32(0, static_cast<int32_t>(row.lid));
    all.named.push_back(np);
  }
  NamedProp keywords;
  keywords.guid = kPsPublicStrings;
  keywords.byName = true;
  keywords.name = "Keywords";
  keywords.value = Prop::MvString(0, {"k"});
  all.named.push_back(keywords);
  BuiltStore store(OneFolder(Variant::kUnicode, {m, all}));
  const RecordedFile* f = store.Written(0);
  auto rentries = EntriesOf(f->Find("/__recip_version1.0_#00000000/__properties_version1.0"), 8);
  ASSERT_NE(FindEntry(rentries, 0x80000003), nullptr);
  EXPECT_EQ(FindEntry(rentries, 0x80000003)->value, 5u);
  EXPECT_EQ(FindEntry(rentries, 0x80010003), nullptr);
  // Bob's row has no cell for the column (its existence bit is clear).
  auto bob = EntriesOf(f->Find("/__recip_version1.0_#00000001/__properties_version1.0"), 8);
  EXPECT_EQ(FindEntry(bob, 0x80000003), nullptr);
  EXPECT_NE(FindEntry(bob, 0x0C150003), nullptr);
  const auto& mapping = f->Find("/__nameid_version1.0/__substg1.0_00030102")->bytes;
  ASSERT_EQ(mapping.size(), 16u);
  EXPECT_EQ(Le32(&mapping[0]), 0x8501u);
  EXPECT_EQ(Le32(&mapping[8]), 0x8503u);
  auto entries = EntriesOf(f->Find("/__properties_version1.0"), 32);
  ASSERT_NE(FindEntry(entries, 0x80000003), nullptr);
  EXPECT_EQ(FindEntry(entries, 0x80000003)->value, 1u);
  EXPECT_NE(FindEntry(entries, 0x8001000B), nullptr);

  const RecordedFile* g = store.Written(1);
  EXPECT_EQ(g->Find("/__nameid_version1.0/__substg1.0_00030102")->bytes.size(),
            8u * (kWellKnownLidCount + 1));
  auto gentries = EntriesOf(g->Find("/__properties_version1.0"), 32);
  EXPECT_NE(FindEntry(gentries, ((0x8000u + kWellKnownLidCount) << 16) | 0x101F), nullptr);
}

TEST(MsgoutDamage, MultiValuedLayoutsOutsideTheDataAreRefused) {
  // The value 02 00 00 00 | 0C 00 00 00 | 0D 00 00 00 | A1 | B2 B3 in the heap
  // of an unencoded store, patched per case.
  const std::vector<uint8_t> sound = {2, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 0xA1, 0xB2, 0xB3};
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    bool carried;
  } cases[] = {
      {"sound", 0, 2, true},
      {"a count of 0", 0, 0, false},
      {"a count whose offsets pass the data", 0, 9, false},
      {"an offset inside the offset table", 4, 4, false},
      {"decreasing offsets", 8, 11, false},
      {"an offset past the data", 8, 0x40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = WithSubject("MV");
    m.extra.push_back(Prop::MvBinary(0x6A10, {{0xA1}, {0xB2, 0xB3}}));
    StoreDesc d = OneFolder(Variant::kUnicode, {m});
    d.options.encoding = pstbuild::Encoding::kNone;
    BuiltStore store(d, [&](std::vector<uint8_t>* bytes, const pstbuild::BuildInfo&) {
      auto it = std::search(bytes->begin(), bytes->end(), sound.begin(), sound.end());
      ASSERT_NE(it, bytes->end());
      it[c.at] = c.value;
    });
    const RecordedFile* f = store.Written(0);
    auto entries = EntriesOf(f->Find("/__properties_version1.0"), 32);
    EXPECT_EQ(FindEntry(entries, 0x6A101102) != nullptr, c.carried);
    EXPECT_EQ(f->Find("/__substg1.0_6A101102") != nullptr, c.carried);
    if (c.carried) {
      EXPECT_EQ(f->Find("/__substg1.0_6A101102-00000001")->bytes,
                (std::vector<uint8_t>{0xB2, 0xB3}));
    }
  }
}

// Unicode SLBLOCK ([MS-PST] 2.2.2.8.3.3.1): btype 02, cLevel 00, cEnt u16, 4
// bytes padding, then 24-byte entries nid u64, bidData u64, bidSub u64.
struct SubnodeSlot {
  size_t at;  // offset of the entry in the file
  uint64_t nid, bidData, bidSub;
};
std::vector<SubnodeSlot> SubnodeEntriesAt(const std::vector<uint8_t>& b, uint64_t offset) {
  std::vector<SubnodeSlot> out;
  if (offset + 8 > b.size() || b[offset] != 2 || b[offset + 1] != 0) return out;
  const uint32_t n = b[offset + 2] | b[offset + 3] << 8;
  auto u64 = [&](size_t at) { return Le32(&b[at]) | uint64_t{Le32(&b[at + 4])} << 32; };
  for (uint32_t i = 0; i < n; ++i) {
    size_t at = offset + 8 + 24 * i;
    out.push_back({at, u64(at), u64(at + 8), u64(at + 16)});
  }
  return out;
}

TEST(MsgoutDamage, AnEmbeddedMessageNamingItsOwnParentEnds) {
  Message inner = WithSubject("Inner");
  Message m = WithSubject("Outer");
  Attachment a;
  a.method = Attachment::kEmbedded;
  a.embedded = std::make_shared<Message>(inner);
  m.attachments.push_back(a);
  StoreDesc d = OneFolder(Variant::kUnicode, {m});
  d.options.encoding = pstbuild::Encoding::kNone;
  bool patched = false;
  BuiltStore store(d, [&](std::vector<uint8_t>* bytes, const pstbuild::BuildInfo& info) {
    // The attachment's subnode holding the embedded message is pointed at
    // the top-level message's own data and subnode tree.
    const pstbuild::NodeInfo* top = info.FindNode(info.messages[0]);
    ASSERT_NE(top, nullptr);
    for (const SubnodeSlot& s : SubnodeEntriesAt(*bytes, info.FindBlock(top->bidSub)->offset)) {
      if ((s.nid & 0x1F) != 0x05 || s.bidSub == 0) continue;
      for (const SubnodeSlot& e : SubnodeEntriesAt(*bytes, info.FindBlock(s.bidSub)->offset)) {
        if (e.bidSub == 0) continue;
        for (int i = 0; i < 8; ++i) {
          (*bytes)[e.at + 8 + i] = static_cast<uint8_t>(top->bidData >> (8 * i));
          (*bytes)[e.at + 16 + i] = static_cast<uint8_t>(top->bidSub >> (8 * i));
        }
        patched = true;
      }
    }
  });
  ASSERT_TRUE(patched);
  int32_t status = -1;
  RecordedFile* f = store.Extract(store.info().messages[0], true, &status);
  EXPECT_EQ(status, StatusExtractFailed);
  EXPECT_EQ(f->Problems(), std::vector<std::string>{});
}
}  // namespace
