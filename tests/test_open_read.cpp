// Open, read loop and close through the loaded library: the open record, the
// failure statuses, the store password dialogue, listing every sample store
// and listing in chunks with the position saved and restored between reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "streams/host_streams.h"
#include "kestut.h"
#include "session/sink.h"
#include "streams/store_header.h"
#include "test_support.h"

namespace {

// ---- a host that answers the password request and the global option -------
struct Answer {
  uint16_t result;  // 0 = the text is given
  std::u16string text;
};

struct TestHost {
  std::vector<Answer> answers;  // used in order; when exhausted, refused (1)
  size_t requests = 0;
  bool skipOption = false;
  bool pathFails = false;
  std::vector<PasswordRequest> seen;
  std::vector<std::u16string> seenPaths;
  std::vector<uint64_t> seenContexts;
  std::vector<uint32_t> seenSizes;
};
TestHost* gHost = nullptr;

int32_t ProvidePath(void*, HostStream* stream, uint16_t** path) {
  if (gHost->pathFails) return -1;
  std::string p = HostStreamPath(stream);
  if (p.empty()) p = "memory";
  auto* text = static_cast<uint16_t*>(std::malloc((p.size() + 1) * 2));
  for (size_t i = 0; i < p.size(); ++i) text[i] = static_cast<uint8_t>(p[i]);
  text[p.size()] = 0;
  *path = text;
  return 0;
}

uint16_t ProvideAccess(void*, uint32_t, const PasswordRequest* request, uint16_t* answer,
                       uint32_t size, uint64_t context) {
  gHost->seen.push_back(*request);
  std::u16string path;
  for (const uint16_t* p = request->path; p != nullptr && *p != 0; ++p) path.push_back(*p);
  gHost->seenPaths.push_back(path);
  gHost->seenContexts.push_back(context);
  gHost->seenSizes.push_back(size);
  if (gHost->requests >= gHost->answers.size()) {
    ++gHost->requests;
    return 1;
  }
  const Answer& a = gHost->answers[gHost->requests++];
  if (a.result != 0) return a.result;
  std::memset(answer, 0, size);
  for (size_t i = 0; i < a.text.size() && i + 1 < size / 2; ++i) answer[i] = a.text[i];
  return 0;
}

int32_t ProvideOption(void*, uint32_t option, void* value, uint32_t* size) {
  if (option != UT_OPTION_SKIP_PASSWORD || !gHost->skipOption || *size < 4) return -1;
  const uint32_t one = 1;
  std::memcpy(value, &one, 4);
  return 0;
}

// Installs the provider for the test's lifetime.
struct HostScope {
  TestHost host;
  KestutProvider provider{};
  HostScope() {
    gHost = &host;
    provider.streamPath = &ProvidePath;
    provider.fileAccess = &ProvideAccess;
    provider.globalOption = &ProvideOption;
    KestutSetProvider(&provider);
  }
  ~HostScope() {
    KestutSetProvider(nullptr);
    gHost = nullptr;
  }
};

std::u16string U16(const char* s) {
  std::u16string out;
  for (; *s != 0; ++s) out.push_back(static_cast<unsigned char>(*s));
  return out;
}

// The passwords of the sample stores that have a known one.
const std::map<std::string, std::string> kPasswords = {
    {"ansi-294-messages-password.pst", "pass12345"},
    {"unicode-cyclic-password.pst", "quickquick"},
    {"unicode-noencoding-password.pst", "quickquick"},
    {"unicode-empty-password.pst", "test"},
    {"ansi-empty-password.pst", "test"},
};

uint16_t FormatOf(const std::string& path) {
  StoreRecognition r;
  std::string error;
  if (!RecognizeStore(path, &r, &error) || r.format == 0) return PST_FORMAT_ANSI;
  return r.format;
}

// One instance of the filter with a recording sink.
struct Session {
  FilterHandle h = Filter().allocProc();
  RecordingSink sink;
  HostStream* stream = nullptr;
  HostOpenRecord record{};
  int32_t status = -1;
  bool open = false;

  Session() {
    uint64_t where = 0;
    Filter().localUp(0, &where, h);
    sink.Attach(Filter(), h);
  }
  ~Session() {
    if (open) Filter().streamClose(stream, h);
    Filter().freeProc(h);
    if (stream != nullptr) CloseHostStream(stream);
  }
  int32_t Open(HostStream* s, uint16_t format, uint32_t charset = 0, uint64_t context = 0x5EED) {
    stream = s;
    record = HostOpenRecord{};
    record.requestedCharset = charset;
    record.hostContext = context;
    status = Filter().streamOpen(stream, format, 0, &record, h);
    open = status == StatusOk;
    return status;
  }
  int32_t OpenFile(const std::string& path, uint32_t charset = 0) {
    std::string error;
    HostStream* s = OpenFileStream(path.c_str(), &error);
    EXPECT_NE(s, nullptr) << error;
    return Open(s, FormatOf(path), charset);
  }
  // VwStreamSection, then reads until the end mark (bounded).
  void ListAll(int maxReads = 100000) {
    Filter().streamSection(stream, h);
    for (int i = 0; i < maxReads && sink.endMarks == 0 && sink.abortCalls == 0; ++i)
      Filter().streamRead(stream, h);
  }
};

uint16_t PositionSize() {
  uint16_t n = 0;
  Filter().getInfo(&n, 1);
  return n;
}

bool SameValue(const FieldValue& a, const FieldValue& b) {
  return a.kind == b.kind && a.text == b.text && a.number == b.number &&
         std::memcmp(&a.time, &b.time, sizeof a.time) == 0 &&
         std::memcmp(&a.key, &b.key, sizeof a.key) == 0 && a.labelled == b.labelled &&
         a.label == b.label && a.run == b.run;
}

void ExpectSameItems(const std::vector<ListedItem>& a, const std::vector<ListedItem>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].nameParts, b[i].nameParts);
    for (int f = 0; f < kFieldCount; ++f)
      EXPECT_TRUE(SameValue(a[i].fields[f], b[i].fields[f])) << "field " << f + 1;
  }
}

// ---- the open record and the open's failures -------------------------------

TEST(Open, RecordCharsetAndFormatName) {
  REQUIRE_SAMPLES();
  struct Case {
    const char* sample;
    uint16_t format;
    uint32_t requested, expected;
  } cases[] = {
      {"ansi-appointment.pst", PST_FORMAT_ANSI, 0, PST_CHARSET_UNICODE},
      {"ansi-appointment.pst", PST_FORMAT_ANSI, 0x000B000B, PST_CHARSET_UNICODE},
      {"ansi-appointment.pst", PST_FORMAT_ANSI, 0x000B000C, PST_CHARSET_UNICODE},
      {"ansi-appointment.pst", PST_FORMAT_ANSI, 0x000B000D, 0x000B000D},
      {"ansi-appointment.pst", PST_FORMAT_ANSI, 1, 1},
      {"ansi-appointment.pst", PST_FORMAT_ANSI, 0x04E40000, 0x04E40000},
      {"unicode-empty.pst", PST_FORMAT_UNICODE, 0x04E40000, PST_CHARSET_UNICODE},
      {"unicode-empty.pst", PST_FORMAT_UNICODE, 0, PST_CHARSET_UNICODE},
      {"ost4k-outlook-com.ost", PST_FORMAT_UNICODE4K, 0x03A40000, PST_CHARSET_UNICODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sample) + " " + std::to_string(c.requested));
    Session s;
    std::string error;
    HostStream* stream = OpenFileStream(SamplePath(c.sample).c_str(), &error);
    ASSERT_NE(stream, nullptr);
    std::memset(s.record.formatName, 'x', sizeof s.record.formatName);
    ASSERT_EQ(s.Open(stream, c.format, c.requested, 0xC0FFEE), StatusOk);
    EXPECT_EQ(s.record.streamKind, 5u);
    EXPECT_EQ(s.record.outputCharset, c.expected);
    EXPECT_STREQ(s.record.formatName, "Microsoft PST/OST 97-XP");
  }
}

TEST(Open, NotSeekableStream) {
  HostScope scope;
  Session s;
  // The stream data area is cleared by the open, whatever it held.
  std::vector<uint8_t> junk(PositionSize(), 0xAB), back(PositionSize(), 0xCD);
  Filter().setData(junk.data(), s.h);
  EXPECT_EQ(s.Open(OpenUnseekableStream(), PST_FORMAT_UNICODE, 0, 0x1234), StatusNotSeekable);
  Filter().getData(back.data(), s.h);
  EXPECT_EQ(back, std::vector<uint8_t>(PositionSize(), 0));
  EXPECT_EQ(scope.host.requests, 0u);
  // Closing a failed open, twice, is harmless.
  Filter().streamClose(s.stream, s.h);
  Filter().streamClose(s.stream, s.h);
}

std::vector<uint8_t> ReadSample(const std::string& name) {
  std::ifstream in(SamplePath(name), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Damaged B-tree roots: the open fails with 9 and holds nothing.
TEST(Open, UnreadableRootPagesGiveStatus9) {
  REQUIRE_SAMPLES();
  struct Case {
    const char* what;
    const char* sample;
    uint16_t format;
    size_t rootIbAt;    // header offset of the root's IB
    int damage;         // 0: IB past the end; 1: cEnt 0; 2: cEntMax x cbEnt beyond the entry area
    size_t metaOffset;  // entry area size
  } cases[] = {
      {"Unicode NBT root past the end", "unicode-empty.pst", PST_FORMAT_UNICODE, 224, 0, 488},
      {"Unicode BBT root past the end", "unicode-empty.pst", PST_FORMAT_UNICODE, 240, 0, 488},
      {"Unicode NBT root without entries", "unicode-empty.pst", PST_FORMAT_UNICODE, 224, 1, 488},
      {"Unicode BBT root too wide", "unicode-empty.pst", PST_FORMAT_UNICODE, 240, 2, 488},
      {"ANSI NBT root past the end", "ansi-appointment.pst", PST_FORMAT_ANSI, 188, 0, 496},
      {"ANSI BBT root without entries", "ansi-appointment.pst", PST_FORMAT_ANSI, 196, 1, 496},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = ReadSample(c.sample);
    ASSERT_GT(bytes.size(), 1024u);
    uint32_t ib = 0;
    std::memcpy(&ib, &bytes[c.rootIbAt], 4);
    if (c.damage == 0) {
      Put32(bytes, c.rootIbAt, 0x7FFFFF00);
    } else {
      ASSERT_LT(ib + c.metaOffset + 4, bytes.size());
      if (c.damage == 1) bytes[ib + c.metaOffset] = 0;
      if (c.damage == 2) bytes[ib + c.metaOffset + 1] = 0xFF;
    }
    Session s;
    EXPECT_EQ(s.Open(OpenBufferStream(bytes.data(), bytes.size()), c.format),
              StatusStoreUnreadable);
  }
}

// ---- the password dialogue ------------------------------------------------

TEST(Password, AskedUntilRightCancelledOrRefused) {
  REQUIRE_SAMPLES();
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    bool skipOption, pathFails;
    int32_t status;
    size_t requests;
  } cases[] = {
      {"wrong, wrong, right",
       {{0, u"wrong"}, {0, u"Test"}, {0, u"test"}},
       false,
       false,
       StatusOk,
       3},
      {"empty, then right", {{0, u""}, {0, u"test"}}, false, false, StatusOk, 2},
      {"cancelled", {{20, u""}}, false, false, StatusPasswordCancelled, 1},
      {"refused", {{7, u""}}, false, false, StatusPasswordRefused, 1},
      {"wrong, then refused", {{0, u"nope"}}, false, false, StatusPasswordRefused, 2},
      {"option 273253 waives the test", {}, true, false, StatusOk, 0},
      {"no path for the request", {{0, u"test"}}, false, true, StatusNoStreamPath, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostScope scope;
    scope.host.answers = c.answers;
    scope.host.skipOption = c.skipOption;
    scope.host.pathFails = c.pathFails;
    Session s;
    const std::string path = SamplePath("unicode-empty-password.pst");
    std::string error;
    EXPECT_EQ(s.Open(OpenFileStream(path.c_str(), &error), PST_FORMAT_UNICODE, 0, 0xFACE),
              c.status);
    EXPECT_EQ(scope.host.requests, c.requests);
    uint8_t fileId[8] = {};
    ASSERT_EQ(s.stream->getInfo(s.stream, HOST_INFO_FILE_ID, fileId), 0);
    for (size_t i = 0; i < scope.host.seen.size(); ++i) {
      const PasswordRequest& r = scope.host.seen[i];
      EXPECT_EQ(r.size, 48u);
      EXPECT_EQ(std::memcmp(r.fileId, fileId, 8), 0);
      EXPECT_EQ(r.zero, 0u);
      EXPECT_EQ(std::vector<uint8_t>(r.reserved, r.reserved + 24), std::vector<uint8_t>(24, 0));
      EXPECT_EQ(scope.host.seenPaths[i], U16(path.c_str()));
      EXPECT_EQ(scope.host.seenContexts[i], 0xFACEu);
      EXPECT_EQ(scope.host.seenSizes[i], 512u);
    }
    if (c.status == StatusOk) {
      s.ListAll();
      EXPECT_EQ(s.sink.endMarks, 1);
    }
  }
}

TEST(Password, SampleStoresOpenWithTheirPasswords) {
  REQUIRE_SAMPLES();
  for (const auto& [name, password] : kPasswords) {
    SCOPED_TRACE(name);
    HostScope scope;
    scope.host.answers = {{0, u"not it"}, {0, U16(password.c_str())}};
    Session s;
    EXPECT_EQ(s.OpenFile(SamplePath(name)), StatusOk);
    EXPECT_EQ(scope.host.requests, 2u);
  }
  // Unknown passwords: refused after a wrong answer, or waived by the option.
  for (const char* name :
       {"ansi-73-messages-password-unknown.pst", "unicode-18-messages-password-unknown.pst",
        "unicode-distlist-password-unknown.pst"}) {
    SCOPED_TRACE(name);
    {
      HostScope scope;
      scope.host.answers = {{0, u"guess"}};
      Session s;
      EXPECT_EQ(s.OpenFile(SamplePath(name)), StatusPasswordRefused);
      EXPECT_EQ(scope.host.requests, 2u);
    }
    HostScope scope;
    scope.host.skipOption = true;
    Session s;
    ASSERT_EQ(s.OpenFile(SamplePath(name)), StatusOk);
    EXPECT_EQ(scope.host.requests, 0u);
    s.ListAll();
    EXPECT_EQ(s.sink.endMarks, 1);
    EXPECT_GT(s.sink.itemCount, 0u);
  }
}

// ---- listing ------------------------------------------------------------

// Every sample opens (or is refused with a status that says why) and lists
// to the end mark without an abort.
TEST(Listing, EverySampleStore) {
  REQUIRE_SAMPLES();
  const auto names = AllSampleNames();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    HostScope scope;
    auto known = kPasswords.find(name);
    if (known != kPasswords.end()) scope.host.answers = {{0, U16(known->second.c_str())}};
    Session s;
    const int32_t status = s.OpenFile(SamplePath(name));
    const bool damaged = name.rfind("bad-", 0) == 0;
    const bool unknownPassword = name.find("password-unknown") != std::string::npos;
    if (unknownPassword) {
      EXPECT_EQ(status, StatusPasswordRefused);
    } else if (damaged) {
      EXPECT_TRUE(status == StatusOk || status == StatusStoreUnreadable ||
                  status == StatusNoStoreNode)
          << status;
    } else {
      EXPECT_EQ(status, StatusOk);
    }
    if (status != StatusOk) continue;
    s.ListAll();
    EXPECT_EQ(s.sink.abortCalls, 0);
    EXPECT_EQ(s.sink.endMarks, 1);
    EXPECT_EQ(s.sink.sectionTitle, "Email Archive Section");
    EXPECT_EQ(s.sink.fields.size(), 20u);
    for (const ListedItem& item : s.sink.items) {
      ASSERT_GE(item.nameParts.size(), 2u);
      const std::u16string& last = item.nameParts.back();
      ASSERT_GE(last.size(), 4u);
      EXPECT_EQ(last.substr(last.size() - 4), u".msg");
    }
    // Exhausted: a further read lists nothing and marks the end again.
    const uint64_t before = s.sink.itemCount;
    Filter().streamRead(s.stream, s.h);
    EXPECT_EQ(s.sink.itemCount, before);
    EXPECT_EQ(s.sink.endMarks, 2);
    // Closing twice frees nothing the second time.
    Filter().streamClose(s.stream, s.h);
    Filter().streamClose(s.stream, s.h);
    s.open = false;
  }
}

// A second open of the same instance without a close first releases what
// the first one held, and lists the same items again.
TEST(Listing, ReopenWithoutClose) {
  REQUIRE_SAMPLES();
  Session s;
  ASSERT_EQ(s.OpenFile(SamplePath("unicode-72-contacts.pst")), StatusOk);
  s.ListAll();
  const size_t first = s.sink.items.size();
  ASSERT_GT(first, 0u);
  std::string error;
  HostStream* again = OpenFileStream(SamplePath("unicode-72-contacts.pst").c_str(), &error);
  HostOpenRecord record{};
  ASSERT_EQ(Filter().streamOpen(again, PST_FORMAT_UNICODE, 0, &record, s.h), StatusOk);
  s.sink.endMarks = 0;
  Filter().streamSection(again, s.h);
  Filter().streamRead(again, s.h);
  EXPECT_EQ(s.sink.items.size(), 2 * first);
  Filter().streamClose(again, s.h);
  CloseHostStream(again);
}

// The listing of a store in one call, and in chunks of n items with the
// position saved after every read and restored into another instance of
// the same store before the next one: the same items with the same values,
// labels and run numbers.
TEST(Listing, ChunkedWithSavedPositionsEqualsOneCall) {
  REQUIRE_SAMPLES();
  const uint16_t size = PositionSize();
  for (const char* name :
       {"ansi-294-messages-password.pst", "ost-unicode-92-items.ost", "unicode-12-folders.pst",
        "unicode-mixed-59-items.pst", "ost4k-outlook-com.ost"}) {
    SCOPED_TRACE(name);
    HostScope scope;
    auto known = kPasswords.find(name);
    std::vector<Answer> answers;
    if (known != kPasswords.end())
      for (int i = 0; i < 8; ++i) answers.push_back({0, U16(known->second.c_str())});
    scope.host.answers = answers;

    Session whole;
    ASSERT_EQ(whole.OpenFile(SamplePath(name)), StatusOk);
    whole.sink.recordCalls = false;
    Filter().streamSection(whole.stream, whole.h);
    Filter().streamRead(whole.stream, whole.h);
    ASSERT_EQ(whole.sink.endMarks, 1);
    ASSERT_GT(whole.sink.items.size(), 0u);

    for (uint32_t n : {1u, 7u, 1000u}) {
      SCOPED_TRACE(n);
      scope.host.requests = 0;
      Session a, b;
      ASSERT_EQ(a.OpenFile(SamplePath(name)), StatusOk);
      ASSERT_EQ(b.OpenFile(SamplePath(name)), StatusOk);
      // Both instances report into one sink.
      RecordingSink sink;
      sink.recordCalls = false;
      sink.pauseEvery = n;
      sink.Attach(Filter(), a.h);
      sink.Attach(Filter(), b.h);
      Filter().streamSection(a.stream, a.h);
      std::vector<uint8_t> position(size);
      Session* sessions[2] = {&a, &b};
      size_t reads = 0;
      for (; reads < whole.sink.items.size() + 2 && sink.endMarks == 0; ++reads) {
        Session* cur = sessions[reads % 2];
        if (reads > 0) Filter().setData(position.data(), cur->h);
        const uint64_t before = sink.itemCount;
        Filter().streamRead(cur->stream, cur->h);
        Filter().getData(position.data(), cur->h);
        if (n == 1 && sink.endMarks == 0) {
          ASSERT_EQ(sink.itemCount, before + 1) << "read " << reads;
        }
      }
      EXPECT_EQ(sink.endMarks, 1);
      ExpectSameItems(sink.items, whole.sink.items);
    }
  }
}

}  // namespace
