// The store's name-to-id map ([MS-PST] 2.4.7) as far as the filter keeps it:
// numeric names found in the well-known LID table, and the string name
// "Keywords".
//
// NAMEID record of PidTagNameidStreamEntry (8 bytes):
//   0 u32 dwPropertyID  LID, or byte offset of the name in the string stream
//   4 u16 N (bit 0, 1 = string name) and wGuid (bits 1-15, not used)
//   6 u16 wPropIdx      property id = 0x8000 + wPropIdx
// String stream entry: u32 byte length, then the UTF-16 name.
#include <cstdlib>
#include <cstring>

#include "hostcall/host_calls.h"
#include "kestut.h"
#include "ltp/ltp.h"
#include "ltp/ltp_bytes.h"
#include "ndb/ndb.h"
#include "platform/heap.h"

using ltp::Get16;
using ltp::Get32;
using ltp::HidBlockIndex;
using ltp::HidIndex;
using ltp::HidType;

// PSETID_Common, _Note, _Task, _Appointment, _Meeting, _Log, _Address, as GUID bytes.
const uint8_t PropertySetGuidTable[7][16] = {
    {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x46},
    {0x0E, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x46},
    {0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x46},
    {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x46},
    {0x90, 0xDA, 0xD8, 0x6E, 0x0B, 0x45, 0x1B, 0x10, 0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13,
     0x05},
    {0x0A, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x46},
    {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x46},
};

// Sorted by LID, no LID repeated; set index 7 is the LID 0 entry.
const WellKnownLid WellKnownLidTable[kWellKnownLidCount] = {
    {0x0000, 7}, {0x0003, 4}, {0x0021, 4}, {0x0023, 4}, {0x8005, 6}, {0x8006, 6}, {0x8007, 6},
    {0x800E, 6}, {0x8010, 6}, {0x801A, 6}, {0x801B, 6}, {0x801C, 6}, {0x8022, 6}, {0x8023, 6},
    {0x8025, 6}, {0x8026, 6}, {0x8027, 6}, {0x8028, 6}, {0x8029, 6}, {0x802B, 6}, {0x8045, 6},
    {0x8046, 6}, {0x8047, 6}, {0x8048, 6}, {0x8049, 6}, {0x804A, 6}, {0x804F, 6}, {0x8050, 6},
    {0x8051, 6}, {0x8052, 6}, {0x8054, 6}, {0x8055, 6}, {0x8057, 6}, {0x8062, 6}, {0x8080, 6},
    {0x8082, 6}, {0x8083, 6}, {0x8084, 6}, {0x8085, 6}, {0x8090, 6}, {0x8092, 6}, {0x8093, 6},
    {0x8094, 6}, {0x8095, 6}, {0x80A0, 6}, {0x80A2, 6}, {0x80A3, 6}, {0x80A4, 6}, {0x80A5, 6},
    {0x80B2, 6}, {0x80B3, 6}, {0x80B4, 6}, {0x80C2, 6}, {0x80C3, 6}, {0x80C4, 6}, {0x80D2, 6},
    {0x80D3, 6}, {0x80D4, 6}, {0x80D5, 6}, {0x80D8, 6}, {0x80DA, 6}, {0x80DB, 6}, {0x80DC, 6},
    {0x80DD, 6}, {0x8101, 2}, {0x8102, 2}, {0x8103, 2}, {0x8104, 2}, {0x8105, 2}, {0x8110, 2},
    {0x8111, 2}, {0x8112, 2}, {0x8113, 2}, {0x811C, 2}, {0x811F, 2}, {0x8121, 2}, {0x8123, 2},
    {0x8124, 2}, {0x8126, 2}, {0x8127, 2}, {0x8129, 2}, {0x812A, 2}, {0x812C, 2}, {0x8200, 3},
    {0x8201, 3}, {0x8205, 3}, {0x8207, 3}, {0x8208, 3}, {0x8209, 3}, {0x820D, 3}, {0x820E, 3},
    {0x8213, 3}, {0x8214, 3}, {0x8215, 3}, {0x8217, 3}, {0x8218, 3}, {0x8223, 3}, {0x8224, 3},
    {0x8229, 3}, {0x8231, 3}, {0x8232, 3}, {0x8234, 3}, {0x8235, 3}, {0x8236, 3}, {0x8241, 3},
    {0x8242, 3}, {0x8243, 3}, {0x8244, 3}, {0x8245, 3}, {0x8246, 3}, {0x8247, 3}, {0x8248, 3},
    {0x8249, 3}, {0x8256, 3}, {0x8257, 3}, {0x8259, 3}, {0x825A, 3}, {0x8501, 0}, {0x8502, 0},
    {0x8503, 0}, {0x8506, 0}, {0x850E, 0}, {0x8510, 0}, {0x8516, 0}, {0x8517, 0}, {0x8518, 0},
    {0x8530, 0}, {0x8534, 0}, {0x8535, 0}, {0x8539, 0}, {0x853A, 0}, {0x8540, 0}, {0x8552, 0},
    {0x8554, 0}, {0x8560, 0}, {0x8584, 0}, {0x8585, 0}, {0x8586, 0}, {0x8700, 5}, {0x8706, 5},
    {0x8707, 5}, {0x8708, 5}, {0x870C, 5}, {0x870E, 5}, {0x870F, 5}, {0x8710, 5}, {0x8711, 5},
    {0x8712, 5}, {0x8B00, 1}, {0x8B02, 1}, {0x8B03, 1}, {0x8B04, 1}, {0x8B05, 1},
};

namespace {

constexpr uint32_t kInitialEntries = 153;
constexpr uint32_t kGrowthStep = 128;
constexpr uint32_t kCapacityLimit = 0x15555555;  // capacity x 12 bytes would pass 32 bits
constexpr uint32_t kAbortNoMemory = 9;
constexpr uint32_t kAbortFirstAlloc = 461;

int CompareLid(const void* key, const void* row) {
  const uint32_t a = *static_cast<const uint32_t*>(key);
  const uint32_t b = static_cast<const WellKnownLid*>(row)->lid;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The entry at `offset` must be a name of exactly eight units lying wholly
// inside the stream (length field and 16 bytes of name).
bool IsKeywords(const uint8_t* strings, uint32_t length, uint32_t offset) {
  if (offset >= length || length - offset < 20) return false;
  if (Get32(strings + offset) != 16) return false;
  uint16_t name[9];
  for (int i = 0; i < 8; ++i) name[i] = Get16(strings + offset + 4 + 2 * i);
  name[8] = 0;
  return UTwsstrcmp(name, "Keywords") == 0;
}

}  // namespace

void NameMapBuild(const uint8_t* entries, uint32_t entriesLength, const uint8_t* strings,
                  uint32_t stringsLength, LtpState* ltp, HostCalls* host) {
  PlatformFree(ltp->namedPropMap);
  ltp->namedPropMap = nullptr;
  ltp->namedPropCount = 0;
  auto* map = static_cast<NamedPropEntry*>(
      PlatformAlloc(nullptr, uint64_t{kInitialEntries} * sizeof(NamedPropEntry)));
  if (map == nullptr) {
    SoAbort(host, kAbortFirstAlloc);
    return;
  }
  uint32_t capacity = kInitialEntries;
  uint32_t count = 0;
  for (uint32_t k = 0; entries != nullptr && k < entriesLength / 8; ++k) {
    const uint8_t* rec = entries + 8 * k;
    const uint32_t id = Get32(rec);
    const bool stringName = (Get16(rec + 4) & 1) != 0;
    const uint16_t propIdx = Get16(rec + 6);
    NamedPropEntry entry{0, 0, propIdx, 0xFFFF};
    if (stringName) {
      if (strings == nullptr || !IsKeywords(strings, stringsLength, id)) continue;
      entry.setIndex = 8;
    } else {
      const auto* row = static_cast<const WellKnownLid*>(std::bsearch(
          &id, WellKnownLidTable, kWellKnownLidCount, sizeof(WellKnownLid), CompareLid));
      if (row == nullptr) continue;
      entry.lid = id;
      entry.setIndex = row->setIndex;
    }
    if (count == capacity) {
      const uint32_t grown = capacity + kGrowthStep;
      if (grown >= kCapacityLimit) {
        SoAbort(host, kAbortNoMemory);
        break;
      }
      map = static_cast<NamedPropEntry*>(
          PlatformAlloc(map, uint64_t{grown} * sizeof(NamedPropEntry)));
      if (map == nullptr) {
        count = 0;
        break;
      }
      capacity = grown;
    }
    map[count++] = entry;
  }
  if (map != nullptr && count >= 1 && count < kInitialEntries)
    map =
        static_cast<NamedPropEntry*>(PlatformAlloc(map, uint64_t{count} * sizeof(NamedPropEntry)));
  if (map == nullptr) {
    SoAbort(host, kAbortNoMemory);
    count = 0;
  }
  ltp->namedPropMap = map;
  ltp->namedPropCount = count;
}

namespace {

// Locates a stream value from its HNID: a subnode read into `owned`, or a
// heap allocation of the context.  0 when it cannot be located.
int LocateStream(HostStream* stream, PropContext* pc, uint32_t hnid, BlockBuffer* owned,
                 const uint8_t** data, uint32_t* length, NdbState* ndb) {
  if (HidIndex(hnid) == 0) return 0;
  if (HidType(hnid) != 0) {
    if (!PcReadSubnodeValue(stream, hnid, pc, owned, ndb) || owned->data == nullptr) return 0;
    *data = owned->data;
    *length = owned->length;
    return 1;
  }
  const HeapBlock* block = &pc->firstBlock;
  if (HidBlockIndex(hnid) != 0) {
    HeapBlock* found = nullptr;
    if (!HnFindBlock(stream, &pc->blocks, &pc->cache, HidBlockIndex(hnid), &found, ndb)) return 0;
    block = found;
  }
  AllocRange r;
  if (!HnAllocUsable(block, HidIndex(hnid), &r)) return 0;
  *data = block->data.data + r.start;
  *length = r.end - r.start;
  return 1;
}

}  // namespace

int NameMapLoad(HostStream* stream, uint64_t bidData, uint64_t bidSub, LtpState* ltp,
                NdbState* ndb) {
  PropContext pc{};
  if (!PcOpen(stream, bidData, &pc, ndb)) return 0;
  pc.bidSub = bidSub;
  BlockBuffer entryBuf{};
  BlockBuffer stringBuf{};
  int built = 0;
  uint32_t entryHnid = 0;
  uint32_t stringHnid = 0;
  const uint8_t* entries = nullptr;
  uint32_t entriesLength = 0;
  const uint8_t* strings = nullptr;
  uint32_t stringsLength = 0;
  if (pc.recordsSize >= 8 && PcGetSelected(0x00030102, &pc, &entryHnid) &&
      LocateStream(stream, &pc, entryHnid, &entryBuf, &entries, &entriesLength, ndb)) {
    // A block looked up for the string stream may move the cache array, not
    // the block data that `entries` points into.
    bool stringsOk = true;
    if (PcGetSelected(0x00040102, &pc, &stringHnid) && stringHnid != 0)
      stringsOk = LocateStream(stream, &pc, stringHnid, &stringBuf, &strings, &stringsLength, ndb);
    if (stringsOk) {
      NameMapBuild(entries, entriesLength, strings, stringsLength, ltp, ndb->host);
      built = 1;
    }
  }
  ReleaseBlockBuffer(&entryBuf);
  ReleaseBlockBuffer(&stringBuf);
  PcClose(&pc, ndb);
  return built;
}

namespace {

// A heap copy of a located stream value (null when empty or refused).
uint8_t* CopyOf(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return nullptr;
  auto* copy = static_cast<uint8_t*>(PlatformAlloc(nullptr, length));
  if (copy != nullptr) std::memcpy(copy, data, length);
  return copy;
}

// Locates the value of `tag` (an HNID record) and copies it.
void CopyStreamValue(HostStream* stream, PropContext* pc, uint32_t tag, uint8_t** out,
                     uint32_t* length, NdbState* ndb) {
  *out = nullptr;
  *length = 0;
  uint32_t hnid = 0;
  if (!PcGetSelected(tag, pc, &hnid) || hnid == 0) return;
  BlockBuffer owned{};
  const uint8_t* data = nullptr;
  uint32_t n = 0;
  if (LocateStream(stream, pc, hnid, &owned, &data, &n, ndb)) {
    *out = CopyOf(data, n);
    if (*out != nullptr) *length = n;
  }
  ReleaseBlockBuffer(&owned);
}

int CompareEntryNpid(const void* a, const void* b) {
  const auto* x = static_cast<const StoreNamedEntry*>(a);
  const auto* y = static_cast<const StoreNamedEntry*>(b);
  // A damaged map may give one id twice: the order among those is by their
  // other fields, so that every run keeps the same one.
  if (x->npid != y->npid) return x->npid < y->npid ? -1 : 1;
  if (x->id != y->id) return x->id < y->id ? -1 : 1;
  if (x->guidIndex != y->guidIndex) return x->guidIndex < y->guidIndex ? -1 : 1;
  return x->isString < y->isString ? -1 : (x->isString > y->isString ? 1 : 0);
}

}  // namespace

void NameMapRelease(StoreNameMap* map) {
  PlatformFree(map->entries);
  PlatformFree(map->guids);
  PlatformFree(map->strings);
  *map = StoreNameMap{};
}

void NameMapLoadAll(HostStream* stream, const NodeEntry* node, StoreNameMap* map, NdbState* ndb) {
  NameMapRelease(map);
  map->state = 2;
  PropContext pc{};
  if (node->nid == 0 || !PcOpen(stream, node->bidData, &pc, ndb)) return;
  pc.bidSub = node->bidSub;
  uint8_t* entries = nullptr;
  uint32_t entryBytes = 0;
  CopyStreamValue(stream, &pc, 0x00020102, &map->guids, &map->guidBytes, ndb);
  CopyStreamValue(stream, &pc, 0x00030102, &entries, &entryBytes, ndb);
  CopyStreamValue(stream, &pc, 0x00040102, &map->strings, &map->stringBytes, ndb);
  PcClose(&pc, ndb);

  const uint32_t n = entryBytes / 8;
  if (n != 0)
    map->entries = static_cast<StoreNamedEntry*>(
        PlatformAlloc(nullptr, uint64_t{n} * sizeof(StoreNamedEntry)));
  for (uint32_t k = 0; map->entries != nullptr && k < n; ++k) {
    const uint8_t* rec = entries + 8 * k;
    StoreNamedEntry e{Get32(rec), Get16(rec + 6), static_cast<uint16_t>(Get16(rec + 4) >> 1),
                      static_cast<uint16_t>(Get16(rec + 4) & 1), 0xFFFF};
    // Kept only when its GUID and name lie inside their streams.
    if (e.guidIndex == 0) continue;
    if (e.guidIndex >= 3 && uint64_t{e.guidIndex - 3u} * 16 + 16 > map->guidBytes) continue;
    if (e.isString != 0) {
      if (map->strings == nullptr || e.id >= map->stringBytes || map->stringBytes - e.id < 4)
        continue;
      const uint32_t length = Get32(map->strings + e.id);
      if (length % 2 != 0 || length > map->stringBytes - e.id - 4) continue;
    }
    map->entries[map->count++] = e;
  }
  PlatformFree(entries);
  if (map->count > 1)
    std::qsort(map->entries, map->count, sizeof(StoreNamedEntry), &CompareEntryNpid);
  // One entry per property id.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < map->count; ++i)
    if (kept == 0 || map->entries[kept - 1].npid != map->entries[i].npid)
      map->entries[kept++] = map->entries[i];
  map->count = kept;
  map->state = 1;
}

StoreNamedEntry* NameMapFind(StoreNameMap* map, uint16_t npid) {
  uint32_t lo = 0, hi = map->count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (map->entries[mid].npid < npid)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < map->count && map->entries[lo].npid == npid ? &map->entries[lo] : nullptr;
}
