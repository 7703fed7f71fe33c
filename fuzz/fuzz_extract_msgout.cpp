// Fuzz target: the message-file writer over property contexts, heaps,
// tables and subnode trees given block by block.  The target makes a small
// store of its own around the blocks (header roots, an NBT leaf with the
// name-to-id map 0x61 and one message 0x200024, a BBT of one or two levels
// over every block), so the input spends no bytes on pages; then extracts
// the message by key into the recording storage service, once cleanly and
// once with an injected create or write fault.
//
// Input:
//   0      variant (mod 3: ANSI, Unicode, Unicode 4 KiB)
//   1      bit 0: a progress function that cancels at its third call;
//          bits 1-7: the create that fails in the second run (0: the
//          write numbered by byte 2 and every later one fails instead)
//   2      the first write that fails in the second run
//   3-34   u64 BIDs: message data, message subnodes, map data, map subnodes
//   35-    blocks separated by "BLK!", each a u64 BID and its bytes (stored
//          plainly); later blocks of a BID already given are dropped
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extract_harness.h"
#include "ltp/ltp.h"
#include "store_image.h"

namespace {

using fuzzimage::Image;

struct Block {
  uint64_t bid;
  std::vector<uint8_t> bytes;
  uint64_t ib = 0;
};

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

int gProgressCalls = 0;
int32_t CancelAtThird(void*, uint32_t) { return ++gProgressCalls >= 3 ? 1 : 0; }

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_extract_msgout: %s\n", what.c_str());
  std::abort();
}

constexpr uint32_t kMessageNid = 0x200024;
constexpr size_t kMaxBlocks = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 35) return 0;
  static const uint16_t kFormats[3] = {PST_FORMAT_ANSI, PST_FORMAT_UNICODE, PST_FORMAT_UNICODE4K};
  const uint16_t format = kFormats[data[0] % 3];
  Image img{{}, format != PST_FORMAT_ANSI, format == PST_FORMAT_UNICODE4K};
  const uint64_t idMask = img.wide ? ~uint64_t{0} : 0xFFFFFFFFu;
  const uint64_t msgData = Le64(data + 3) & idMask, msgSub = Le64(data + 11) & idMask;
  const uint64_t mapData = Le64(data + 19) & idMask, mapSub = Le64(data + 27) & idMask;

  std::vector<Block> blocks;
  const size_t maxBlock = img.big ? 65535 : 8192;
  std::vector<uint8_t> chunk;
  auto endChunk = [&]() {
    if (chunk.size() >= 8 && blocks.size() < kMaxBlocks) {
      const uint64_t bid = Le64(chunk.data()) & idMask;
      bool known = false;
      for (const Block& b : blocks) known = known || b.bid == bid;
      if (!known) blocks.push_back({bid, std::vector<uint8_t>(chunk.begin() + 8, chunk.end())});
    }
    chunk.clear();
  };
  for (size_t i = 35; i < size; ++i) {
    if (i + 4 <= size && std::memcmp(data + i, "BLK!", 4) == 0) {
      endChunk();
      i += 3;
      continue;
    }
    if (chunk.size() < 8 + maxBlock) chunk.push_back(data[i]);
  }
  endChunk();
  std::sort(blocks.begin(), blocks.end(),
            [](const Block& a, const Block& b) { return a.bid < b.bid; });

  const int w = img.IdWidth();
  const uint64_t nbt = 0x1000, bbt = 0x2000;
  img.bytes.assign(0x2000, 0);
  img.Put(img.wide ? 224 : 188, nbt, w);
  img.Put(img.wide ? 240 : 196, bbt, w);
  // NBT: the name-to-id map, then the message.
  const uint32_t nbtEnt = img.wide ? 32 : 16;
  img.Put(nbt, 0x61, w);
  img.Put(nbt + w, mapData, w);
  img.Put(nbt + 2 * w, mapSub, w);
  img.Put(nbt + nbtEnt, kMessageNid, w);
  img.Put(nbt + nbtEnt + w, msgData, w);
  img.Put(nbt + nbtEnt + 2 * w, msgSub, w);
  img.PageMeta(nbt, 2, nbtEnt, 0);

  // BBT: one leaf at the root, or a branch at the root over several leaves.
  const uint32_t bbtEnt = img.wide ? 24 : 12;
  const uint32_t perLeaf = img.EntryArea() / bbtEnt;
  const size_t leaves = blocks.empty() ? 1 : (blocks.size() + perLeaf - 1) / perLeaf;
  const uint64_t firstLeaf = leaves == 1 ? bbt : bbt + img.PageSize();
  uint64_t at = firstLeaf + leaves * img.PageSize();
  for (Block& b : blocks) {
    at = (at + 63) & ~uint64_t{63};
    b.ib = at;
    img.bytes.resize(at);
    img.bytes.insert(img.bytes.end(), b.bytes.begin(), b.bytes.end());
    at += b.bytes.size();
  }
  for (size_t leaf = 0; leaf < leaves; ++leaf) {
    const uint64_t page = firstLeaf + leaf * img.PageSize();
    uint32_t n = 0;
    for (size_t i = leaf * perLeaf; i < blocks.size() && n < perLeaf; ++i, ++n) {
      const uint64_t e = page + uint64_t{n} * bbtEnt;
      const uint32_t cb = static_cast<uint32_t>(blocks[i].bytes.size());
      img.Put(e, blocks[i].bid, w);
      img.Put(e + w, blocks[i].ib, w);
      img.Put(e + 2 * w, cb, 2);
      img.Put(e + 2 * w + 2, img.big ? cb : 2, 2);  // inflated size: stored plainly
    }
    img.PageMeta(page, n == 0 ? 1 : n, bbtEnt, 0);
    if (leaves > 1) {
      const uint64_t e = bbt + leaf * uint64_t{3} * w;
      img.Put(e, blocks[leaf * perLeaf].bid, w);
      img.Put(e + w, 0x10 + leaf, w);
      img.Put(e + 2 * w, page, w);
    }
  }
  if (leaves > 1) img.PageMeta(bbt, static_cast<uint32_t>(leaves), 3 * w, 1);

  RecordingStorageService service;
  xharness::Provider provider(&service);
  HostStream* s = OpenBufferStream(img.bytes.data(), img.bytes.size());
  auto* inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
  InstanceBindLayers(inst);
  const HeaderRoots roots = NdbReadHeader(s, format, &inst->ndb);
  if (NdbOpenTrees(s, roots.nbtRootIb, roots.bbtRootIb, &inst->ndb)) {
    (void)NameMapLoad(s, mapData, mapSub, &inst->ltp, &inst->ndb);
    const bool cancels = (data[1] & 1) != 0;
    RecordingFaults faults;
    faults.failCreateNumber = data[1] >> 1;
    if (faults.failCreateNumber == 0) faults.failWritesFrom = 1u + data[2];
    for (const RecordingFaults& f : {RecordingFaults{}, faults}) {
      RecordedFile* file = service.NewFile(f);
      gProgressCalls = 0;
      const int32_t status = xharness::ExtractByKey(
          s, inst, kMessageNid, RecordingStorageService::HandleOf(file),
          cancels ? &CancelAtThird : nullptr, cancels ? &gProgressCalls : nullptr);
      for (const std::string& p : file->Problems()) Finding(p);
      if (!service.strayCalls().empty()) Finding("stray call: " + service.strayCalls().front());
      if (status != StatusOk && status != StatusExtractFailed && status != StatusCancelled &&
          status != StatusItemNotFound)
        Finding("status " + std::to_string(status));
    }
    PlatformFree(inst->ltp.namedPropMap);
  }
  PlatformFree(inst);
  CloseHostStream(s);
  return 0;
}
