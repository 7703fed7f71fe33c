// The recovery scan (layouts in recover.h): one pass over the store stream
// in large chunks.  Every allocation unit is tried as the end of a block
// and every page position as a page; the checks that cost nothing (size,
// signature, a BID the block B-tree lacks) come before the CRC, so a CRC is
// worked out only for blocks that are no longer the store's and for node
// B-tree pages.  Memory: the live BIDs (8 bytes each), one chunk, 24 bytes
// per block kept and 40 per node entry met.
#include <algorithm>
#include <cstring>

#include "hostcall/host_calls.h"
#include "ndb/ndb.h"
#include "ndb/ndb_internal.h"
#include "ndb/recover.h"
#include "platform/crc32.h"
#include "platform/heap.h"

namespace {

constexpr uint32_t kChunk = 4u << 20;
constexpr uint8_t kPageNbt = 0x81;

struct ScanGeometry {
  uint32_t unit;          // block allocation unit
  uint32_t blockTrailer;  // bytes of a block trailer
  uint32_t maxBlock;      // largest allocation of one block
  uint32_t pageSize;
  uint32_t pageTrailerAt;  // the CRC covers the bytes before it
  uint32_t nodeEntry;      // cbEnt of an NBT leaf entry
  bool wide;
  bool inflatedSize;
};

ScanGeometry GeometryOf(const NdbState* ndb) {
  ScanGeometry g{};
  g.wide = ndb->variant.wideIds != 0;
  g.inflatedSize = ndb->variant.compressedBlocks != 0;
  if (ndb->variant.pageSize == 4096) {
    g.unit = 512;
    g.blockTrailer = 24;
    g.maxBlock = 65536;
    g.pageSize = 4096;
    g.pageTrailerAt = 4072;
  } else {
    g.unit = 64;
    g.blockTrailer = g.wide ? 16 : 12;
    g.maxBlock = 8192;
    g.pageSize = 512;
    g.pageTrailerAt = g.wide ? 496 : 500;
  }
  g.nodeEntry = g.wide ? 32 : 16;
  return g;
}

uint16_t Signature(uint64_t ib, uint64_t bid) {
  const uint64_t x = ib ^ bid;
  return static_cast<uint16_t>((x >> 16) ^ x);
}

bool PageTrailerSound(const uint8_t* page, uint64_t ib, const ScanGeometry& g, uint64_t* bid) {
  const uint8_t* t = page + g.pageTrailerAt;
  if (t[0] != t[1]) return false;
  const uint16_t wSig = LoadLe16(t + 2);
  uint32_t crc;
  if (g.wide) {
    crc = LoadLe32(t + 4);
    *bid = LoadLe64(t + 8);
  } else {
    *bid = LoadLe32(t + 4);
    crc = LoadLe32(t + 8);
  }
  if (wSig != Signature(ib, *bid)) return false;
  return StoreCrc32(page, g.pageTrailerAt) == crc;
}

// Node types kept: what a recovered item is (a normal message) and what its
// path is made of (a normal folder); entries of other nodes would only take
// memory.
bool Kept(uint32_t nid) {
  const uint32_t type = nid & 0x1F;
  return type == 0x02 || type == 0x04;
}

struct Scanner {
  const ScanGeometry& g;
  const uint64_t* liveBids;  // sorted
  uint32_t liveCount;
  RecoveryIndex* index;
  bool ok = true;

  bool Live(uint64_t bid) const {
    return std::binary_search(liveBids, liveBids + liveCount, bid & ~uint64_t{1});
  }

  // A block whose allocation ends at file offset `end`; `at` points at that end.
  void TryBlock(const uint8_t* at, uint64_t end, uint64_t bufferStart) {
    const uint8_t* t = at - g.blockTrailer;
    const uint16_t cb = LoadLe16(t);
    const uint64_t bid = g.wide ? LoadLe64(t + 8) : LoadLe32(t + 4);
    if (bid == 0) return;
    const uint64_t size = (uint64_t{cb} + g.blockTrailer + g.unit - 1) / g.unit * g.unit;
    if (size > end || end - size < bufferStart) return;
    const uint64_t ib = end - size;
    if (LoadLe16(t + 2) != Signature(ib, bid)) return;
    if (Live(bid)) return;
    const uint32_t crc = g.wide ? LoadLe32(t + 4) : LoadLe32(t + 8);
    if (StoreCrc32(at - size, cb) != crc) return;
    RecoveredBlock b{bid & ~uint64_t{1}, ib, cb, g.inflatedSize ? LoadLe16(t + 18) : cb, 0};
    if (!PlatformAppend(&index->blocks, &index->blockCount, &index->blockCapacity, b)) ok = false;
  }

  // A page at file offset `ib`.
  void TryPage(const uint8_t* page, uint64_t ib) {
    const uint8_t* t = page + g.pageTrailerAt;
    if (t[0] != kPageNbt || t[1] != kPageNbt) return;
    uint64_t pageBid = 0;
    if (!PageTrailerSound(page, ib, g, &pageBid)) return;
    const uint32_t area = g.pageSize == 4096 ? 4056 : (g.wide ? 488 : 496);
    const uint8_t* meta = page + area;
    const uint32_t cEnt = g.pageSize == 4096 ? LoadLe16(meta) : meta[0];
    const uint32_t cbEnt = g.pageSize == 4096 ? meta[4] : meta[2];
    const uint32_t cLevel = g.pageSize == 4096 ? meta[5] : meta[3];
    if (cLevel != 0 || cbEnt < g.nodeEntry || cEnt > area / cbEnt) return;
    for (uint32_t i = 0; i < cEnt; ++i) {
      const uint8_t* e = page + i * cbEnt;
      RecoveredNode n{};
      n.entry.nid = LoadLe32(e);
      if (!Kept(n.entry.nid)) continue;
      n.entry.bidData = LoadId(e + (g.wide ? 8 : 4), g.wide);
      n.entry.bidSub = LoadId(e + (g.wide ? 16 : 8), g.wide);
      n.entry.nidParent = LoadLe32(e + (g.wide ? 24 : 12));
      n.pageBid = pageBid;
      if (!PlatformAppend(&index->nodes, &index->nodeCount, &index->nodeCapacity, n)) {
        ok = false;
        return;
      }
    }
  }
};

// Sorts by BID; a BID kept twice at one place is kept once, at two places
// it is dropped.
void SettleBlocks(RecoveryIndex* index) {
  RecoveredBlock* b = index->blocks;
  const uint32_t n = index->blockCount;
  std::sort(b, b + n, [](const RecoveredBlock& x, const RecoveredBlock& y) {
    return x.bid != y.bid ? x.bid < y.bid : x.ib < y.ib;
  });
  uint32_t out = 0;
  for (uint32_t i = 0; i < n;) {
    uint32_t j = i + 1;
    bool ambiguous = false;
    while (j < n && b[j].bid == b[i].bid) {
      if (b[j].ib != b[i].ib) ambiguous = true;
      ++j;
    }
    if (!ambiguous) b[out++] = b[i];
    i = j;
  }
  index->blockCount = out;
}

// Sorts by NID, the latest page first, and keeps one entry of each version
// of a node (its data and subnode BIDs), the one of the latest page.
void SettleNodes(RecoveryIndex* index) {
  RecoveredNode* v = index->nodes;
  const uint32_t n = index->nodeCount;
  const auto sameVersion = [](const RecoveredNode& x, const RecoveredNode& y) {
    return x.entry.nid == y.entry.nid && x.entry.bidData == y.entry.bidData &&
           x.entry.bidSub == y.entry.bidSub;
  };
  std::sort(v, v + n, [](const RecoveredNode& x, const RecoveredNode& y) {
    if (x.entry.nid != y.entry.nid) return x.entry.nid < y.entry.nid;
    if (x.entry.bidData != y.entry.bidData) return x.entry.bidData < y.entry.bidData;
    if (x.entry.bidSub != y.entry.bidSub) return x.entry.bidSub < y.entry.bidSub;
    return x.pageBid > y.pageBid;
  });
  uint32_t out = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (out == 0 || !sameVersion(v[out - 1], v[i])) v[out++] = v[i];
  index->nodeCount = out;
  std::sort(v, v + out, [](const RecoveredNode& x, const RecoveredNode& y) {
    return x.entry.nid != y.entry.nid ? x.entry.nid < y.entry.nid : x.pageBid > y.pageBid;
  });
}

}  // namespace

int NdbScanForRecovery(HostStream* stream, RecoveryIndex* index, NdbState* ndb) {
  if (ndb->host->aborted != 0 || StreamSeek(stream, HOST_SEEK_END, 0) != 0) return 0;
  const uint64_t fileSize = StreamTell(stream);
  if (fileSize == ~uint64_t{0}) return 0;

  const ScanGeometry g = GeometryOf(ndb);
  uint64_t* liveBids = nullptr;
  uint32_t liveCount = 0;
  if (!NdbCollectBlockIds(stream, &liveBids, &liveCount, ndb)) {
    PlatformFree(liveBids);
    return 0;
  }

  // The buffer keeps the last maxBlock bytes of the previous chunk before
  // the new one, so that every block ending in the chunk lies inside it.
  const uint32_t keep = g.maxBlock;
  auto* buffer = static_cast<uint8_t*>(PlatformAlloc(nullptr, uint64_t{keep} + kChunk));
  if (buffer == nullptr) {
    PlatformFree(liveBids);
    return 0;
  }
  Scanner scan{g, liveBids, liveCount, index};
  uint64_t next = 0;         // file offset of the next byte to read
  uint32_t held = 0;         // bytes in the buffer
  uint64_t bufferStart = 0;  // file offset of buffer[0]
  int result = 1;
  if (StreamSeek(stream, HOST_SEEK_SET, 0) != 0) result = 0;
  while (result != 0 && next < fileSize && scan.ok && ndb->host->aborted == 0) {
    if (held > keep) {
      std::memmove(buffer, buffer + held - keep, keep);
      bufferStart += held - keep;
      held = keep;
    }
    const uint64_t want64 = fileSize - next < kChunk ? fileSize - next : kChunk;
    const uint32_t got = StreamRead(stream, buffer + held, static_cast<uint32_t>(want64));
    if (got == 0) break;
    const uint64_t chunkStart = next;
    next += got;
    held += got;
    // Block ends that fall in this chunk.
    for (uint64_t end = (chunkStart / g.unit + 1) * g.unit; end <= next; end += g.unit)
      if (end - bufferStart >= g.blockTrailer)
        scan.TryBlock(buffer + (end - bufferStart), end, bufferStart);
    // Pages that end in it (a page is never larger than what is kept).
    for (uint64_t ib = chunkStart / g.pageSize * g.pageSize; ib + g.pageSize <= next;
         ib += g.pageSize)
      if (ib + g.pageSize > chunkStart && ib >= bufferStart)
        scan.TryPage(buffer + (ib - bufferStart), ib);
  }
  PlatformFree(buffer);
  PlatformFree(liveBids);
  index->bytesScanned = next;
  SettleBlocks(index);
  SettleNodes(index);
  if (!scan.ok || ndb->host->aborted != 0) return 0;
  return result;
}

void NdbReleaseRecovery(RecoveryIndex* index) {
  PlatformFree(index->blocks);
  PlatformFree(index->nodes);
  *index = RecoveryIndex{};
}

const RecoveredBlock* NdbFindRecoveredBlock(const RecoveryIndex* index, uint64_t bid) {
  if (index == nullptr || index->blocks == nullptr) return nullptr;
  const uint64_t key = bid & ~uint64_t{1};
  const RecoveredBlock* end = index->blocks + index->blockCount;
  const RecoveredBlock* at =
      std::lower_bound(static_cast<const RecoveredBlock*>(index->blocks), end, key,
                       [](const RecoveredBlock& b, uint64_t k) { return b.bid < k; });
  return at != end && at->bid == key ? at : nullptr;
}

const RecoveredNode* NdbFindRecoveredNode(const RecoveryIndex* index, uint32_t nid) {
  if (index == nullptr || index->nodes == nullptr) return nullptr;
  const RecoveredNode* end = index->nodes + index->nodeCount;
  const RecoveredNode* at =
      std::lower_bound(static_cast<const RecoveredNode*>(index->nodes), end, nid,
                       [](const RecoveredNode& n, uint32_t k) { return n.entry.nid < k; });
  return at != end && at->entry.nid == nid ? at : nullptr;
}
