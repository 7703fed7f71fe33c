// A compound file ([MS-CFB] version 3) built whole in memory and written
// with as few write calls as the layout allows.
//
// Storages and streams are added as the caller makes them; a stream's bytes
// are appended as they come into blocks shared by every stream of the file
// (16 KiB, doubling up to 1 MiB) and are never moved, so memory stays about
// the size of the file and a small stream costs no allocation of its own.
// Layout() then places everything:
//
//   offset 0      header (512 bytes)
//   sector 0...   regular streams (4096 bytes and more), each in consecutive
//                 sectors, in the order they were added
//                 the mini stream: every stream under 4096 bytes in
//                 consecutive 64-byte mini sectors, in the order added
//                 the directory, 4 entries of 128 bytes a sector
//                 the mini FAT, 128 entries a sector
//                 the FAT, 128 entries a sector (covering itself)
//                 the DIFAT sectors, when the FAT needs more than 109
//
// Header (little-endian):
//   0   8   D0 CF 11 E0 A1 B1 1A E1        28  u16 FFFE (byte order)
//   8   16  zero                           30  u16 9 (512-byte sectors)
//   24  u16 minor version 003E             32  u16 6 (64-byte mini sectors)
//   26  u16 major version 3                34  6   zero
//   40  u32 directory sectors (0 in version 3)
//   44  u32 FAT sectors            48 u32 first directory sector
//   52  u32 transaction signature 0        56 u32 mini stream cutoff 4096
//   60  u32 first mini FAT sector  64 u32 mini FAT sectors
//   68  u32 first DIFAT sector     72 u32 DIFAT sectors
//   76  109 x u32 the first FAT sector numbers (the rest FREESECT)
// A DIFAT sector holds 127 FAT sector numbers and the next DIFAT sector.
//
// Directory entry (128 bytes):
//   0   64  name, UTF-16 with its terminating zero
//   64  u16 name length in bytes, the zero included
//   66  u8  type (1 storage, 2 stream, 5 root)   67 u8 colour (0 red, 1 black)
//   68  u32 left sibling  72 u32 right sibling  76 u32 child (NOSTREAM none)
//   80  16  class identifier   96 u32 state bits   100 8 / 108 8 times (zero)
//   116 u32 starting sector (mini sector for a mini stream; the root's is
//           the mini stream's first sector; ENDOFCHAIN for no bytes)
//   120 u64 stream size
// The children of a storage form a red-black tree ordered by name length,
// then unit by unit upper-cased.  Here the tree is built balanced from the
// sorted children (the middle one at the top), with the deepest level red
// and every other node black, which keeps every path's black count equal.
// Entry 0 is the root; the others take their ids in the order they were
// added.  No time stamp is written, so the same calls give the same bytes.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CfbWriter {
 public:
  static constexpr uint32_t kRootId = 0;
  static constexpr size_t kMiniStreamCutoff = 4096;
  // The largest stream a version-3 file holds.
  static constexpr uint64_t kMaxStreamSize = 0x80000000u;

  CfbWriter();
  CfbWriter(const CfbWriter&) = delete;
  CfbWriter& operator=(const CfbWriter&) = delete;

  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // A new storage or stream under the storage `parent`; its id.  kNone when
  // a sibling's name compares equal (CompareNames) or the name is empty or
  // longer than 31 units.
  uint32_t Add(uint32_t parent, const std::u16string& name, bool storage);
  std::u16string Name(uint32_t id) const {
    return std::u16string(entries_[id].name, entries_[id].length);
  }
  void SetClassId(uint32_t storage, const uint8_t classId[16]);
  // Appends to the stream; false (nothing appended) when it would grow
  // past kMaxStreamSize.
  [[nodiscard]] bool Append(uint32_t stream, const void* data, size_t size);
  uint64_t StreamSize(uint32_t stream) const { return entries_[stream].size; }

  // Places everything and returns the file as pieces in order (they point
  // into the writer, and stay valid until it changes); empty when the file
  // would need more sectors than sector numbers allow.
  std::vector<iovec> Layout();
  // Lays out and writes the file to fd (writev, IOV_MAX pieces a call);
  // then hands every piece to `written`, when given.  false with *error
  // when a write fails.
  bool WriteTo(int fd, const std::function<void(const uint8_t*, size_t)>& written,
               std::string* error);

  // The name as compound files compare it: every unit upper-cased (the
  // Unicode simple upper case of the unit; surrogates stay as they are).
  static std::u16string UpperName(const std::u16string& name);
  // <0, 0, >0 as a sorts before, with or after b among siblings.
  static int CompareNames(const std::u16string& a, const std::u16string& b);

 private:
  struct Span {
    uint8_t* bytes = nullptr;
    size_t size = 0;
  };
  struct Entry {
    char16_t name[31];
    char16_t upper[31];
    uint8_t length = 0;
    bool storage = false;
    uint32_t parent = 0;
    uint32_t firstChild = kNone, lastChild = kNone, nextSibling = kNone;
    uint8_t classId[16] = {};
    Span first;              // a stream's bytes: most streams have one span,
    std::vector<Span> more;  // those written between other streams more
    uint64_t size = 0;
    // Set by Layout.
    uint32_t left = kNone, right = kNone, child = kNone, start = 0;
    bool red = false;
  };
  uint32_t BuildTree(size_t from, size_t to, int depth);
  void PlaceChildren(uint32_t storage);
  bool Unique(uint32_t parent, const char16_t* upper, uint8_t length, uint64_t hash);
  std::vector<Entry> entries_;
  // Entry ids by the hash of (parent, upper-cased name), open addressing;
  // 0 is a free slot (the root is nobody's child).
  std::vector<uint32_t> names_;
  std::vector<uint64_t> nameHashes_;  // beside names_
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint8_t* free_ = nullptr;  // the unused end of the last block
  size_t freeSize_ = 0, nextBlock_ = 16384;
  std::vector<uint32_t> sorted_;  // Layout's scratch
  std::vector<int> depths_;
  uint8_t header_[512];
  std::vector<uint8_t> tail_;  // mini stream, directory, mini FAT, FAT, DIFAT
};
