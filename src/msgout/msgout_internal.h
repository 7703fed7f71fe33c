// Helpers shared by the writer's files: writes to host objects, little-endian
// fields, value bytes of a property context, and the work budget.
#pragma once

#include <cstdint>

#include "hostcall/host_calls.h"
#include "ltp/ltp_types.h"
#include "msgout/msgout_types.h"
#include "ndb/ndb_types.h"
#include "pstfilter.h"

namespace msgout {

// Bytes the host reports as written (0 when the object has no write).
uint32_t WriteBytes(void* object, const void* data, uint32_t count);
uint32_t WriteZeros(void* object, uint32_t count);
uint32_t WriteU32(void* object, uint32_t value);

inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint32_t TagType(uint32_t tag) { return tag & 0xFFFF; }
constexpr uint32_t TagId(uint32_t tag) { return tag >> 16; }

// Takes `units` of work from the extraction's budget; false (and the
// extraction marked failed) once it is spent.
bool TakeWork(ExtractState* ex, uint64_t units);

// The first entry of the list with this NID, or null.
const SubnodeEntry* FindListedSubnode(const SubnodeList* list, uint32_t nid);

// The bytes of HID `hid` in the heap of `pc`: start after byte 0 of its
// block, end after the start and before the end of the block's data.
// false when the HID has index 0 or its block cannot be loaded (*missing
// set) or the allocation fails those checks (*missing clear).
bool HeapItem(HostStream* stream, PropContext* pc, uint32_t hid, const uint8_t** data,
              uint32_t* length, bool* missing, ExtractState* ex);

// A whole value gathered into one heap buffer.
struct Gathered {
  BlockBuffer bytes;
  bool found;  // false: the subnode or its data tree could not be had
  ~Gathered();
};
// Appends every readable non-internal block of the subnode's data tree;
// unreadable blocks are left out.  false when the buffer cannot grow.
bool GatherSubnodeData(HostStream* stream, uint64_t bidData, Gathered* out, ExtractState* ex);

// The last bytes written of a value, for the terminator rule below.
struct ValueTail {
  uint8_t bytes[2];  // the last two bytes, the last one in bytes[1]
  uint32_t length;   // bytes written in all (saturating)
};

// Writes every readable non-internal block of the subnode's data tree to
// `out`; the byte count the host reported.  `tail`, when given, gets the
// last bytes written.
uint32_t CopySubnodeData(HostStream* stream, uint64_t bidData, void* out, ExtractState* ex,
                         ValueTail* tail = nullptr);

// The terminator bytes (`width`: 1 for 8-bit text, 2 for UTF-16, 0 for
// none) still to write after a text: none when the store kept the text with
// its own terminator (it ends with `width` zero bytes on a unit boundary),
// so that no value ends with two.
uint32_t TerminatorToAdd(uint32_t width, const uint8_t* data, uint32_t length);
uint32_t TerminatorToAdd(uint32_t width, const ValueTail& tail);

// The plain text `text` (UTF-16 when `wide`, else 8-bit in `codepage`) as
// an RTF document that encapsulates it ([MS-OXRTFEX] \fromtext), in a new
// heap buffer; false when the heap is full.
bool MakeTextRtf(const uint8_t* text, uint32_t length, bool wide, uint32_t codepage,
                 BlockBuffer* rtf);
// `rtf` compressed ([MS-OXRTFCP], "LZFu") with its header, in a new heap
// buffer; false when the heap is full.
bool CompressRtf(const uint8_t* rtf, uint32_t length, BlockBuffer* compressed);

constexpr uint32_t kTagAttachMethod = 0x37050003;
// The 32-bit value of the first record of `tag` in the context (0 when absent).
uint32_t FindRecordValue(const PropContext* pc, uint32_t tag, bool* present);

}  // namespace msgout
