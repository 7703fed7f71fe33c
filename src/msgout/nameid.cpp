// The named-property mapping of the message file ([MS-OXMSG] 2.2.3): every
// named property met while a message is written (in its attachments and
// embedded messages too) gets the next number of the extraction, and the
// top-level storage gets "__nameid_version1.0":
//   __substg1.0_00020102  GUID stream: 16-byte GUIDs of the property sets used
//   __substg1.0_00030102  entry stream: per number, name id or string offset
//                         (u32), kind word (u16), number (u16)
//   __substg1.0_00040102  string stream: per string name, u32 byte length,
//                         the UTF-16 name, zero bytes to a multiple of 4
//   __substg1.0_1BBB0102  bucket BBB = 0x000 + b (b 0-30): name id or name
//                         checksum (u32), kind word (u16), number (u16)
// Kind word = GUID index x 2 + (1 for a string name); GUID index 1 is
// PS_MAPI, 2 PS_PUBLIC_STRINGS, g >= 3 the (g - 3)th GUID of the GUID stream.
// Bucket b = (name id, or the CRC-32 of a string name's UTF-16 bytes, XOR
// the kind word) mod 31.
//
// Two ways of numbering: by default every named property of the store's
// map is carried, with its own property set and name; with the host option
// of the known names only, just the LIDs of the well-known table (with the
// set that table gives) and "Keywords", whose string stream then holds that
// one name.
#include <cstdlib>
#include <cstring>

#include "ltp/ltp.h"
#include "ltp/ltp_bytes.h"
#include "msgout/msgout.h"
#include "msgout/msgout_internal.h"
#include "platform/crc32.h"
#include "platform/heap.h"

namespace {

constexpr uint32_t kNoOutputIndex = 0xFFFF;
constexpr uint32_t kSlotStep = 256;
// CRC-32 ([MS-PST] 5.3) of the 16 UTF-16LE bytes of "Keywords".
constexpr uint32_t kKeywordsChecksum = 0x2EDA4D3B;
constexpr uint16_t kKeywordsKind = 5;  // PS_PUBLIC_STRINGS, string name
constexpr uint32_t kKeywordsBucket = 21;

int CompareNpid(const void* key, const void* entry) {
  const uint16_t a = *static_cast<const uint16_t*>(key);
  const uint16_t b = static_cast<const NamedPropEntry*>(entry)->npidOffset;
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool GrowSlots(ExtractState& x) {
  const uint32_t capacity = x.assignedCapacity + kSlotStep;
  void* p = PlatformAlloc(x.assignedNamed, uint64_t{capacity} * sizeof(NamedSlot));
  if (p == nullptr) {
    x.assignedNamed = nullptr;  // released by the failed reallocation
    x.assignedCapacity = 0;
    x.assignedCount = 0;
    return false;
  }
  x.assignedNamed = static_cast<NamedSlot*>(p);
  x.assignedCapacity = capacity;
  return true;
}

void WriteMappingEntry(void* stream, uint32_t first, uint16_t kind, uint16_t index) {
  uint8_t e[8];
  msgout::PutLe32(e, first);
  msgout::PutLe16(e + 4, kind);
  msgout::PutLe16(e + 6, index);
  (void)msgout::WriteBytes(stream, e, sizeof e);
}

void CreateOrNull(const char* text, void* parent, void** out) {
  uint16_t name[kStreamNameUnits];
  MakeFixedName(text, name);
  if (CreateSubStream(name, parent, out) != 0) *out = nullptr;
}

}  // namespace

namespace {

// Gives the property the next number unless it has one; false when it
// cannot be carried.  The message file numbers at most 0x7FFF named
// properties; one more is not carried.
bool Number(uint16_t* outputIndex, const NamedSlot& slot, ExtractState& x) {
  if (*outputIndex != kNoOutputIndex) return true;
  if (x.assignedCount >= kMaxNamedSlots || (x.assignedCount == x.assignedCapacity && !GrowSlots(x)))
    return false;
  x.assignedNamed[x.assignedCount] = slot;
  *outputIndex = static_cast<uint16_t>(x.assignedCount++);
  return true;
}

}  // namespace

void MapNamedPropertyTag(uint32_t* tag, ExtractState* ex) {
  ExtractState& x = *ex;
  const uint16_t npid = static_cast<uint16_t>((*tag >> 16) - 0x8000);
  uint16_t* outputIndex = nullptr;
  NamedSlot slot{};
  if (x.knownNamedOnly == 0) {
    StoreNamedEntry* e = ex->storeNames->state == 1 ? NameMapFind(ex->storeNames, npid) : nullptr;
    if (e != nullptr) {
      outputIndex = &e->outputIndex;
      slot = NamedSlot{e->id, 0, e->guidIndex, e->isString};
    }
  } else if (ex->ltp->namedPropMap != nullptr) {
    auto* e = static_cast<NamedPropEntry*>(std::bsearch(&npid, ex->ltp->namedPropMap,
                                                        ex->ltp->namedPropCount,
                                                        sizeof(NamedPropEntry), &CompareNpid));
    if (e != nullptr) {
      outputIndex = &e->outputIndex;
      slot = NamedSlot{e->lid, e->setIndex, 0, 0};
    }
  }
  if (outputIndex == nullptr || !Number(outputIndex, slot, x)) {
    *tag = 0;
    return;
  }
  *tag = (uint32_t{0x8000u + *outputIndex} << 16) | (*tag & 0xFFFF);
}

namespace {

// The file's GUID index of a store GUID index: PS_MAPI and PS_PUBLIC_STRINGS
// keep theirs, a GUID of the store's stream takes its place in the file's
// GUID stream (appended when first met).
uint16_t FileGuidIndex(uint16_t storeIndex, ExtractState* ex) {
  if (storeIndex < 3) return storeIndex;
  ExtractState& x = *ex;
  const uint8_t* guid = ex->storeNames->guids + (storeIndex - 3u) * 16;
  uint32_t p = 0;
  while (p < x.usedGuidCount && std::memcmp(x.usedGuids + 16 * p, guid, 16) != 0) ++p;
  if (p == x.usedGuidCount) {
    if (x.usedGuidCount == x.usedGuidCapacity) {
      const uint32_t capacity = x.usedGuidCapacity + 16;
      void* grown = PlatformAlloc(x.usedGuids, uint64_t{capacity} * 16);
      if (grown == nullptr) {
        x.usedGuids = nullptr;
        x.usedGuidCount = x.usedGuidCapacity = 0;
        x.failed = 1;
        return 2;
      }
      x.usedGuids = static_cast<uint8_t*>(grown);
      x.usedGuidCapacity = capacity;
    }
    std::memcpy(x.usedGuids + 16 * p, guid, 16);
    ++x.usedGuidCount;
  }
  return static_cast<uint16_t>(p + 3);
}

// One entry of a property of the store's whole map.
void WriteStoreNameEntry(const NamedSlot* slot, uint16_t n, ExtractState* ex) {
  ExtractState& x = *ex;
  const uint16_t guidIndex = FileGuidIndex(slot->guidIndex, ex);
  if (slot->isString == 0) {
    const uint16_t kind = static_cast<uint16_t>(guidIndex << 1);
    (void)AppendBucketEntry(x.nameIdStorage, slot->lid, kind, n, (slot->lid ^ kind) % kBucketCount,
                            ex);
    WriteMappingEntry(x.entryStream, slot->lid, kind, n);
    return;
  }
  // The name was checked against the store's string stream when it was read.
  const uint8_t* at = ex->storeNames->strings + slot->lid;
  const uint32_t length = ltp::Get32(at);
  const uint32_t offset = x.stringBytes;
  x.stringBytes += msgout::WriteU32(x.stringStream, length);
  x.stringBytes += msgout::WriteBytes(x.stringStream, at + 4, length);
  x.stringBytes += msgout::WriteZeros(x.stringStream, (4 - length % 4) % 4);
  const uint16_t kind = static_cast<uint16_t>((guidIndex << 1) | 1);
  const uint32_t checksum = StoreCrc32(at + 4, length);
  (void)AppendBucketEntry(x.nameIdStorage, checksum, kind, n, (checksum ^ kind) % kBucketCount, ex);
  WriteMappingEntry(x.entryStream, offset, kind, n);
}

}  // namespace

int OpenNameIdStorage(void* storage, ExtractState* ex) {
  ExtractState& x = *ex;
  uint16_t name[kStreamNameUnits];
  MakeFixedName("__nameid_version1.0", name);
  if (CreateSubStorage(name, storage, &x.nameIdStorage) != 0) {
    x.nameIdStorage = nullptr;
    return 0;
  }
  CreateOrNull("__substg1.0_00020102", x.nameIdStorage, &x.guidStream);
  if (x.guidStream == nullptr) {
    ReleaseHandle(&x.nameIdStorage);
    return 0;
  }
  CreateOrNull("__substg1.0_00030102", x.nameIdStorage, &x.entryStream);
  if (x.entryStream == nullptr) {
    ReleaseHandle(&x.guidStream);
    ReleaseHandle(&x.nameIdStorage);
    return 0;
  }
  if (x.knownNamedOnly == 0) {
    // The names are written as their entries are (the stream may stay empty).
    CreateOrNull("__substg1.0_00040102", x.nameIdStorage, &x.stringStream);
    x.stringBytes = 0;
    return 1;
  }
  void* strings = nullptr;
  CreateOrNull("__substg1.0_00040102", x.nameIdStorage, &strings);
  if (strings != nullptr) {
    static const char kKeywords[] = "Keywords";
    uint8_t text[4 + 16];
    msgout::PutLe32(text, 16);
    for (int i = 0; i < 8; ++i)
      msgout::PutLe16(text + 4 + 2 * i, static_cast<uint8_t>(kKeywords[i]));
    (void)msgout::WriteBytes(strings, text, sizeof text);
    ReleaseHandle(&strings);
  }
  return 1;
}

int AppendBucketEntry(void* storage, uint32_t id, uint16_t kind, uint16_t index, uint32_t bucket,
                      ExtractState* ex) {
  BucketStream& b = ex->bucketStreams[bucket % kBucketCount];
  if (b.open == 0) {
    uint16_t name[kStreamNameUnits];
    MakeValueStreamName(((0x1000u + bucket) << 16) | 0x0102, name);
    if (CreateSubStream(name, storage, &b.handle) != 0) {
      b.handle = nullptr;
      return 0;
    }
    b.open = 1;
  }
  WriteMappingEntry(b.handle, id, kind, index);
  return 1;
}

void WriteNameIdEntry(const NamedSlot* slot, uint32_t index, ExtractState* ex) {
  ExtractState& x = *ex;
  const uint16_t n = static_cast<uint16_t>(index);
  if (x.knownNamedOnly == 0) {
    WriteStoreNameEntry(slot, n, ex);
    return;
  }
  if (slot->setIndex >= kPropertySetCount) {
    // "Keywords" (and the LID 0 row of the table): a string name whose
    // offset in the string stream is 0.
    (void)AppendBucketEntry(x.nameIdStorage, kKeywordsChecksum, kKeywordsKind, n, kKeywordsBucket,
                            ex);
    WriteMappingEntry(x.entryStream, slot->lid, kKeywordsKind, n);
    return;
  }
  uint32_t p = 0;
  while (p < x.usedSetCount && x.usedSets[p] != slot->setIndex) ++p;
  if (p == x.usedSetCount) x.usedSets[x.usedSetCount++] = slot->setIndex;
  const uint16_t kind = static_cast<uint16_t>((p + 3) * 2);
  (void)AppendBucketEntry(x.nameIdStorage, slot->lid, kind, n, (kind ^ slot->lid) % kBucketCount,
                          ex);
  WriteMappingEntry(x.entryStream, slot->lid, kind, n);
}

void WriteNameIdGuids(ExtractState* ex) {
  ExtractState& x = *ex;
  for (uint32_t i = 0; i < x.usedSetCount; ++i)
    (void)msgout::WriteBytes(x.guidStream, PropertySetGuidTable[x.usedSets[i]], 16);
  x.usedSetCount = 0;
  if (x.usedGuidCount != 0)
    (void)msgout::WriteBytes(x.guidStream, x.usedGuids, 16 * x.usedGuidCount);
  x.usedGuidCount = 0;
}

void WriteNameIdStorage(void* storage, ExtractState* ex) {
  if (!OpenNameIdStorage(storage, ex)) return;
  ExtractState& x = *ex;
  for (uint32_t n = 0; n < x.assignedCount; ++n) WriteNameIdEntry(&x.assignedNamed[n], n, ex);
  WriteNameIdGuids(ex);
}

void EndNamedPropertyState(ExtractState* ex) {
  ExtractState& x = *ex;
  PlatformFree(x.assignedNamed);
  x.assignedNamed = nullptr;
  x.assignedCapacity = 0;
  x.assignedCount = 0;
  x.usedSetCount = 0;
  for (uint32_t i = 0; i < ex->ltp->namedPropCount && ex->ltp->namedPropMap != nullptr; ++i)
    ex->ltp->namedPropMap[i].outputIndex = kNoOutputIndex;
  for (uint32_t i = 0; i < ex->storeNames->count; ++i)
    ex->storeNames->entries[i].outputIndex = kNoOutputIndex;
  PlatformFree(x.usedGuids);
  x.usedGuids = nullptr;
  x.usedGuidCount = x.usedGuidCapacity = 0;
  ReleaseHandle(&x.stringStream);
  x.stringBytes = 0;
  for (BucketStream& b : x.bucketStreams) {
    if (b.open != 0) ReleaseHandle(&b.handle);
    b = BucketStream{};
  }
  ReleaseHandle(&x.guidStream);
  ReleaseHandle(&x.entryStream);
  ReleaseHandle(&x.nameIdStorage);
}
