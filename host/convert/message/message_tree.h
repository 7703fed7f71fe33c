// A message as its .msg file holds it ([MS-OXMSG] 2.2, 2.4): properties by
// id, recipients and attachments each a property set, attached messages as
// message trees of their own, and the named-property mapping.
//
// Read from a storage tree (memory_storage.h): the filter's own extraction
// held in memory, or a .msg file from any writer read into memory first
// (msg_file_reader.h).  The layout read:
//   __properties_version1.0       header (32 bytes top level, 24 in an
//                                 attached message, 8 in a recipient or
//                                 attachment storage), then 16-byte entries:
//     0 u32 tag (type low 16 bits, id high)  4 u32 flags
//     8 8   value: fixed-size types inline; variable and multi-valued
//           types u32 size (the value is in a stream)
//   __substg1.0_IIIITTTT          a variable-size value (id IIII, type TTTT)
//   __substg1.0_IIIITTTT          multi-valued: the values of fixed size
//                                 one after the other; of variable size
//                                 the lengths (u32, or u32 + u32 pad for
//                                 binary), and __substg1.0_IIIITTTT-XXXXXXXX
//                                 one stream a value
//   __recip_version1.0_#XXXXXXXX  a recipient   __attach_version1.0_#XXXXXXXX
//   __substg1.0_3701000D          in an attachment: the attached message
//                                 (method 5) or the OLE object (method 6)
//   __nameid_version1.0           named-property mapping (top level only):
//     __substg1.0_00020102  GUIDs, 16 bytes each (index 3 on)
//     __substg1.0_00030102  8 bytes an entry: u32 LID or string offset,
//                           u16 (GUID index << 1 | 1 when named by string),
//                           u16 property index (id = 0x8000 + index)
//     __substg1.0_00040102  u32 byte length, UTF-16 name, padded to 4
// Everything read is bounded: a property stream cut short gives the entries
// it holds, a missing value stream leaves the property out (an entry whose
// size is 0 has none to miss), an entry of no property type is left out,
// attached messages end at kMaxNesting levels
// (and a tree never holds more than kMaxMessages of them).  Each such loss is
// a warning of the tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/memory_storage.h"

// Property types ([MS-OXCDATA] 2.11.1).
enum : uint16_t {
  kPtI2 = 0x0002,
  kPtI4 = 0x0003,
  kPtFloat = 0x0004,
  kPtDouble = 0x0005,
  kPtCurrency = 0x0006,
  kPtAppTime = 0x0007,
  kPtError = 0x000A,
  kPtBoolean = 0x000B,
  kPtObject = 0x000D,
  kPtI8 = 0x0014,
  kPtString8 = 0x001E,
  kPtUnicode = 0x001F,
  kPtSysTime = 0x0040,
  kPtClsid = 0x0048,
  kPtBinary = 0x0102,
  kPtMultiFlag = 0x1000,
};

struct MapiProp {
  uint16_t type = 0;
  std::vector<uint8_t> bytes;                // single value: the value (fixed: 8 bytes)
  std::vector<std::vector<uint8_t>> values;  // multi-valued: each value
};

struct PropertySet {
  std::map<uint16_t, MapiProp> props;  // by property id

  const MapiProp* Find(uint16_t id) const;
  // A value of type I2, I4 or Boolean; false when absent or of another type.
  bool Int(uint16_t id, int64_t* value) const;
  // A value of type SysTime (FILETIME ticks); false when absent.
  bool Time(uint16_t id, uint64_t* ticks) const;
  // Binary or string bytes as stored; null when absent or of another kind.
  const std::vector<uint8_t>* Bytes(uint16_t id) const;
};

struct NamedProp {
  uint8_t guid[16] = {};
  bool byName = false;
  uint32_t lid = 0;
  std::u16string name;
};

struct MessageTree;

struct Attachment {
  PropertySet props;
  std::unique_ptr<MessageTree> embedded;  // method 5, when it could be read
  const MemoryNode* object = nullptr;     // method 6: the OLE object's storage
};

struct MessageTree {
  static constexpr int kMaxNesting = 32;
  static constexpr size_t kMaxMessages = 4096;
  PropertySet props;
  std::vector<PropertySet> recipients;       // in storage order
  std::vector<Attachment> attachments;       // in storage order
  std::map<uint16_t, NamedProp> named;       // by id (0x8000 on); the top level's
  std::vector<std::string> warnings;         // top level: every loss in the tree
  bool damaged = false;                      // top level: the file or its streams are damaged
  std::shared_ptr<const MemoryTree> source;  // owns the OLE storages

  // The id the mapping gives a named property; 0 when it has none.
  uint16_t NamedId(const uint8_t guid[16], uint32_t lid) const;
  uint16_t NamedId(const uint8_t guid[16], const std::u16string& name) const;
};

// PS_PUBLIC_STRINGS {00020329-0000-0000-C000-000000000046} and others, as
// stored (little-endian fields).
extern const uint8_t kPsPublicStrings[16];
extern const uint8_t kPsetidCommon[16];

// The message whose storage is `root` (the root of a .msg file).  false
// with *error when `root` holds no property stream at all; otherwise true,
// with every loss in tree->warnings.
bool ReadMessageTree(std::shared_ptr<const MemoryTree> source, MessageTree* tree,
                     std::string* error);
// The same for a tree no one else reads: the values of single-valued
// properties are moved out of its streams rather than copied (a large
// attachment is then held once); its storages (OLE objects) stay whole.
bool ReadMessageTreeTaking(std::shared_ptr<MemoryTree> source, MessageTree* tree,
                           std::string* error);
