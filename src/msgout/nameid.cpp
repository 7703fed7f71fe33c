// The named-property mapping of the message file ([MS-OXMSG] 2.2.3): every
// named property met while a message is written (in its attachments and
// embedded messages too) gets the next number of the extraction, and the
// top-level storage gets "__nameid_version1.0":
//   __substg1.0_00020102  GUID stream: 16-byte GUIDs of the property sets used
//   __substg1.0_00030102  entry stream: per number, name id or string offset
//                         (u32), kind word (u16), number (u16)
//   __substg1.0_00040102  string stream: u32 16, then "Keywords" in UTF-16
//   __substg1.0_1BBB0102  bucket BBB = 0x000 + b (b 0-30): name id or name
//                         checksum (u32), kind word (u16), number (u16)
// Kind word = GUID index x 2 + (1 for a string name); GUID index 2 is
// PS_PUBLIC_STRINGS, index g >= 3 the (g - 3)th GUID of the GUID stream.
#include <cstdlib>
#include <cstring>

#include "ltp/ltp.h"
#include "msgout/msgout.h"
#include "msgout/msgout_internal.h"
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

void MapNamedPropertyTag(uint32_t* tag, FilterInstance* inst) {
  ExtractState& x = inst->extract;
  const uint16_t npid = static_cast<uint16_t>((*tag >> 16) - 0x8000);
  // A store whose map did not load has no table to search.
  auto* entry = inst->namedPropMap == nullptr
                    ? nullptr
                    : static_cast<NamedPropEntry*>(std::bsearch(&npid, inst->namedPropMap,
                                                                inst->namedPropCount,
                                                                sizeof(NamedPropEntry), &CompareNpid));
  if (entry == nullptr) {
    *tag = 0;
    return;
  }
  if (entry->outputIndex == kNoOutputIndex) {
    // The message file numbers at most 0x7FFF named properties; one more
    // is not carried.
    if (x.assignedCount >= kMaxNamedSlots ||
        (x.assignedCount == x.assignedCapacity && !GrowSlots(x))) {
      *tag = 0;
      return;
    }
    x.assignedNamed[x.assignedCount] = NamedSlot{entry->lid, entry->setIndex};
    entry->outputIndex = static_cast<uint16_t>(x.assignedCount++);
  }
  *tag = (uint32_t{0x8000u + entry->outputIndex} << 16) | (*tag & 0xFFFF);
}

int OpenNameIdStorage(void* storage, FilterInstance* inst) {
  ExtractState& x = inst->extract;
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
  void* strings = nullptr;
  CreateOrNull("__substg1.0_00040102", x.nameIdStorage, &strings);
  if (strings != nullptr) {
    static const char kKeywords[] = "Keywords";
    uint8_t text[4 + 16];
    msgout::PutLe32(text, 16);
    for (int i = 0; i < 8; ++i) msgout::PutLe16(text + 4 + 2 * i, static_cast<uint8_t>(kKeywords[i]));
    (void)msgout::WriteBytes(strings, text, sizeof text);
    ReleaseHandle(&strings);
  }
  return 1;
}

int AppendBucketEntry(void* storage, uint32_t id, uint16_t kind, uint16_t index, uint32_t bucket,
                      FilterInstance* inst) {
  BucketStream& b = inst->extract.bucketStreams[bucket % kBucketCount];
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

void WriteNameIdEntry(const NamedSlot* slot, uint32_t index, FilterInstance* inst) {
  ExtractState& x = inst->extract;
  const uint16_t n = static_cast<uint16_t>(index);
  if (slot->setIndex >= kPropertySetCount) {
    // "Keywords" (and the LID 0 row of the table): a string name whose
    // offset in the string stream is 0.
    (void)AppendBucketEntry(x.nameIdStorage, kKeywordsChecksum, kKeywordsKind, n, kKeywordsBucket,
                            inst);
    WriteMappingEntry(x.entryStream, slot->lid, kKeywordsKind, n);
    return;
  }
  uint32_t p = 0;
  while (p < x.usedSetCount && x.usedSets[p] != slot->setIndex) ++p;
  if (p == x.usedSetCount) x.usedSets[x.usedSetCount++] = slot->setIndex;
  const uint16_t kind = static_cast<uint16_t>((p + 3) * 2);
  (void)AppendBucketEntry(x.nameIdStorage, slot->lid, kind, n, (kind ^ slot->lid) % kBucketCount, inst);
  WriteMappingEntry(x.entryStream, slot->lid, kind, n);
}

void WriteNameIdGuids(FilterInstance* inst) {
  ExtractState& x = inst->extract;
  for (uint32_t i = 0; i < x.usedSetCount; ++i)
    (void)msgout::WriteBytes(x.guidStream, PropertySetGuidTable[x.usedSets[i]], 16);
  x.usedSetCount = 0;
}

void WriteNameIdStorage(void* storage, FilterInstance* inst) {
  if (!OpenNameIdStorage(storage, inst)) return;
  ExtractState& x = inst->extract;
  for (uint32_t n = 0; n < x.assignedCount; ++n) WriteNameIdEntry(&x.assignedNamed[n], n, inst);
  WriteNameIdGuids(inst);
}

void EndNamedPropertyState(FilterInstance* inst) {
  ExtractState& x = inst->extract;
  PlatformFree(x.assignedNamed);
  x.assignedNamed = nullptr;
  x.assignedCapacity = 0;
  x.assignedCount = 0;
  x.usedSetCount = 0;
  for (uint32_t i = 0; i < inst->namedPropCount && inst->namedPropMap != nullptr; ++i)
    inst->namedPropMap[i].outputIndex = kNoOutputIndex;
  for (BucketStream& b : x.bucketStreams) {
    if (b.open != 0) ReleaseHandle(&b.handle);
    b = BucketStream{};
  }
  ReleaseHandle(&x.guidStream);
  ReleaseHandle(&x.entryStream);
  ReleaseHandle(&x.nameIdStorage);
}
