// Fuzz target: the table and property layer over arbitrary heap blocks.
//
// The input's chunks (split at the marker "BLK!") become the blocks of a
// small store made here: BID 4, 8 and 12 are heap blocks, BID 6 is an
// XBLOCK over the three (a heap of several blocks), BID 16 is a subnode
// block given raw by the input.  The first byte picks the variant, the
// second which of the blocks the contexts are opened on.
#include <cstring>
#include <vector>

#include "frame/instance.h"
#include "streams/host_streams.h"
#include "ltp/ltp.h"
#include "ndb/ndb.h"
#include "platform/heap.h"
#include "store_image.h"

namespace {

using fuzzimage::Image;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint16_t kFormats[3] = {PST_FORMAT_ANSI, PST_FORMAT_UNICODE, PST_FORMAT_UNICODE4K};
  uint16_t format = kFormats[data[0] % 3];
  uint8_t choice = data[1];
  std::vector<std::vector<uint8_t>> chunks(1);
  for (size_t i = 2; i < size; ++i) {
    if (i + 4 <= size && std::memcmp(data + i, "BLK!", 4) == 0 && chunks.size() < 4) {
      chunks.emplace_back();
      i += 3;
      continue;
    }
    if (chunks.back().size() < 65000) chunks.back().push_back(data[i]);
  }
  chunks.resize(4);

  Image img{{}, format != PST_FORMAT_ANSI, format == PST_FORMAT_UNICODE4K};
  img.bytes.assign(0x4000, 0);
  const uint64_t nbt = 0x1000, bbt = 0x2000;
  img.Put(img.wide ? 224 : 188, nbt, img.IdWidth());
  img.Put(img.wide ? 240 : 196, bbt, img.IdWidth());
  const int w = img.IdWidth();
  // NBT: the message store node over BID 4 (or the XBLOCK), subnodes at 16.
  uint32_t nbtEnt = img.wide ? 32 : 16;
  img.Put(nbt, 0x21, w);
  img.Put(nbt + w, (choice & 1) ? 6 : 4, w);
  img.Put(nbt + 2 * w, 16, w);
  img.PageMeta(nbt, 1, nbtEnt, 0);

  // Blocks after the pages, 64-byte aligned.
  uint64_t at = 0x4000;
  struct Blk {
    uint64_t bid;
    uint64_t ib;
    uint32_t cb;
  };
  std::vector<Blk> blocks;
  auto addBlock = [&](uint64_t bid, const std::vector<uint8_t>& b) {
    img.bytes.resize(at);
    img.bytes.insert(img.bytes.end(), b.begin(), b.end());
    blocks.push_back({bid, at, static_cast<uint32_t>(b.size())});
    at = (at + b.size() + 63) & ~uint64_t{63};
  };
  addBlock(4, chunks[0]);
  std::vector<uint8_t> x = {0x01, 0x01, 3, 0, 0, 0, 0, 0};
  for (uint64_t bid : {4, 8, 12})
    for (int i = 0; i < w; ++i) x.push_back(static_cast<uint8_t>(bid >> (8 * i)));
  addBlock(6, x);
  addBlock(8, chunks[1]);
  addBlock(12, chunks[2]);
  addBlock(16, chunks[3]);
  uint32_t bbtEnt = img.wide ? 24 : 12;
  for (size_t i = 0; i < blocks.size(); ++i) {
    uint64_t e = bbt + i * bbtEnt;
    img.Put(e, blocks[i].bid, w);
    img.Put(e + w, blocks[i].ib, w);
    img.Put(e + 2 * w, blocks[i].cb, 2);
    img.Put(e + 2 * w + 2, img.big ? blocks[i].cb : 2, 2);  // inflated size: stored plainly
  }
  img.PageMeta(bbt, static_cast<uint32_t>(blocks.size()), bbtEnt, 0);

  HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
  auto* inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
  InstanceBindLayers(inst);
  HeaderRoots roots = NdbReadHeader(s, format, &inst->ndb);
  if (NdbOpenTrees(s, roots.nbtRootIb, roots.bbtRootIb, &inst->ndb)) {
    uint64_t bidData = (choice & 1) ? 6 : 4;
    PropContext pc{};
    if (PcOpen(s, bidData, &pc, &inst->ndb)) {
      const uint32_t tags[] = {0x00030102, 0x00040102, 0x37050003, 0x67FF0003, 0x0FF90102,
                               0x001A001E, 0x3001001E, 0x001A001F, 0x3001001F};
      for (uint32_t tag : tags) {
        uint16_t buffer[300] = {};
        buffer[0] = static_cast<uint16_t>((choice & 2) ? 300 : 1 + (choice >> 4));
        (void)PcGetSelected(tag, &pc, buffer);
      }
      pc.bidSub = 16;
      BlockBuffer out{};
      (void)PcReadSubnodeValue(s, 0x20 | (choice & 0x1F), &pc, &out, &inst->ndb);
      ReleaseBlockBuffer(&out);
    }
    PcClose(&pc, &inst->ndb);

    TableContext tc{};
    if (TcOpen(s, bidData, (choice & 4) ? 16 : 0, &tc, &inst->ndb)) {
      MessageSummary summary;
      for (uint32_t row = 0; row < 64; ++row) {
        const uint8_t* rows = tc.rowData.data;
        uint32_t length = tc.rowData.length;
        if (tc.rowBlocks.count != 0) {
          uint32_t b = row / tc.rowsPerBlock;
          if (b >= tc.rowBlocks.count) break;
          if (tc.rowBlocks.items[b] != tc.loadedBlock) {
            if (!ReadBlock(s, tc.rowBlocks.items[b], &tc.rowData, &inst->ndb)) break;
            tc.loadedBlock = tc.rowBlocks.items[b];
          }
          rows = tc.rowData.data;
          length = tc.rowData.length;
        }
        if (!TcReadSummary(s, &tc, row, rows, length, &summary, &inst->ndb)) break;
      }
    }
    TcClose(&tc, &inst->ndb);
    (void)NameMapLoad(s, bidData, 16, &inst->ltp, &inst->ndb);
    PlatformFree(inst->ltp.namedPropMap);
  }
  PlatformFree(inst);
  CloseHostStream(s);
  return 0;
}
