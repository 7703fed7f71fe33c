// `pstfilter list --recovered` and `extract --recovered` on built stores in
// every variant, edited as the store itself would be left: a message whose
// folder's contents table no longer lists it (an orphan), and a message
// whose node left the node B-tree while the leaf page that held it stays in
// the file (deleted).  Each is listed once, with its own fields, under
// Recovered/ and its folder, and extracts; the default listing is unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "platform/crc32.h"
#include "recover_layouts.h"
#include "storebuild.h"
#include "test_cli_run.h"
#include "test_support.h"

namespace {

using pstbuild::Variant;

constexpr uint32_t kUnusedNid = 0x00FFFFE4;  // a message NID no store here has

using Layout = RecoverLayout;

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}
void PutLe(std::vector<uint8_t>* b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Every copy of `nid` in the block of `bid` (the row and its row index)
// becomes kUnusedNid; the store is unencoded, so the bytes are plain.
void Unlist(std::vector<uint8_t>* bytes, const pstbuild::BuildInfo& info, uint64_t bid,
            uint32_t nid) {
  const pstbuild::Landmark* b = info.FindBlock(bid);
  ASSERT_NE(b, nullptr);
  for (size_t at = b->offset; at + 4 <= b->offset + b->dataSize; ++at)
    if (Le32(*bytes, at) == nid) PutLe(bytes, at, kUnusedNid, 4);
}

// Takes `nid` out of the NBT leaf page that holds it, after copying the
// page, as it was, past the end of the file under a later page BID.
void DeleteNode(std::vector<uint8_t>* bytes, const pstbuild::BuildInfo& info, const Layout& l,
                uint32_t nid) {
  for (const auto& p : info.pages) {
    if (p.kind != "nbt-page" || p.level != 0) continue;
    const size_t meta = p.offset + l.entryArea;
    const bool wideCounts = l.pageSize == 4096;
    const uint32_t cEnt = wideCounts ? (*bytes)[meta] | (*bytes)[meta + 1] << 8 : (*bytes)[meta];
    const uint32_t cbEnt = (*bytes)[meta + (wideCounts ? 4 : 2)];
    for (uint32_t i = 0; i < cEnt; ++i) {
      if (Le32(*bytes, p.offset + i * cbEnt) != nid) continue;
      const uint64_t ib = (bytes->size() + l.pageSize - 1) / l.pageSize * l.pageSize;
      bytes->resize(ib, 0);
      bytes->insert(bytes->end(), bytes->begin() + p.offset,
                    bytes->begin() + p.offset + l.pageSize);
      const uint64_t pageBid = p.id + 0x1000;
      const size_t t = ib + l.pageTrailerAt;
      PutLe(bytes, t + (l.wide ? 8 : 4), pageBid, l.wide ? 8 : 4);
      const uint64_t x = ib ^ pageBid;
      PutLe(bytes, t + 2, static_cast<uint16_t>((x >> 16) ^ x), 2);
      PutLe(bytes, t + (l.wide ? 4 : 8), StoreCrc32(bytes->data() + ib, l.pageTrailerAt), 4);
      bytes->resize(bytes->size() + l.pageSize, 0);
      // The live page without the entry.
      uint8_t* e = bytes->data() + p.offset;
      std::memmove(e + i * cbEnt, e + (i + 1) * cbEnt, (cEnt - i - 1) * cbEnt);
      std::memset(e + (cEnt - 1) * cbEnt, 0, cbEnt);
      PutLe(bytes, meta, cEnt - 1, wideCounts ? 2 : 1);
      return;
    }
  }
  FAIL() << "no leaf holds the node";
}

std::string Field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  size_t end = line.find_first_of(",}", at + k.size());
  if (line[at + k.size()] == '"') end = line.find('"', at + k.size() + 1) + 1;
  if (line[at + k.size()] == '[') end = line.find(']', at) + 1;
  return line.substr(at + k.size(), end - at - k.size());
}

// A store of one folder "Inbox" holding `messages`, its bytes and description.
struct Built {
  std::vector<uint8_t> bytes;
  pstbuild::BuildInfo info;
};
Built BuildInbox(const pstbuild::StoreOptions& options,
                 const std::vector<pstbuild::Message>& messages) {
  pstbuild::StoreDesc d;
  d.options = options;
  pstbuild::Folder inbox;
  inbox.name = "Inbox";
  inbox.messages = messages;
  d.folders.push_back(inbox);
  Built b;
  std::string error;
  EXPECT_TRUE(pstbuild::BuildStore(d, &b.bytes, &b.info, &error)) << error;
  return b;
}

class CliRecovered : public ::testing::TestWithParam<Layout> {};

TEST_P(CliRecovered, OrphanAndDeletedListedOnceAndExtracted) {
  const Layout& l = GetParam();
  pstbuild::StoreOptions options;
  options.variant = l.variant;
  options.encoding = pstbuild::Encoding::kNone;
  options.compress = false;  // the contents table is edited in place
  std::vector<pstbuild::Message> messages;
  for (const char* subject : {"kept", "orphaned", "deleted"}) {
    pstbuild::Message m;
    m.subject = subject;
    m.senderName = std::string("sender of ") + subject;
    m.body = std::string("body of ") + subject;
    pstbuild::Recipient r;
    r.displayName = "Ann";
    r.email = "ann@example.com";
    m.recipients.push_back(r);
    messages.push_back(m);
  }
  Built built = BuildInbox(options, messages);
  std::vector<uint8_t>& bytes = built.bytes;
  const pstbuild::BuildInfo& info = built.info;
  const uint32_t orphan = info.messages.at(1), deleted = info.messages.at(2);
  const uint32_t folder = info.FindNode(orphan)->nidParent;
  const pstbuild::NodeInfo* table = info.FindNode((folder & ~0x1Fu) | 0x0E);
  ASSERT_NE(table, nullptr);
  Unlist(&bytes, info, table->bidData, orphan);
  Unlist(&bytes, info, table->bidData, deleted);
  DeleteNode(&bytes, info, l, deleted);
  const std::string path = TempPath("recovered.pst");
  WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));

  const CliResult plain = RunCli({"list", "--format", "jsonl", path});
  const CliResult all = RunCli({"list", "--recovered", "--format", "jsonl", path});
  ASSERT_EQ(all.code, 0) << all.err;
  // The default listing is the first part of the recovered one, byte for byte.
  ASSERT_EQ(all.out.compare(0, plain.out.size(), plain.out), 0);
  std::istringstream rest(all.out.substr(plain.out.size()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << all.out;
  const struct {
    uint32_t nid;
    const char* subject;
    const char* recovered;
  } kExpected[] = {{orphan, "\"orphaned\"", "\"orphan\""}, {deleted, "\"deleted\"", "\"deleted\""}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kExpected[i].subject);
    const std::string& line = lines[i];
    EXPECT_EQ(Field(line, "recovered"), kExpected[i].recovered);
    EXPECT_EQ(Field(line, "subject"), kExpected[i].subject);
    EXPECT_EQ(Field(line, "sender"), std::string("\"sender of ") + (kExpected[i].subject + 1));
    const uint64_t key = std::stoull(Field(line, "key"));
    EXPECT_EQ(key & 0xFFFFFFFF, kExpected[i].nid);
    EXPECT_EQ(key >> 32, 0x80000000u + i);
    EXPECT_NE(Field(line, "path").find("\"Recovered\",\"Top of Personal Folders\",\"Inbox\"]"),
              std::string::npos)
        << line;
    const std::string out = TempPath("one.msg");
    const CliResult x =
        RunCli({"extract", "--recovered", "--key", std::to_string(key), "-o", out, path});
    EXPECT_EQ(x.code, 0) << x.err;
    // The message's own sender is in the file, as UTF-16 or as 8-bit text.
    const std::string file = ReadWholeFile(out), narrow = "sender of ";
    std::string wide;
    for (char c : narrow) wide += std::string{c, '\0'};
    EXPECT_TRUE(file.find(wide) != std::string::npos || file.find(narrow) != std::string::npos);
    unlink(out.c_str());
  }
  unlink(path.c_str());
}

// Both block encodings (and compressed blocks in the 4 KiB variant): a
// deleted message is read from its blocks as the store encodes them.
TEST_P(CliRecovered, DeletedReadInEveryEncoding) {
  const Layout& l = GetParam();
  for (pstbuild::Encoding encoding : {pstbuild::Encoding::kPermute, pstbuild::Encoding::kCyclic}) {
    SCOPED_TRACE(encoding == pstbuild::Encoding::kPermute ? "permute" : "cyclic");
    pstbuild::StoreOptions options;
    options.variant = l.variant;
    options.encoding = encoding;
    pstbuild::Message m;
    m.subject = "gone for good";
    m.senderName = "Bea";
    m.body = std::string(3000, 'x');
    Built built = BuildInbox(options, {m});
    std::vector<uint8_t>& bytes = built.bytes;
    const pstbuild::BuildInfo& info = built.info;
    DeleteNode(&bytes, info, l, info.messages.at(0));
    const std::string path = TempPath("encoded.pst");
    WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
    const CliResult r = RunCli({"list", "--recovered", "--format", "jsonl", path});
    ASSERT_EQ(r.code, 0) << r.err;
    const size_t at = r.out.find("\"recovered\"");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(r.out.rfind('\n', at) + 1);
    EXPECT_EQ(Field(line, "recovered"), "\"deleted\"");
    EXPECT_EQ(Field(line, "subject"), "\"gone for good\"");
    EXPECT_EQ(Field(line, "sender"), "\"Bea\"");
    unlink(path.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, CliRecovered, ::testing::ValuesIn(kRecoverLayouts),
                         RecoverLayoutName());

}  // namespace
