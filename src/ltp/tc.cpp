// Table contexts ([MS-PST] 2.3.4): a heap with client signature 0x7C whose
// user root is a TCINFO:
//   0  u8  bType (0x7C)      1  u8 cCols
//   2  u16 rgib[4]: TCI_4b, TCI_2b, TCI_1b, TCI_bm (= cbRow, at offset 8)
//   10 u32 hidRowIndex       14 u32 hnidRows      18 u32 hidIndex (not read)
//   22 TCOLDESC[cCols]: u32 tag, u16 ibData, u8 cbData, u8 iBit
// The row matrix is a heap allocation (hnidRows a HID) or a subnode whose
// data blocks each hold a whole number of rows (hnidRows a NID).  Every row
// starts with its u32 dwRowID.
#include <cstring>

#include "hostcall/host_calls.h"
#include "ltp/ltp.h"
#include "ltp/ltp_bytes.h"
#include "ndb/ndb.h"
#include "platform/heap.h"

using ltp::Fits;
using ltp::Get16;
using ltp::Get32;
using ltp::Get64;
using ltp::HidBlockIndex;
using ltp::HidIndex;
using ltp::HidType;

namespace {

constexpr uint32_t kAuxHeapNid = 0x541;  // 4 KiB variant: heap of the sender-name column
// Heap data a table keeps cached.  Rows are read in order and their texts
// were written in about the same order, so the blocks around the current
// rows serve nearly every lookup; a folder of any size then costs the same
// memory.
constexpr uint32_t kTableCacheBytes = 32 * 1024;

void FreeColumns(TcColumns* c) {
  PlatformFree(c->items);
  *c = TcColumns{};
}

}  // namespace

void TcClose(TableContext* tc, NdbState* ndb) {
  FreeColumns(&tc->columns);
  ReleaseBidList(&tc->blocks);
  HnReleaseBlock(&tc->firstBlock);
  ReleaseBlockBuffer(&tc->rowData);
  ReleaseBidList(&tc->rowBlocks);
  HnReleaseCache(&tc->cache);
  PcClose(&tc->auxHeap, ndb);
  *tc = TableContext{};
}

int TcParseInfo(HeapBlock block, uint32_t offset, TableContext* tc) {
  const uint64_t length = block.data.length;
  const uint64_t o = offset;
  if (length > o + 22) {
    const uint8_t* p = block.data.data + o;
    tc->bType = p[0];
    tc->cCols = p[1];
    tc->cbRow = Get16(p + 8);
    tc->hidRowIndex = Get32(p + 10);
    tc->hnidRows = Get32(p + 14);
  }
  if (tc->cbRow == 0) return 0;
  if (!(o + 22 + 8ull * tc->cCols < length)) return 0;
  auto* items = static_cast<TcColumn*>(PlatformAlloc(nullptr, 8ull * tc->cCols));
  if (items == nullptr) return 0;
  const uint8_t* d = block.data.data + o + 22;
  for (uint32_t i = 0; i < tc->cCols; ++i) {
    items[i].tag = Get32(d + 8 * i);
    items[i].ibData = Get16(d + 8 * i + 4);
    items[i].cbData = d[8 * i + 6];
    items[i].iBit = d[8 * i + 7];
  }
  FreeColumns(&tc->columns);
  tc->columns.items = items;
  tc->columns.count = tc->cCols;
  tc->columns.allocated = tc->cCols;
  return 1;
}

namespace {

constexpr int kOpenWithoutRows = -1;

// 1 when the table opened, kOpenWithoutRows for a table without rows, else 0.
int OpenSteps(HostStream* stream, uint64_t bidData, uint64_t bidSub, TableContext* tc,
              NdbState* ndb) {
  tc->cache.byteLimit = kTableCacheBytes;
  if (!GetDataBlockList(stream, bidData, &tc->blocks, ndb) || tc->blocks.count == 0) return 0;
  if (!HnLoadBlock(stream, tc->blocks.items[0], 1, &tc->firstBlock, ndb)) return 0;
  if (tc->firstBlock.bClientSig != 0x7C) return 0;

  const uint32_t userRoot = tc->firstBlock.hidUserRoot;
  if (HidType(userRoot) != 0 || HidIndex(userRoot) == 0) return 0;
  const HeapBlock* rootBlock = &tc->firstBlock;
  if (HidBlockIndex(userRoot) != 0) {
    HeapBlock* found = nullptr;
    if (!HnFindBlock(stream, &tc->blocks, &tc->cache, HidBlockIndex(userRoot), &found, ndb))
      return 0;
    rootBlock = found;
  }
  if (!TcParseInfo(*rootBlock, HnGetAlloc(rootBlock, HidIndex(userRoot)).start, tc)) return 0;

  if (bidSub != 0) {
    BlockEntry sub{};
    if (!LookupBlock(stream, bidSub, &sub, ndb)) return 0;
    tc->subnodeRootIb = sub.ib;
  }
  if (tc->hnidRows == 0) return kOpenWithoutRows;  // a table without rows does not open

  // Rows never span row-matrix blocks; a row wider than a block would give
  // 0 rows per block, and such a table is refused here.
  const uint32_t blockData = ndb->variant.blockDataMax;
  tc->rowsPerBlock = blockData / tc->cbRow;
  if (tc->rowsPerBlock == 0) return 0;

  const uint32_t rows = tc->hnidRows;
  if (HidType(rows) != 0) {
    if (bidSub == 0) return 0;
    SubnodeEntry entry{};
    if (!FindSubnode(stream, tc->subnodeRootIb, rows, &entry, ndb)) return 0;
    if (!GetDataBlockList(stream, entry.bidData, &tc->rowBlocks, ndb)) return 0;
  } else {
    if (HidIndex(rows) == 0) return 0;
    const HeapBlock* block = &tc->firstBlock;
    if (HidBlockIndex(rows) != 0) {
      HeapBlock* found = nullptr;
      if (!HnFindBlock(stream, &tc->blocks, &tc->cache, HidBlockIndex(rows), &found, ndb)) return 0;
      block = found;
    }
    AllocRange r;
    if (!HnAllocUsableStrict(block, HidIndex(rows), &r)) return 0;
    const uint32_t size = r.end - r.start;
    auto* data = static_cast<uint8_t*>(PlatformAlloc(nullptr, size));
    if (data == nullptr) return 0;
    std::memcpy(data, block->data.data + r.start, size);
    tc->rowData.data = data;
    tc->rowData.length = size;
    tc->rowData.capacity = size;
  }
  tc->bidSub = bidSub;

  if (ndb->variant.wideHeapIndex && bidSub != 0) {
    SubnodeEntry aux{};
    if (FindSubnode(stream, tc->subnodeRootIb, kAuxHeapNid, &aux, ndb)) {
      if (!HnOpenAuxHeap(stream, aux.bidData, &tc->auxHeap, ndb)) tc->auxHeap = PropContext{};
      tc->auxHeap.cache.byteLimit = kTableCacheBytes;
    }
  }
  return 1;
}

}  // namespace

int TcOpen(HostStream* stream, uint64_t bidData, uint64_t bidSub, TableContext* tc, NdbState* ndb) {
  *tc = TableContext{};
  if (ndb->host->aborted) return 0;
  const int opened = OpenSteps(stream, bidData, bidSub, tc, ndb);
  if (opened == 1) return 1;
  TcClose(tc, ndb);
  tc->withoutRows = opened == kOpenWithoutRows ? 1 : 0;
  return 0;
}

void TicksToDouble(uint64_t ticks, void* dest) {
  if (ticks == 0) return;
  const int z = __builtin_clzll(ticks);
  if (z > 11) return;
  uint64_t bits = (static_cast<uint64_t>(1023 + 63 - z) << 52) | ((ticks << (z + 1)) >> 12);
  if (ticks >> 63) bits |= uint64_t{1} << 63;
  std::memcpy(dest, &bits, 8);
}

namespace {

enum class Column {
  None,
  Text,
  Size,
  Importance,
  Sensitivity,
  Status,
  Flags,
  Delivery,
  Submit,
  Modified
};

struct ColumnTarget {
  Column kind;
  uint16_t* text;
};

ColumnTarget TargetFor(uint32_t tag, MessageSummary* s) {
  const uint16_t type = static_cast<uint16_t>(tag);
  if (type == 0x001E || type == 0x001F) {
    switch (tag >> 16) {
      case 0x0042: return {Column::Text, s->senderName};    // PidTagSentRepresentingName
      case 0x0E04: return {Column::Text, s->displayTo};     // PidTagDisplayTo
      case 0x0E03: return {Column::Text, s->displayCc};     // PidTagDisplayCc
      case 0x3001: return {Column::Text, s->displayName};   // PidTagDisplayName
      case 0x0037: return {Column::Text, s->subject};       // PidTagSubject
      case 0x001A: return {Column::Text, s->messageClass};  // PidTagMessageClass
      default: return {Column::None, nullptr};
    }
  }
  switch (tag) {
    case 0x0E080003: return {Column::Size, nullptr};
    case 0x00170003: return {Column::Importance, nullptr};
    case 0x00360003: return {Column::Sensitivity, nullptr};
    case 0x0E170003: return {Column::Status, nullptr};
    case 0x0E070003: return {Column::Flags, nullptr};
    case 0x0E060040: return {Column::Delivery, nullptr};
    case 0x00480040: return {Column::Submit, nullptr};
    case 0x30080040: return {Column::Modified, nullptr};
    default: return {Column::None, nullptr};
  }
}

// Copies at most kSummaryTextUnits - 1 units of bytes [start, end) of `src`;
// `out` is zero on entry and supplies the terminator.
void CopyText(uint16_t* out, const uint8_t* src, uint32_t start, uint32_t end, bool wide) {
  // The count is settled first, so that the copy is a plain loop.
  uint32_t n = end > start ? end - start : 0;
  if (wide) n /= 2;
  if (n > kSummaryTextUnits - 1) n = kSummaryTextUnits - 1;
  const uint8_t* p = src + start;
  if (wide) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, p, 2 * size_t{n});  // the store's units are little-endian too
#else
    for (uint32_t k = 0; k < n; ++k) out[k] = Get16(p + 2 * k);
#endif
  } else {
    for (uint32_t k = 0; k < n; ++k) out[k] = p[k];
  }
}

struct SubnodeAccess {
  bool readable;
  uint64_t rootIb;
};

void ReadTextColumn(HostStream* stream, TableContext* tc, uint32_t tag, uint32_t hnid,
                    const SubnodeAccess& sub, uint16_t* out, NdbState* ndb) {
  if (hnid == 0) return;
  const bool wide = static_cast<uint16_t>(tag) == 0x001F;
  uint16_t blockIndex = HidBlockIndex(hnid);
  // 4 KiB variant: the block index of a HID sits three bits higher.
  if (ndb->variant.wideHeapIndex && blockIndex != 0 && (blockIndex & 3) == 0) blockIndex /= 8;

  if (ndb->variant.wideHeapIndex && (tag >> 16) == 0x0042 && sub.readable && HidType(hnid) == 0) {
    // The sender name of these tables is a HID into the auxiliary heap.
    PropContext& aux = tc->auxHeap;
    HeapBlock* block = nullptr;
    AllocRange r;
    if (!HnFindBlock(stream, &aux.blocks, &aux.cache, blockIndex, &block, ndb)) return;
    if (!HnAllocUsableStrict(block, HidIndex(hnid), &r)) return;
    CopyText(out, block->data.data, r.start, r.end, wide);
    return;
  }
  if (HidType(hnid) != 0) {
    if (!sub.readable) return;
    SubnodeEntry entry{};
    if (!FindSubnode(stream, sub.rootIb, hnid, &entry, ndb)) return;
    uint64_t bid = entry.bidData;
    BidList list{};
    if (bid & 0x2) {
      if (!GetDataBlockList(stream, bid, &list, ndb) || list.count == 0) {
        ReleaseBidList(&list);
        return;
      }
      bid = list.items[0];
      ReleaseBidList(&list);
    }
    BlockBuffer scratch{};
    if (ReadBlock(stream, bid, &scratch, ndb))
      CopyText(out, scratch.data, 0, scratch.length & 0xFFFF, wide);
    ReleaseBlockBuffer(&scratch);
    return;
  }
  const HeapBlock* block = &tc->firstBlock;
  if (blockIndex != 0) {
    HeapBlock* found = nullptr;
    if (!HnFindBlock(stream, &tc->blocks, &tc->cache, blockIndex, &found, ndb)) return;
    block = found;
  }
  AllocRange r;
  if (!HnAllocUsableStrict(block, HidIndex(hnid), &r)) return;
  CopyText(out, block->data.data, r.start, r.end, wide);
}

}  // namespace

int TcReadSummary(HostStream* stream, TableContext* tc, uint32_t row, const uint8_t* data,
                  uint32_t length, MessageSummary* out, NdbState* ndb) {
  if (tc->rowsPerBlock == 0 || data == nullptr) return 0;
  const uint64_t rowOffset = uint64_t{tc->cbRow} * (row % tc->rowsPerBlock);
  if (rowOffset >= length) return 0;

  SubnodeAccess sub{false, 0};
  if (tc->bidSub != 0) {
    if (tc->subnodeRootIb != 0) {
      sub = {true, tc->subnodeRootIb};
    } else {
      BlockEntry e{};
      if (LookupBlock(stream, tc->bidSub, &e, ndb)) sub = {true, e.ib};
    }
  }

  std::memset(out, 0, sizeof(*out));
  if (Fits(rowOffset, 4, length)) out->rowId = Get32(data + rowOffset);

  for (uint32_t i = 0; i < tc->columns.count; ++i) {
    const TcColumn& col = tc->columns.items[i];
    const uint64_t at = rowOffset + col.ibData;
    if (at >= length) continue;
    const ColumnTarget target = TargetFor(col.tag, out);
    const uint8_t* p = data + at;
    switch (target.kind) {
      case Column::None: break;
      case Column::Text:
        if (Fits(at, 4, length))
          ReadTextColumn(stream, tc, col.tag, Get32(p), sub, target.text, ndb);
        break;
      case Column::Delivery:
      case Column::Submit:
      case Column::Modified: {
        if (!Fits(at, 8, length)) break;
        TimeRecord* t = target.kind == Column::Delivery ? &out->deliveryTime
                        : target.kind == Column::Submit ? &out->submitTime
                                                        : &out->modificationTime;
        TicksToDouble(Get64(p), &t->ticks);
        break;
      }
      default: {
        if (!Fits(at, 4, length)) break;
        const uint32_t v = Get32(p);
        switch (target.kind) {
          case Column::Size: out->messageSize = v; break;
          case Column::Importance: out->importance = v; break;
          case Column::Sensitivity: out->sensitivity = v; break;
          case Column::Status: out->status = v; break;
          case Column::Flags:
            out->flags = v;
            // MSGFLAG_ASSOCIATED (0x40) leaves the read state unset;
            // otherwise MSGFLAG_READ (0x01) gives 4 (read) or 11 (unread).
            out->readState = (v & 0x40) ? 0 : (v & 0x01) ? 4 : 11;
            break;
          default: break;
        }
        break;
      }
    }
  }
  return 1;
}

namespace {

// The bytes of heap item `hid` of a property context: its block found by
// the HID's block index (read as a table's HIDs are read in the 4 KiB
// variant), the allocation checked against the block's length.
bool PcHeapItem(HostStream* stream, PropContext* pc, uint32_t hid, const uint8_t** data,
                uint32_t* length, NdbState* ndb) {
  if (HidType(hid) != 0 || HidIndex(hid) == 0) return false;
  uint16_t blockIndex = HidBlockIndex(hid);
  if (ndb->variant.wideHeapIndex && blockIndex != 0 && (blockIndex & 3) == 0) blockIndex /= 8;
  const HeapBlock* block = &pc->firstBlock;
  if (blockIndex != 0) {
    HeapBlock* found = nullptr;
    if (!HnFindBlock(stream, &pc->blocks, &pc->cache, blockIndex, &found, ndb)) return false;
    block = found;
  }
  AllocRange r;
  if (!HnAllocUsableStrict(block, HidIndex(hid), &r)) return false;
  *data = block->data.data + r.start;
  *length = r.end - r.start;
  return true;
}

}  // namespace

int PcReadSummary(HostStream* stream, PropContext* pc, uint32_t nid, MessageSummary* out,
                  NdbState* ndb) {
  std::memset(out, 0, sizeof(*out));
  out->rowId = nid;
  if (pc->records == nullptr || pc->recordsSize < 8) return 0;
  for (uint32_t k = 0; (k + 1) * 8u <= pc->recordsSize; ++k) {
    const uint8_t* rec = pc->records + 8 * k;
    const uint32_t tag = (static_cast<uint32_t>(Get16(rec)) << 16) | Get16(rec + 2);
    const uint32_t value = Get32(rec + 4);
    const ColumnTarget target = TargetFor(tag, out);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    switch (target.kind) {
      case Column::None: break;
      case Column::Text: {
        const bool wide = static_cast<uint16_t>(tag) == 0x001F;
        if (HidType(value) != 0) {
          BlockBuffer held{};
          if (PcReadSubnodeValue(stream, value, pc, &held, ndb))
            CopyText(target.text, held.data, 0, held.length, wide);
          ReleaseBlockBuffer(&held);
        } else if (PcHeapItem(stream, pc, value, &data, &length, ndb)) {
          CopyText(target.text, data, 0, length, wide);
        }
        break;
      }
      case Column::Delivery:
      case Column::Submit:
      case Column::Modified: {
        if (!PcHeapItem(stream, pc, value, &data, &length, ndb) || length < 8) break;
        TimeRecord* t = target.kind == Column::Delivery ? &out->deliveryTime
                        : target.kind == Column::Submit ? &out->submitTime
                                                        : &out->modificationTime;
        TicksToDouble(Get64(data), &t->ticks);
        break;
      }
      case Column::Size: out->messageSize = value; break;
      case Column::Importance: out->importance = value; break;
      case Column::Sensitivity: out->sensitivity = value; break;
      case Column::Status: out->status = value; break;
      case Column::Flags:
        out->flags = value;
        out->readState = (value & 0x40) ? 0 : (value & 0x01) ? 4 : 11;
        break;
    }
  }
  return 1;
}
