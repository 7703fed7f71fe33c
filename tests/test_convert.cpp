// pstfilter convert over .msg files of other writers, made here stream by
// stream (CfbWriter) so that they hold what our own writer never writes:
// 8-bit strings in a code page other than the internet code page says,
// damaged property streams, a directory too deep to walk, names that meet.
// Each .eml is read back by Python's email parser (tests/oracles/eml_summary.py).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "storage/cfb_writer.h"
#include "storebuild.h"
#include "test_cli_run.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// A .msg file: storages by path ("" the message, "__attach_version1.0_#00000000",
// ".../__substg1.0_3701000D" an attached message), each with its property
// entries and value streams.
class MsgFile {
 public:
  // A variable-size value: its entry (size given) and, unless `stream` is
  // false, its value stream.
  MsgFile& Value(const std::string& at, uint32_t tag, const std::string& bytes,
                 bool stream = true) {
    Entry(at, tag, Le32(static_cast<uint32_t>(bytes.size())) + Le32(0));
    if (stream) {
      char name[32];
      std::snprintf(name, sizeof name, "__substg1.0_%08X", tag);
      streams_[Join(at, name)] = bytes;
    }
    return *this;
  }
  MsgFile& Int(const std::string& at, uint32_t tag, uint32_t v) {
    Entry(at, tag, Le32(v) + Le32(0));
    return *this;
  }
  MsgFile& Entry(const std::string& at, uint32_t tag, const std::string& value8) {
    std::string& p = props_[at];
    if (p.empty()) p.assign(HeaderSize(at), '\0');
    p += Le32(tag) + Le32(6) + value8;
    return *this;
  }
  // Raw bytes at the end of a property stream.
  MsgFile& Tail(const std::string& at, const std::string& bytes) {
    props_[at] += bytes;
    return *this;
  }
  std::string Bytes() const {
    CfbWriter w;
    std::map<std::string, uint32_t> ids{{"", CfbWriter::kRootId}};
    const auto storage = [&](const std::string& path, auto& self) -> uint32_t {
      auto it = ids.find(path);
      if (it != ids.end()) return it->second;
      const size_t slash = path.rfind('/');
      const uint32_t parent = self(slash == std::string::npos ? "" : path.substr(0, slash), self);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      return ids[path] = w.Add(parent, std::u16string(name.begin(), name.end()), true);
    };
    std::map<std::string, std::string> all = streams_;
    for (const auto& [at, bytes] : props_) all[Join(at, "__properties_version1.0")] = bytes;
    for (const auto& [path, bytes] : all) {
      const size_t slash = path.rfind('/');
      const uint32_t parent =
          storage(slash == std::string::npos ? "" : path.substr(0, slash), storage);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      const uint32_t id = w.Add(parent, std::u16string(name.begin(), name.end()), false);
      EXPECT_TRUE(w.Append(id, bytes.data(), bytes.size()));
    }
    std::string out;
    for (const iovec& v : w.Layout()) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
    return out;
  }

 private:
  static std::string Join(const std::string& at, const std::string& name) {
    return at.empty() ? name : at + "/" + name;
  }
  static size_t HeaderSize(const std::string& at) {
    if (at.empty()) return 32;
    return at.size() >= 20 && at.compare(at.size() - 20, 20, "__substg1.0_3701000D") == 0 ? 24 : 8;
  }
  std::map<std::string, std::string> props_, streams_;
};

const std::string kAttach0 = "__attach_version1.0_#00000000";
const std::string kAttach1 = "__attach_version1.0_#00000001";
const std::string kInner = kAttach0 + "/__substg1.0_3701000D";

// A message with a sender and one recipient, all Unicode but what the caller adds.
MsgFile Mail() {
  MsgFile m;
  m.Value("", 0x001A001F, Utf16("IPM.Note"))
      .Value("", 0x0C1A001F, Utf16("Alice"))
      .Value("", 0x0C1F001F, Utf16("alice@example.org"))
      .Value("__recip_version1.0_#00000000", 0x3001001F, Utf16("Bob"))
      .Value("__recip_version1.0_#00000000", 0x3003001F, Utf16("bob@example.org"))
      .Int("__recip_version1.0_#00000000", 0x0C150003, 1);
  return m;
}

// A compound file whose root has a chain of `depth` storages, each the only
// child of the one before: a directory libgsf would recurse through that deep.
std::string DeepDirectory(uint32_t depth) {
  const uint32_t entries = (depth + 1 + 3) / 4 * 4, dirSectors = entries / 4;
  uint32_t fatSectors = 1;
  while (fatSectors * 128 < dirSectors + fatSectors) ++fatSectors;
  std::string f = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  f += std::string(16, '\0') + std::string("\x3E\x00\x03\x00\xFE\xFF\x09\x00\x06\x00", 10) +
       std::string(6, '\0');
  f += Le32(0) + Le32(fatSectors) + Le32(0) + Le32(0) + Le32(4096) + Le32(0xFFFFFFFE) + Le32(0) +
       Le32(0xFFFFFFFE) + Le32(0);
  for (uint32_t i = 0; i < 109; ++i) f += Le32(i < fatSectors ? dirSectors + i : 0xFFFFFFFF);
  for (uint32_t i = 0; i < entries; ++i) {
    std::string e(128, '\0');
    const std::string name =
        Utf16(i == 0 ? "Root Entry" : "d" + std::to_string(i)) + std::string(2, '\0');
    e.replace(0, name.size(), name);
    e[64] = static_cast<char>(name.size());
    e[66] = i == 0 ? 5 : i <= depth ? 1 : 0;
    e.replace(68, 12, Le32(0xFFFFFFFF) + Le32(0xFFFFFFFF) + Le32(i < depth ? i + 1 : 0xFFFFFFFF));
    e.replace(116, 4, Le32(0xFFFFFFFE));
    f += e;
  }
  for (uint32_t i = 0; i < fatSectors * 128; ++i)
    f += Le32(i + 1 < dirSectors            ? i + 1
              : i + 1 == dirSectors         ? 0xFFFFFFFE
              : i < dirSectors + fatSectors ? 0xFFFFFFFD
                                            : 0xFFFFFFFF);
  return f;
}

class Convert : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunProgram("/usr/bin/python3", {"-c", "import email"}).code != 0)
      GTEST_SKIP() << "no python3";
    dir_ = TempPath("convert");
    fs::create_directories(dir_ + "/in");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/in/" + name;
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, bytes);
    return path;
  }
  static std::string Summary(const std::string& eml) {
    CliResult r = RunProgram("/usr/bin/python3",
                             {std::string(PST_SOURCE_DIR) + "/tests/oracles/eml_summary.py", eml});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  std::string dir_;
};

// 8-bit strings are read in the code page the message gives (its own, its
// locale's, its internet code page's script), each attached message by its
// own; an HTML body by its own declaration; --codepage over all of them.
TEST_F(Convert, EightBitStringsByTheMessagesCodePage) {
  const std::string oau = "\xf6\xe4\xfc";  // öäü in 1252, цдь in 1251
  const std::string utf8Oau = "\xc3\xb6\xc3\xa4\xc3\xbc", utf8Cyr = "\xd1\x86\xd0\xb4\xd1\x8c";
  struct Row {
    const char* what;
    MsgFile msg;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  std::vector<Row> rows;
  rows.push_back({"internet code page UTF-8, nothing else: 1252",
                  Mail()
                      .Value("", 0x0037001E, oau)
                      .Value("", 0x1000001E, "body " + oau)
                      .Int("", 0x3FDE0003, 65001),
                  {},
                  {"header Subject: " + utf8Oau, "text 1 body " + utf8Oau}});
  rows.push_back(
      {"the locale's ANSI code page before the internet code page",
       Mail().Value("", 0x0037001E, oau).Int("", 0x3FF10003, 0x0419).Int("", 0x3FDE0003, 65001),
       {},
       {"header Subject: " + utf8Cyr}});
  rows.push_back(
      {"PidTagMessageCodepage before the locale",
       Mail().Value("", 0x0037001E, oau).Int("", 0x3FFD0003, 1251).Int("", 0x3FF10003, 0x0409),
       {},
       {"header Subject: " + utf8Cyr}});
  rows.push_back({"the internet code page's script (KOI8-R: 1251)",
                  Mail().Value("", 0x0037001E, oau).Int("", 0x3FDE0003, 20866),
                  {},
                  {"header Subject: " + utf8Cyr}});
  rows.push_back({"--codepage over what the message says",
                  Mail().Value("", 0x0037001E, oau).Int("", 0x3FFD0003, 1252),
                  {"--codepage", "1251"},
                  {"header Subject: " + utf8Cyr}});
  rows.push_back({"an HTML body by its own charset, not the internet code page",
                  Mail()
                      .Value("", 0x0037001F, Utf16("html"))
                      .Value("", 0x10130102,
                             "<html><head><meta charset=\"windows-1251\"></head><body>" + oau +
                                 "</body></html>")
                      .Int("", 0x3FDE0003, 65001),
                  {},
                  {"text 1 <html><head><meta charset=\"utf-8\"></head><body>" + utf8Cyr}});
  rows.push_back({"an attached message by its own code page",
                  Mail()
                      .Value("", 0x0037001E, oau)
                      .Int("", 0x3FFD0003, 1251)
                      .Int(kAttach0, 0x37050003, 5)
                      .Entry(kAttach0, 0x3701000D, std::string(8, '\0'))
                      .Value(kInner, 0x0037001E, oau)
                      .Int(kInner, 0x3FFD0003, 1252)
                      .Value(kInner, 0x001A001F, Utf16("IPM.Note")),
                  {},
                  {"header Subject: " + utf8Cyr, "header 1.2 Subject: " + utf8Oau}});
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const std::string in = Put("cp" + std::to_string(i) + ".msg", rows[i].msg.Bytes());
    std::vector<std::string> args{"convert", "-o", dir_ + "/out/"};
    args.insert(args.end(), rows[i].args.begin(), rows[i].args.end());
    args.push_back(in);
    CliResult r = RunCli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string s = Summary(dir_ + "/out/cp" + std::to_string(i) + ".eml");
    for (const std::string& e : rows[i].expected)
      EXPECT_NE(s.find(e), std::string::npos) << e << "\n" << s;
    EXPECT_EQ(s.find("\xef\xbf\xbd"), std::string::npos) << s;
  }
}

// Names that meet below OUT are numbered in operand order, whatever the
// number of workers.
TEST_F(Convert, NamesThatMeetAreNumbered) {
  const std::string msg = Mail().Value("", 0x0037001F, Utf16("same")).Bytes();
  Put("a/Report.msg", msg);
  Put("a/Report.MSG", msg);
  Put("b/Report.msg", msg);
  Put("b/sub/x.msg", msg);
  Put("c/sub/x.msg", msg);
  Put("y.msg", msg);
  Put("y", msg);
  const std::vector<std::string> expected = {"Report (2).eml", "Report (3).eml", "Report.eml",
                                             "sub/x (2).eml",  "sub/x.eml",      "y (2).eml",
                                             "y.eml"};
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    const std::string out = dir_ + "/out" + jobs;
    CliResult r = RunCli({"convert", "--jobs", jobs, "-o", out, dir_ + "/in/a", dir_ + "/in/b",
                          dir_ + "/in/c", dir_ + "/in/y.msg", dir_ + "/in/y"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) got.push_back(fs::relative(e.path(), out).string());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
  // The first met keeps the plain name: a/Report.MSG sorts before a/Report.msg.
  EXPECT_NE(ReadWholeFile(dir_ + "/out1/Report.eml").find("Subject: same"), std::string::npos);
}

// A damaged file gives what could be read, said on one line with what was
// lost; a file nothing of a message can be read from is not written (exit
// 6).  libgsf's own messages never reach the terminal, and what a reader
// would not miss is no loss.
TEST_F(Convert, DamagedFilesAreReportedOnce) {
  std::string sound = Mail()
                          .Value("", 0x0037001F, Utf16("sound"))
                          .Value("", 0x1000001F, Utf16(std::string(6000, 'b')))
                          .Bytes();
  // The body's FAT chain ended after its first sector: libgsf complains.
  std::string badFat = sound;
  {
    const uint32_t fatSector =
        static_cast<uint8_t>(badFat[76]) | (static_cast<uint8_t>(badFat[77]) << 8);
    const size_t fat = (size_t{fatSector} + 1) * 512;
    badFat.replace(fat, 4, Le32(0xFFFFFFFE));
  }
  struct Row {
    const char* what;
    std::string bytes;
    int code;
    const char* said;  // on stderr after the file's name; "" for nothing
  };
  const Row rows[] = {
      {"sound", sound, 0, ""},
      {"nothing a reader would miss: a value of no bytes without its stream, zero padding after "
       "the entries, an uncompressed RTF whose size counts its header",
       Mail()
           .Value("", 0x0037001F, Utf16("quiet"))
           .Value("", 0x0E1D001F, "", false)
           .Value("", 0x10090102, Le32(17) + Le32(17) + "MELA" + Le32(0) + "{\\rtf1 x}")
           .Tail("", std::string(8, '\0'))
           .Bytes(),
       0, ""},
      {"value streams missing, entries of no type",
       Mail()
           .Value("", 0x0037001F, Utf16("lost"), false)
           .Value("", 0x1000001F, Utf16("x"), false)
           .Value("", 0x0070001F, Utf16("x"), false)
           .Entry("", 0x12345678, std::string(8, 'z'))
           .Entry("", 0x9ABC0077, std::string(8, 'z'))
           .Bytes(),
       0,
       "damaged, written with what could be read: the value streams of 3 properties are missing "
       "(0x0037001F, 0x1000001F, 0x0070001F); 2 property entries of no known type left out"},
      {"a stream's FAT chain cut short", badFat, 0,
       "damaged, written with what could be read: the compound file is damaged"},
      {"cut short", sound.substr(0, 1500), 6,
       "damaged, nothing written: the compound file is cut short"},
      {"nothing of a message left",
       Mail().Value("", 0x0037001F, Utf16("x"), false).Bytes().substr(0, 0) +
           MsgFile().Entry("", 0x12345678, std::string(8, 'z')).Bytes(),
       6, "damaged, nothing written: 1 property entry of no known type left out"},
      {"a directory too deep to walk", DeepDirectory(50000), 6,
       "damaged, nothing written: the compound file's directory is deeper than 4096 levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string in = Put("d.msg", row.bytes);
    const std::string out = dir_ + "/dout";
    fs::remove_all(out);
    CliResult r = RunCli({"convert", "-o", out + "/", in});
    EXPECT_EQ(r.code, row.code) << r.err;
    if (*row.said == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.find("pstfilter: " + in + ": " + row.said), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, row.code == 0 ? std::vector<std::string>{"d.eml"} : std::vector<std::string>{});
  }
}

// pstpim reads the .msg files of an extract tree as convert does: a damaged
// file gives its item with the loss among the warnings, one that cannot be
// read fails with convert's reason (a directory too deep never walked),
// and libgsf's own messages never reach the terminal.
TEST_F(Convert, PstpimReadsDamagedFilesAsConvertDoes) {
  std::string sound = MsgFile()
                          .Value("", 0x001A001F, Utf16("IPM.Contact"))
                          .Value("", 0x3001001F, Utf16("Ann Lee"))
                          .Value("", 0x1000001F, Utf16(std::string(6000, 'b')))
                          .Bytes();
  std::string badFat = sound;  // the note's FAT chain ends after its first sector
  const uint32_t fatSector =
      static_cast<uint8_t>(badFat[76]) | (static_cast<uint8_t>(badFat[77]) << 8);
  badFat.replace((size_t{fatSector} + 1) * 512, 4, Le32(0xFFFFFFFE));
  struct Row {
    const char* file;
    std::string bytes;
    const char* status;
    const char* said;  // the first warning, or the error
  };
  const Row rows[] = {
      {"sound.msg", sound, "ok", ""},
      {"fat.msg", badFat, "ok", "the compound file is damaged: only part of it could be read"},
      {"cut.msg", sound.substr(0, 1500), "failed", "the compound file is cut short (1500 bytes)"},
      {"deep.msg", DeepDirectory(50000), "failed",
       "the compound file's directory is deeper than 4096 levels"},
  };
  std::string manifest;
  for (size_t i = 0; i < std::size(rows); ++i) {
    Put(std::string("Contacts/") + rows[i].file, rows[i].bytes);
    manifest +=
        nlohmann::json{
            {"key", i}, {"file", std::string("Contacts/") + rows[i].file}, {"status", "ok"}}
            .dump() +
        "\n";
  }
  WriteWholeFile(dir_ + "/in/manifest.jsonl", manifest);
  CliResult r = RunProgram(std::string(PST_BINARY_DIR) + "/pstpim", {dir_ + "/in", dir_ + "/out"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "pstpim: 2 converted, 0 skipped, 2 failed\n");
  std::ifstream report(dir_ + "/out/manifest.jsonl");
  std::string line;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    ASSERT_TRUE(std::getline(report, line));
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["status"], row.status);
    const std::string said =
        j["status"] == "ok" ? (j["warnings"].empty() ? "" : j["warnings"][0].get<std::string>())
                            : j["error"].get<std::string>();
    EXPECT_EQ(said.rfind(row.said, 0), 0u) << said;
  }
  EXPECT_NE(ReadWholeFile(dir_ + "/out/Contacts/fat.vcf").find("FN:Ann Lee\r\n"),
            std::string::npos);
}

// An attached clear-signed message whose entity holds a NUL is written
// whole, with the attachments after it.
TEST_F(Convert, AttachedSignedMessageWithANul) {
  const std::string entity =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
      "micalg=sha-256; boundary=\"sig\"\r\n\r\n--sig\r\nContent-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: binary\r\n\r\nbefore" +
      std::string(1, '\0') +
      "after the NUL\r\n--sig\r\nContent-Type: "
      "application/pkcs7-signature\r\n\r\nAAAA\r\n--sig--\r\n";
  const std::string signedAttach = kInner + "/" + kAttach0;
  MsgFile m = Mail();
  m.Value("", 0x0037001F, Utf16("outer"))
      .Int(kAttach0, 0x37050003, 5)
      .Entry(kAttach0, 0x3701000D, std::string(8, '\0'))
      .Value(kInner, 0x001A001F, Utf16("IPM.Note.SMIME.MultipartSigned"))
      .Value(kInner, 0x0037001F, Utf16("signed inner"))
      .Int(signedAttach, 0x37050003, 1)
      .Value(signedAttach, 0x370E001F, Utf16("multipart/signed"))
      .Value(signedAttach, 0x37010102, entity)
      .Int(kAttach1, 0x37050003, 1)
      .Value(kAttach1, 0x3707001F, Utf16("later.txt"))
      .Value(kAttach1, 0x37010102, "later attachment");
  const std::string in = Put("signed.msg", m.Bytes());
  CliResult r = RunCli({"convert", "-o", dir_ + "/out/", in});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string eml = ReadWholeFile(dir_ + "/out/signed.eml");
  EXPECT_NE(eml.find(std::string(1, '\0') + "after the NUL\r\n--sig"), std::string::npos);
  const std::string s = Summary(dir_ + "/out/signed.eml");
  EXPECT_NE(s.find("part 1.2 message/rfc822"), std::string::npos) << s;
  EXPECT_NE(s.find("header 1.2 Subject: signed inner"), std::string::npos) << s;
  EXPECT_NE(s.find("filename=later.txt"), std::string::npos) << s;
  EXPECT_EQ(s.find("defect 1 "), std::string::npos) << s;
}

// A store's OLE attachment with that directory: the message is written in
// every format (the worker used to die on it), nothing else left.
TEST_F(Convert, StoreOleAttachmentTooDeep) {
  pstbuild::StoreDesc d;
  pstbuild::Folder inbox;
  inbox.name = "Inbox";
  pstbuild::Message m;
  m.subject = "deep object";
  m.body = "text";
  pstbuild::Attachment a;
  a.method = pstbuild::Attachment::kOle;
  a.longFilename = "object.bin";
  const std::string deep = DeepDirectory(50000);
  a.data.assign(deep.begin(), deep.end());
  m.attachments = {a};
  inbox.messages = {m};
  d.folders.push_back(inbox);
  std::string error;
  ASSERT_TRUE(pstbuild::BuildStoreFile(d, dir_ + "/s.pst", nullptr, &error)) << error;
  for (const char* format : {"msg", "eml"}) {
    SCOPED_TRACE(format);
    const std::string out = dir_ + "/x-" + format;
    CliResult r =
        RunCli({"extract", "--all", "--quiet", "--format", format, "-o", out, dir_ + "/s.pst"});
    EXPECT_EQ(r.code, 0) << r.err;
    const fs::path written =
        fs::path(out) / "Top of Personal Folders/Inbox" / (std::string("deep object.") + format);
    std::error_code ec;
    EXPECT_GT(fs::file_size(written, ec), 0u) << written;
  }
}

}  // namespace
