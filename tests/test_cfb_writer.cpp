// The own compound-file writer (host/engine/storage/cfb_writer.h): files of the
// shapes that matter (streams either side of the 4096-byte mini stream
// cutoff, empty streams, a stream large enough to need DIFAT sectors, deep
// storages, 31-unit names, siblings that sort by length, case and beyond
// ASCII) read back by two independent readers, olefile and libgsf's; and
// the directory checked against the red-black rules and the sibling order,
// which neither reader verifies.
#include <gtest/gtest.h>
#include <gsf/gsf.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "storage/cfb_writer.h"
#include "ole_oracle.h"
#include "session/session.h"
#include "session/sink.h"
#include "temp_folder.h"
#include "test_cli_run.h"
#include "base/utf.h"

namespace {

// What a file should hold: path -> class id hex ("-" for none) of a
// storage, or the bytes of a stream.
struct Expected {
  std::map<std::string, std::string> storages{{"/", "-"}};
  std::map<std::string, std::string> streams;
};

// The text ole_tree.py prints for the expected file.
std::string OleTreeText(const Expected& e) {
  std::vector<std::string> lines;
  for (const auto& [path, clsid] : e.storages)
    if (path != "/") lines.push_back(path + " storage " + clsid);
  for (const auto& [path, bytes] : e.streams) {
    char crc[16];
    std::snprintf(
        crc, sizeof crc, "%08lX",
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    lines.push_back(path + " stream " + std::to_string(bytes.size()) + " " +
                    (bytes.size() <= 64 ? Hex(bytes) : "crc32 " + std::string(crc)));
  }
  std::sort(lines.begin(), lines.end());
  std::string text = "/ storage " + e.storages.at("/") + "\n";
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// olefile prints class ids as GUIDs.
std::string GuidText(const uint8_t id[16]) {
  char text[40];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[3],
                id[2], id[1], id[0], id[5], id[4], id[7], id[6], id[8], id[9], id[10], id[11],
                id[12], id[13], id[14], id[15]);
  return text;
}

// The file as libgsf's reader sees it, in the Expected form.
bool GsfRead(GsfInfile* dir, const std::string& at, Expected* out) {
  for (int i = 0; i < gsf_infile_num_children(dir); ++i) {
    const std::string path = (at == "/" ? "/" : at + "/") + gsf_infile_name_by_index(dir, i);
    GsfInput* child = gsf_infile_child_by_index(dir, i);
    if (child == nullptr) return false;
    bool ok = true;
    if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
      uint8_t id[16] = {};
      static const uint8_t kZero[16] = {};
      gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(child), id);
      out->storages[path] = std::memcmp(id, kZero, 16) == 0 ? "-" : GuidText(id);
      ok = GsfRead(GSF_INFILE(child), path, out);
    } else {
      const gsf_off_t size = gsf_input_size(child);
      std::string bytes(static_cast<size_t>(size), '\0');
      ok = size == 0 ||
           gsf_input_read(child, size, reinterpret_cast<guint8*>(bytes.data())) != nullptr;
      out->streams[path] = bytes;
    }
    g_object_unref(child);
    if (!ok) return false;
  }
  return true;
}

bool GsfReadFile(const std::string& file, Expected* out) {
  gsf_init();
  GError* err = nullptr;
  GsfInput* input = gsf_input_stdio_new(file.c_str(), &err);
  GsfInfile* infile = input != nullptr ? gsf_infile_msole_new(input, &err) : nullptr;
  if (err != nullptr) g_error_free(err);
  bool ok = infile != nullptr && GsfRead(infile, "/", out);
  if (infile != nullptr) {
    uint8_t id[16] = {};
    static const uint8_t kZero[16] = {};
    gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(infile), id);
    out->storages["/"] = std::memcmp(id, kZero, 16) == 0 ? "-" : GuidText(id);
    g_object_unref(infile);
  }
  if (input != nullptr) g_object_unref(input);
  return ok;
}

// ---- The directory, read raw -----------------------------------------------

uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

struct RawEntry {
  std::u16string name;
  uint8_t type = 0, colour = 0;
  uint32_t left = 0, right = 0, child = 0;
};

// The directory entries, following the FAT chain from the header.
std::vector<RawEntry> ReadDirectory(const std::string& file) {
  std::vector<uint32_t> fat;
  for (int i = 0; i < 109; ++i) {
    const uint32_t s = Get32(file, 76 + 4 * i);
    if (s >= 0xFFFFFFFA) break;
    for (int k = 0; k < 128; ++k) fat.push_back(Get32(file, 512 + 512 * size_t{s} + 4 * k));
  }
  for (uint32_t d = Get32(file, 68), n = 0; d < 0xFFFFFFFA && n < 1000;
       d = Get32(file, 512 + 512 * size_t{d} + 508), ++n)
    for (int i = 0; i < 127; ++i) {
      const uint32_t s = Get32(file, 512 + 512 * size_t{d} + 4 * i);
      if (s >= 0xFFFFFFFA) break;
      for (int k = 0; k < 128; ++k) fat.push_back(Get32(file, 512 + 512 * size_t{s} + 4 * k));
    }
  std::vector<RawEntry> entries;
  for (uint32_t s = Get32(file, 48), n = 0; s < fat.size() && n < 100000; s = fat[s], ++n) {
    for (int k = 0; k < 4; ++k) {
      const size_t at = 512 + 512 * size_t{s} + 128 * k;
      RawEntry e;
      const uint16_t length = static_cast<uint16_t>(Get32(file, at + 64));
      for (size_t u = 0; u + 1 < length / 2u && u < 32; ++u)
        e.name.push_back(static_cast<char16_t>(Get32(file, at + 2 * u) & 0xFFFF));
      e.type = static_cast<uint8_t>(file[at + 66]);
      e.colour = static_cast<uint8_t>(file[at + 67]);
      e.left = Get32(file, at + 68);
      e.right = Get32(file, at + 72);
      e.child = Get32(file, at + 76);
      entries.push_back(e);
    }
  }
  return entries;
}

// The black height of the subtree at `id` (-1 when a rule is broken); the
// names in order go to *order.
int CheckTree(const std::vector<RawEntry>& d, uint32_t id, bool parentRed,
              std::vector<std::u16string>* order, std::string* why, int depth = 0) {
  if (id == 0xFFFFFFFF) return 0;
  if (id >= d.size() || depth > 64) {
    *why = "link out of the directory";
    return -1;
  }
  const RawEntry& e = d[id];
  const bool red = e.colour == 0;
  if (red && parentRed) {
    *why = "two reds in a row at " + Utf8FromUtf16(e.name);
    return -1;
  }
  const int l = CheckTree(d, e.left, red, order, why, depth + 1);
  order->push_back(e.name);
  const int r = CheckTree(d, e.right, red, order, why, depth + 1);
  if (l < 0 || r < 0) return -1;
  if (l != r) {
    *why = "black heights differ under " + Utf8FromUtf16(e.name);
    return -1;
  }
  return l + (red ? 0 : 1);
}

// Every storage's children: a valid red-black tree with a black top, in
// the compound-file order; "" when so.
std::string CheckDirectory(const std::vector<RawEntry>& d) {
  for (const RawEntry& e : d) {
    if (e.type != 1 && e.type != 5) continue;
    if (e.child == 0xFFFFFFFF) continue;
    if (e.child >= d.size()) return "child link out of the directory";
    if (d[e.child].colour != 1) return "a red top under " + Utf8FromUtf16(e.name);
    std::vector<std::u16string> order;
    std::string why;
    if (CheckTree(d, e.child, false, &order, &why) < 0) return why;
    for (size_t i = 1; i < order.size(); ++i)
      if (CfbWriter::CompareNames(order[i - 1], order[i]) >= 0)
        return "out of order: " + Utf8FromUtf16(order[i - 1]) + ", " + Utf8FromUtf16(order[i]);
  }
  return "";
}

// ---- The files -------------------------------------------------------------

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Built {
  CfbWriter writer;
  Expected expected;
  uint32_t Storage(uint32_t parent, const std::string& parentPath, const std::u16string& name,
                   std::string* path) {
    *path = (parentPath == "/" ? "/" : parentPath + "/") + Utf8FromUtf16(name);
    expected.storages[*path] = "-";
    return writer.Add(parent, name, true);
  }
  void Stream(uint32_t parent, const std::string& parentPath, const std::u16string& name,
              const std::string& bytes, size_t piece = 0) {
    const uint32_t id = writer.Add(parent, name, false);
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
      EXPECT_TRUE(writer.Append(id, bytes.data() + at, n));
      at += n;
    }
    expected.streams[(parentPath == "/" ? "/" : parentPath + "/") + Utf8FromUtf16(name)] = bytes;
  }
};

std::string WriteFile(CfbWriter* writer, const std::string& path, std::string* handed = nullptr) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::string error;
  const bool ok = writer->WriteTo(
      fileno(f),
      [&](const uint8_t* p, size_t n) {
        if (handed != nullptr) handed->append(reinterpret_cast<const char*>(p), n);
      },
      &error);
  std::fclose(f);
  return ok ? "" : error;
}

void ExpectReadersAgree(const Built& b, const std::string& path) {
  const std::string file = ReadWholeFile(path);
  ASSERT_GE(file.size(), 1024u);
  EXPECT_EQ((file.size() - 512) % 512, 0u);
  EXPECT_EQ(CheckDirectory(ReadDirectory(file)), "");
  Expected gsf;
  EXPECT_TRUE(GsfReadFile(path, &gsf));
  EXPECT_EQ(gsf.storages, b.expected.storages);
  EXPECT_TRUE(gsf.streams == b.expected.streams) << "libgsf reads other stream bytes";
  if (HaveOlefile()) EXPECT_EQ(OleTree(path), OleTreeText(b.expected));
}

TEST(CfbWriter, StreamsEitherSideOfTheCutoffAndDeepStoragesReadBack) {
  TempFolder dir;
  Built b;
  uint8_t classId[16] = {0x0B, 0x0D, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  b.writer.SetClassId(CfbWriter::kRootId, classId);
  b.expected.storages["/"] = GuidText(classId);
  // Sizes around the mini sector, the sector and the cutoff; one written
  // in small pieces.
  const size_t sizes[] = {0, 1, 63, 64, 65, 511, 512, 4095, 4096, 4097, 70000};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
    b.Stream(CfbWriter::kRootId, "/", u"size " + Utf16FromUtf8(std::to_string(sizes[i])),
             Pattern(sizes[i], static_cast<int>(i)), i == 9 ? 100 : 0);
  // Twenty levels of storages, each with a stream and a 31-unit name.
  uint32_t parent = CfbWriter::kRootId;
  std::string path = "/";
  for (int level = 0; level < 20; ++level) {
    std::u16string name = u"level " + Utf16FromUtf8(std::to_string(level));
    name.resize(31, u'x');
    std::string storagePath;
    parent = b.Storage(parent, path, name, &storagePath);
    path = storagePath;
    classId[15] = static_cast<uint8_t>(level);
    b.writer.SetClassId(parent, classId);
    b.expected.storages[path] = GuidText(classId);
    b.Stream(parent, path, std::u16string(31, u'0' + level % 10),
             Pattern(100 + level * 300, level));
  }
  std::string empty;
  b.Storage(CfbWriter::kRootId, "/", u"empty storage", &empty);
  const std::string file = dir.path + "/a.cfb";
  std::string handed;
  ASSERT_EQ(WriteFile(&b.writer, file, &handed), "");
  ExpectReadersAgree(b, file);
  // The hook got the file's bytes, in order.
  EXPECT_TRUE(handed == ReadWholeFile(file));
}

// Siblings that order by length first, then upper-cased unit by unit,
// beyond ASCII too; from 1 to 40 of them, so that every tree shape from a
// lone node to four levels with a partial last one is checked.
TEST(CfbWriter, SiblingsFormARedBlackTreeInCompoundFileOrder) {
  const std::u16string pool[] = {u"b",
                                 u"aa",
                                 u"A",
                                 u"Zz",
                                 u"zZa",
                                 u"\u00e9",
                                 u"\u00c9t",
                                 u"\u00e9T2",
                                 u"__substg1.0_0037001F",
                                 u"__substg1.0_1000001F",
                                 u"__properties_version1.0",
                                 u"\u0444",
                                 u"\u0424\u0444",
                                 u"~",
                                 u"_",
                                 u"0",
                                 u"9",
                                 u"\u00df"};
  EXPECT_LT(CfbWriter::CompareNames(u"b", u"aa"), 0);
  EXPECT_LT(CfbWriter::CompareNames(u"a", u"B"), 0);
  EXPECT_EQ(CfbWriter::CompareNames(u"\u00e9t", u"\u00c9T"), 0);
  EXPECT_GT(CfbWriter::CompareNames(u"\u00e9", u"Z"), 0);
  TempFolder dir;
  for (size_t count : {1, 2, 3, 7, 8, 18, 40}) {
    SCOPED_TRACE(count);
    Built b;
    for (size_t i = 0; i < count; ++i) {
      std::u16string name = pool[i % 18];
      if (i >= 18) name += Utf16FromUtf8(std::to_string(i));
      b.Stream(CfbWriter::kRootId, "/", name, Pattern(i * 37, static_cast<int>(i)));
    }
    const std::string file = dir.path + "/s.cfb";
    ASSERT_EQ(WriteFile(&b.writer, file), "");
    ExpectReadersAgree(b, file);
  }
}

// 8 MiB needs more FAT sectors than the header's 109, so DIFAT sectors too;
// and an empty file (a root alone) is still a whole compound file.
TEST(CfbWriter, LargeStreamNeedsDifatSectorsAndEmptyRootStandsAlone) {
  TempFolder dir;
  {
    Built b;
    b.Stream(CfbWriter::kRootId, "/", u"big", Pattern(8 << 20, 3), 65536);
    b.Stream(CfbWriter::kRootId, "/", u"small", Pattern(10, 4));
    const std::string file = dir.path + "/big.cfb";
    ASSERT_EQ(WriteFile(&b.writer, file), "");
    const std::string bytes = ReadWholeFile(file);
    EXPECT_GT(Get32(bytes, 44), 109u);  // FAT sectors
    EXPECT_EQ(Get32(bytes, 72), 1u);    // DIFAT sectors
    EXPECT_LT(bytes.size(), (8u << 20) + 80000);
    ExpectReadersAgree(b, file);
  }
  {
    Built b;
    const std::string file = dir.path + "/empty.cfb";
    ASSERT_EQ(WriteFile(&b.writer, file), "");
    EXPECT_EQ(ReadWholeFile(file).size(), 512u + 2 * 512);  // directory and FAT
    ExpectReadersAgree(b, file);
  }
}

}  // namespace
