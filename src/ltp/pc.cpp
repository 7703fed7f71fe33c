// Property contexts ([MS-PST] 2.3.3): a heap with client signature 0xBC whose
// user root is a BTH header:
//   0 u8 bType (0xB5)  1 u8 cbKey (2)  2 u8 cbEnt (6)  3 u8 bIdxLevels  4 u32 hidRoot
// The allocation of hidRoot is read as one array of 8-byte records:
//   0 u16 wPropId  2 u16 wPropType  4 u32 dwValueHnid (value or HNID)
#include <cstring>

#include "hostcall/host_calls.h"
#include "ltp/ltp.h"
#include "ltp/ltp_bytes.h"
#include "ndb/ndb.h"
#include "platform/heap.h"

using ltp::Get16;
using ltp::Get32;
using ltp::HidBlockIndex;
using ltp::HidIndex;
using ltp::HidType;

void PcClose(PropContext* pc, NdbState*) {
  HnReleaseBlock(&pc->firstBlock);
  ReleaseBidList(&pc->blocks);
  HnReleaseCache(&pc->cache);
  *pc = PropContext{};
}

int PcOpen(HostStream* stream, uint64_t bidData, PropContext* pc, NdbState* ndb) {
  *pc = PropContext{};
  if (ndb->host->aborted) return 0;
  if (!GetDataBlockList(stream, bidData, &pc->blocks, ndb) || pc->blocks.count == 0 ||
      !HnLoadBlock(stream, pc->blocks.items[0], 1, &pc->firstBlock, ndb) ||
      pc->firstBlock.bClientSig != 0xBC) {
    PcClose(pc, ndb);
    return 0;
  }
  // BTH header: the user root lies in block 0.
  const HeapBlock& first = pc->firstBlock;
  const uint32_t userRoot = first.hidUserRoot;
  if (HidBlockIndex(userRoot) != 0 || HidIndex(userRoot) == 0) {
    PcClose(pc, ndb);
    return 0;
  }
  const uint32_t start = HnGetAlloc(&first, HidIndex(userRoot)).start;
  if (!(start + 8u < first.data.length)) {
    PcClose(pc, ndb);
    return 0;
  }
  const uint8_t* h = first.data.data + start;
  pc->bType = h[0];
  pc->cbKey = h[1];
  pc->cbEnt = h[2];
  pc->bIdxLevels = h[3];
  pc->hidRoot = Get32(h + 4);
  if (HidIndex(pc->hidRoot) == 0) {  // empty BTH
    PcClose(pc, ndb);
    return 0;
  }
  const HeapBlock* rootBlock = &pc->firstBlock;
  if (HidBlockIndex(pc->hidRoot) != 0) {
    HeapBlock* found = nullptr;
    if (!HnFindBlock(stream, &pc->blocks, &pc->cache, HidBlockIndex(pc->hidRoot), &found, ndb)) {
      PcClose(pc, ndb);
      return 0;
    }
    rootBlock = found;
  }
  AllocRange r;
  if (!HnAllocUsable(rootBlock, HidIndex(pc->hidRoot), &r)) {
    PcClose(pc, ndb);
    return 0;
  }
  pc->records = rootBlock->data.data + r.start;
  pc->recordsSize = static_cast<uint16_t>(r.end - r.start);
  return 1;
}

namespace {

enum class Action { None, Value32, RecordKey, String8, String16 };

Action ActionFor(uint32_t tag) {
  switch (tag) {
    case 0x00020102:  // PidTagNameidStreamGuid (an HNID)
    case 0x00030102:  // PidTagNameidStreamEntry (an HNID)
    case 0x00040102:  // PidTagNameidStreamString (an HNID)
    case 0x37050003:  // PidTagAttachMethod
    case 0x3FDE0003:  // PidTagInternetCodepage
    case 0x3FF10003:  // PidTagMessageLocaleId
    case 0x3FFD0003:  // PidTagMessageCodepage
    case 0x66A10003:  // PidTagLocaleId
    case 0x67FF0003:  // PidTagPstPassword
      return Action::Value32;
    case 0x0FF90102:  // PidTagRecordKey
      return Action::RecordKey;
    case 0x001A001E:  // PidTagMessageClass
    case 0x3001001E:  // PidTagDisplayName
      return Action::String8;
    case 0x001A001F:
    case 0x3001001F: return Action::String16;
    default: return Action::None;
  }
}

// Writes the 8-bit literal widened, within `capacity` units.
void PutLiteral(uint16_t* out, uint32_t capacity, const char* text) {
  uint32_t n = 0;
  while (text[n] != 0 && n + 1 < capacity) {
    out[n] = static_cast<uint8_t>(text[n]);
    ++n;
  }
  out[n] = 0;
}

}  // namespace

int PcGetSelected(uint32_t tag, PropContext* pc, void* buffer) {
  const Action action = ActionFor(tag);
  if (pc->recordsSize < 8 || pc->records == nullptr || action == Action::None) return 0;
  const HeapBlock& first = pc->firstBlock;
  for (uint32_t k = 0; (k + 1) * 8u <= pc->recordsSize; ++k) {
    const uint8_t* rec = pc->records + 8 * k;
    const uint32_t recTag = (static_cast<uint32_t>(Get16(rec)) << 16) | Get16(rec + 2);
    if (recTag != tag) continue;
    const uint32_t value = Get32(rec + 4);
    switch (action) {
      case Action::Value32: std::memcpy(buffer, &value, 4); return 1;
      case Action::RecordKey: {
        AllocRange r;
        if (HidBlockIndex(value) == 0 && HidType(value) == 0 &&
            HnAllocUsable(&first, HidIndex(value), &r)) {
          uint32_t n = r.end - r.start;
          if (n > 16) n = 16;
          std::memcpy(buffer, first.data.data + r.start, n);
        }
        return 1;
      }
      case Action::String8:
      case Action::String16: {
        auto* out = static_cast<uint16_t*>(buffer);
        const uint32_t capacity = out[0];
        if (HidBlockIndex(value) != 0 || HidType(value) != 0) {
          // Held in another heap block or in a subnode: not read here.
          PutLiteral(out, capacity == 0 ? 1 : capacity, "No Name");
          return 1;
        }
        AllocRange r;
        if (!HnAllocUsable(&first, HidIndex(value), &r)) continue;
        const uint8_t* src = first.data.data;
        uint32_t n = 0;
        if (action == Action::String8) {
          for (uint32_t at = r.start; at < r.end && n + 1 < capacity; ++at) out[n++] = src[at];
        } else {
          for (uint32_t at = r.start; at + 1 < r.end && n + 1 < capacity; at += 2)
            out[n++] = Get16(src + at);
        }
        out[n] = 0;
        return 1;
      }
      case Action::None: break;
    }
  }
  return 0;
}

int PcReadSubnodeValue(HostStream* stream, uint32_t nid, PropContext* pc, BlockBuffer* out,
                       NdbState* ndb) {
  if (pc->bidSub == 0) return 0;
  BlockEntry root{};
  if (!LookupBlock(stream, pc->bidSub, &root, ndb)) return 0;
  SubnodeEntry sub{};
  if (!FindSubnode(stream, root.ib, nid, &sub, ndb)) return 0;
  if ((sub.bidData & 0x2) == 0) return ReadBlock(stream, sub.bidData, out, ndb);

  BidList list{};
  BlockBuffer scratch{};
  int ok = GetDataBlockList(stream, sub.bidData, &list, ndb);
  for (uint32_t i = 0; ok && i < list.count; ++i) {
    if (list.items[i] & 0x2) continue;
    if (!ReadBlock(stream, list.items[i], &scratch, ndb)) continue;  // left out
    const uint32_t n = scratch.length;
    if (n > UINT32_MAX - out->length) {
      ok = 0;
      break;
    }
    const uint32_t need = out->length + n;
    if (need > out->capacity || out->data == nullptr) {
      auto* grown = static_cast<uint8_t*>(PlatformAlloc(out->data, need));
      if (grown == nullptr) {
        *out = BlockBuffer{};
        ok = 0;
        break;
      }
      out->data = grown;
      out->capacity = need;
    }
    if (n != 0) std::memcpy(out->data + out->length, scratch.data, n);
    out->length = need;
  }
  ReleaseBlockBuffer(&scratch);
  ReleaseBidList(&list);
  return ok;
}
