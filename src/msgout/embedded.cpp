// Objects (PtypObject, 0x000D): the property's 8-byte heap item names a
// subnode (u32 NID, then u32 size) that holds either a whole message, written
// into the sub-storage "__substg1.0_" + tag by the message writer, or an OLE
// compound file (attach method 6), which the host opens from memory and
// copies into the sub-storage.
//
// Host calls for the copy, through the store stream's create operation:
//   kind 22, flags 1: memory stream; 40-byte block {u32 40 at 0, buffer
//     address at 8, u64 length at 16, zero bytes 24-39}
//   kind 35, flags 1: storage opened on it; block {memory stream's u64
//     handle at 0, 0 at byte 8, u32 1 at byte 520}
// The opened storage answers get-info 4 (no buffer) and 5 (its 16-byte class
// identifier) and holds at byte 96 the address of a second table of
// operations whose operation at byte 16 copies it: (storage, 0, 0, 0,
// destination storage).
#include <cstring>

#include "kestut.h"
#include "ltp/ltp_bytes.h"
#include "msgout/msgout.h"
#include "msgout/msgout_internal.h"
#include "ndb/ndb.h"

namespace {

constexpr uint32_t kCreateMemoryStream = 22;
constexpr uint32_t kCreateStorage = 35;
constexpr uint32_t kInfoStorageReady = 4;
constexpr uint32_t kInfoClassId = 5;
constexpr size_t kCopyTableOffset = 96;
constexpr size_t kCopyOperation = 16;

using StorageCopyFn = int32_t (*)(void* storage, uint64_t, uint64_t, uint64_t, void* destination);

void CloseHostObject(HostStream* object) {
  if (object != nullptr && object->close != nullptr) (void)object->close(object);
}

// Offers the object's data to the host as a compound file and copies what it
// opens into `destination` with the class identifier it reports.
void CopyCompoundObject(HostStream* stream, void* destination, uint64_t bidData, ExtractState* ex) {
  if (stream->create == nullptr) return;
  msgout::Gathered data{};
  if (!msgout::GatherSubnodeData(stream, bidData, &data, ex) || !data.found ||
      data.bytes.length == 0)
    return;

  uint8_t memoryParams[40] = {};
  msgout::PutLe32(memoryParams, 40);
  const uint64_t address = reinterpret_cast<uintptr_t>(data.bytes.data);
  const uint64_t length = data.bytes.length;
  std::memcpy(memoryParams + 8, &address, 8);
  std::memcpy(memoryParams + 16, &length, 8);
  HostStream* memory = nullptr;
  if (stream->create(&memory, kCreateMemoryStream, memoryParams, 1) != 0 || memory == nullptr)
    return;

  uint8_t storageParams[528] = {};
  const uint64_t memoryHandle = reinterpret_cast<uintptr_t>(memory);
  std::memcpy(storageParams, &memoryHandle, 8);
  msgout::PutLe32(storageParams + 520, 1);
  HostStream* opened = nullptr;
  if (stream->create(&opened, kCreateStorage, storageParams, 1) == 0 && opened != nullptr) {
    uint8_t classId[16] = {};
    if (opened->getInfo != nullptr && opened->getInfo(opened, kInfoStorageReady, nullptr) == 0 &&
        opened->getInfo(opened, kInfoClassId, classId) == 0) {
      const uint8_t* table = nullptr;
      std::memcpy(&table, reinterpret_cast<const uint8_t*>(opened) + kCopyTableOffset,
                  sizeof table);
      StorageCopyFn copy = nullptr;
      if (table != nullptr) std::memcpy(&copy, table + kCopyOperation, sizeof copy);
      if (copy != nullptr) (void)copy(opened, 0, 0, 0, destination);
      (void)IOSetInfo(destination, IO_CREATE_ROOTSTORAGE, 1, classId);
    }
    CloseHostObject(opened);
  }
  CloseHostObject(memory);
}

// An embedded message that repeats a level above it (its data or its subnode
// tree) would be written without end.
bool RepeatsAnAncestor(const ExtractState& x, const SubnodeEntry& e) {
  for (uint32_t k = 0; k <= x.embedDepth; ++k) {
    if (x.chain[k].bidData == e.bidData) return true;
    if (e.bidSub != 0 && x.chain[k].bidSub == e.bidSub) return true;
  }
  return false;
}

}  // namespace

void WriteEmbeddedObject(HostStream* stream, void* storage, uint32_t tag, const uint8_t* item,
                         const SubnodeList* subnodes, ExtractState* ex) {
  ExtractState& x = *ex;
  const SubnodeEntry* e = msgout::FindListedSubnode(subnodes, ltp::Get32(item));
  if (e == nullptr) return;
  if (x.embedDepth >= kMaxEmbedDepth || RepeatsAnAncestor(x, *e)) {
    x.failed = 1;  // a damaged store: the message cannot be written whole
    return;
  }
  uint16_t name[kStreamNameUnits];
  MakeValueStreamName(tag, name);
  void* sub = nullptr;
  if (CreateSubStorage(name, storage, &sub) != 0) return;

  ++x.embedDepth;
  x.chain[x.embedDepth] = EmbedLevel{e->bidData, e->bidSub};
  const NodeEntry node{e->nid, e->bidData, e->bidSub, 0};
  const int32_t r = WriteMessageStorage(stream, sub, &node, nullptr, nullptr, ex);
  // Data that is not a property context may be an OLE storage.  (A message
  // was written otherwise: its data would not open as a compound file.)
  if (r == ExtractNoProperties) CopyCompoundObject(stream, sub, e->bidData, ex);
  ReleaseHandle(&sub);
  --x.embedDepth;
}
