// Recipients: the rows of the message's recipient table (subnode 0x692),
// each written column by column into "__recip_version1.0_#NNNNNNNN" (N the
// row's index) with an 8-byte property header and, last, PidTagRowid.
//
// A row ([MS-PST] 2.3.4.4): the fixed-size values in place (8-byte types
// 0x0005, 0x0006, 0x0007, 0x0014, 0x0040; 4-byte 0x0003, 0x0004, 0x000A;
// 2-byte 0x0002; 1-byte 0x000B), variable-size values (0x001E, 0x001F,
// 0x0102, 0x0048) as a u32 HNID of the table's heap or subnodes, and last
// the cell-existence bitmap: ceil(columns / 8) bytes ending the row, bit
// iBit of a column (most significant bit first) set when its cell exists.
// Cells that do not exist are not written; neither are the row-ID column
// 0x30000003 (PidTagRowid is written last), the table's bookkeeping columns
// and columns of other types.
#include "ltp/ltp.h"
#include "ltp/ltp_bytes.h"
#include "msgout/msgout.h"
#include "msgout/msgout_internal.h"
#include "ndb/ndb.h"

namespace {

constexpr uint32_t kRecipientTableNid = 0x692;
constexpr uint32_t kTagRowid = 0x30000003;
// The table's own bookkeeping columns ([MS-PST] 2.3.4.4.1), no property of
// the recipient.
constexpr uint32_t kTagLtpRowId = 0x67F20003;
constexpr uint32_t kTagLtpRowVer = 0x67F30003;
constexpr uint32_t kManyUnits = 10;

bool IsVariable(uint32_t type) {
  return type == 0x001E || type == 0x001F || type == 0x0102 || type == 0x0048;
}

// Bytes of a cell by its column's type; 0 for a column that is not written.
uint32_t CellWidth(uint32_t type) {
  switch (type) {
    case 0x0005:
    case 0x0006:
    case 0x0007:
    case 0x0014:
    case 0x0040: return 8;
    case 0x0003:
    case 0x0004:
    case 0x000A: return 4;
    case 0x0002: return 2;
    case 0x000B: return 1;
    default: return IsVariable(type) ? 4 : 0;
  }
}

// The value stream of one string or binary cell; the byte count written.
uint32_t WriteRecipientValueStream(HostStream* stream, void* recipient, TableContext* tc,
                                   const BlockEntry* subnodeRoot, uint32_t tag, uint32_t hnid,
                                   ExtractState* ex) {
  uint16_t name[kStreamNameUnits];
  MakeValueStreamName(tag, name);
  void* out = nullptr;
  if (CreateSubStream(name, recipient, &out) != 0) return 0;
  const uint32_t type = msgout::TagType(tag);
  // The terminator of the column's own string type; none when the store
  // kept the text with its own.
  uint32_t terminator = type == 0x001F ? 2 : (type == 0x001E ? 1 : 0);
  uint32_t size = 0;
  bool terminate = true;
  if (ltp::HidType(hnid) != 0) {
    SubnodeEntry e{};
    if (subnodeRoot == nullptr || !FindSubnode(stream, subnodeRoot->ib, hnid, &e, ex->ndb)) {
      terminate = false;
    } else {
      msgout::ValueTail tail{};
      size += msgout::CopySubnodeData(stream, e.bidData, out, ex, &tail);
      terminator = msgout::TerminatorToAdd(terminator, tail);
    }
  } else if (ltp::HidIndex(hnid) != 0) {
    const HeapBlock* block = &tc->firstBlock;
    bool loaded = true;
    if (ltp::HidBlockIndex(hnid) != 0) {
      HeapBlock* found = nullptr;
      loaded =
          HnFindBlock(stream, &tc->blocks, &tc->cache, ltp::HidBlockIndex(hnid), &found, ex->ndb);
      block = found;
    }
    AllocRange r;
    if (loaded) {
      if (HnAllocUsableStrict(block, ltp::HidIndex(hnid), &r)) {
        size += msgout::WriteBytes(out, block->data.data + r.start, r.end - r.start);
        terminator =
            msgout::TerminatorToAdd(terminator, block->data.data + r.start, r.end - r.start);
      } else {
        terminate = false;
      }
    }
  }
  if (terminate) size += msgout::WriteZeros(out, terminator);
  ReleaseHandle(&out);
  return size;
}

}  // namespace

int WriteRecipient(HostStream* stream, void* storage, uint32_t row, TableContext* tc,
                   const uint8_t* data, uint32_t length, ExtractState* ex) {
  if (tc->rowsPerBlock == 0 || data == nullptr) return 0;
  const uint64_t rowStart = uint64_t{row % tc->rowsPerBlock} * tc->cbRow;
  if (rowStart >= length) return 0;

  void* recipient = nullptr;
  if (CreateIndexedStorage(storage, "__recip_version1.0_#", row, &recipient) != 0) return 0;
  void* props = nullptr;
  if (WritePropertiesHeader(recipient, &props, kNoCount, kNoCount, ex) != 0) {
    ReleaseHandle(&recipient);
    return 0;
  }
  BlockEntry subnodeRoot{};
  if (tc->bidSub != 0 && !LookupBlock(stream, tc->bidSub, &subnodeRoot, ex->ndb)) {
    ReleaseHandle(&props);
    ReleaseHandle(&recipient);
    return 0;
  }
  const uint32_t bitmapBytes = (tc->columns.count + 7) / 8;
  const uint64_t bitmap = rowStart + (tc->cbRow >= bitmapBytes ? tc->cbRow - bitmapBytes : 0);
  const bool haveBitmap = tc->cbRow >= bitmapBytes && ltp::Fits(bitmap, bitmapBytes, length);
  for (uint32_t c = 0; c < tc->columns.count; ++c) {
    const TcColumn& col = tc->columns.items[c];
    const uint64_t cell = rowStart + col.ibData;
    uint32_t tag = col.tag;
    const uint32_t type = msgout::TagType(tag);
    const uint32_t width = CellWidth(type);
    // Every cell is read only where its whole value lies inside the block.
    if (width == 0 || !ltp::Fits(cell, width, length)) continue;
    if (tag == kTagRowid || tag == kTagLtpRowId || tag == kTagLtpRowVer) continue;
    if (haveBitmap && col.iBit / 8u < bitmapBytes &&
        (data[bitmap + col.iBit / 8] & (0x80 >> (col.iBit % 8))) == 0)
      continue;
    // A named column is numbered in the message file's own mapping, like the
    // message's named properties; one the mapping cannot carry is left out.
    if (msgout::TagId(tag) >= 0x8000) {
      MapNamedPropertyTag(&tag, ex);
      if (tag == 0) continue;
    }
    const uint8_t* p = data + cell;
    if (IsVariable(type)) {
      const uint32_t hnid = ltp::Get32(p);
      if (hnid == 0) continue;
      const uint32_t size = WriteRecipientValueStream(
          stream, recipient, tc, tc->bidSub != 0 ? &subnodeRoot : nullptr, tag, hnid, ex);
      if (size != 0) WriteFixedEntry(props, tag, size, ex);
    } else {
      uint64_t value = 0;
      for (uint32_t k = 0; k < width; ++k) value |= uint64_t{p[k]} << (8 * k);
      WriteFixedEntry(props, tag, value, ex);
    }
  }
  WriteFixedEntry(props, kTagRowid, row, ex);
  ReleaseHandle(&props);
  ReleaseHandle(&recipient);
  return 1;
}

int32_t WriteRecipients(HostStream* stream, void* storage, const SubnodeList* subnodes,
                        uint32_t* count, ProgressFn progress, void* progressArgument,
                        ExtractState* ex) {
  ExtractState& x = *ex;
  *count = 0;
  const SubnodeEntry* e = msgout::FindListedSubnode(subnodes, kRecipientTableNid);
  if (e == nullptr) return ExtractWritten;
  TableContext tc{};
  if (!TcOpen(stream, e->bidData, e->bidSub, &tc, ex->ndb)) return ExtractWritten;

  const bool inBlocks = tc.rowBlocks.count > 0;
  const uint64_t units = inBlocks ? uint64_t{tc.rowsPerBlock} * tc.rowBlocks.count : 0;
  const bool reports = units >= kManyUnits && progress != nullptr;
  if (reports) x.progressMode = x.progressBase != 0 ? 33 : 50;

  int32_t result = ExtractWritten;
  for (uint32_t row = 0;; ++row) {
    if (ex->host->aborted != 0 || !msgout::TakeWork(ex, 1)) break;
    if (inBlocks) {
      const uint32_t b = row / tc.rowsPerBlock;
      if (b >= tc.rowBlocks.count) break;
      const uint64_t bid = tc.rowBlocks.items[b];
      if ((bid & 0x2) != 0) break;  // an internal block holds no rows
      if (bid != tc.loadedBlock) {
        if (!ReadBlock(stream, bid, &tc.rowData, ex->ndb)) break;
        tc.loadedBlock = bid;
      }
    } else if (row >= tc.rowsPerBlock) {
      break;  // a matrix in the heap is one block: rows past it would wrap around
    }
    if (!WriteRecipient(stream, storage, row, &tc, tc.rowData.data, tc.rowData.length, ex)) break;
    ++*count;
    if (reports && progressArgument != nullptr &&
        ReportProgress(stream, *count,
                       static_cast<uint32_t>(units > UINT32_MAX ? UINT32_MAX : units),
                       x.progressMode, x.progressBase, progress, progressArgument) != 0) {
      result = ExtractCancelled;
      break;
    }
  }
  TcClose(&tc, ex->ndb);
  if (reports) x.progressBase += x.progressMode;
  return result;
}
