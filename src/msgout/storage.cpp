// Storages and streams of the message file, their names, and the reads of
// value bytes that every writer shares.
//
// IOCreate parameter block of a sub-storage (34) or stream (33): the
// parent's u64 handle, then the UTF-16 name with its terminating zero.
#include <cstring>

#include "kestut.h"
#include "ltp/ltp.h"
#include "ltp/ltp_bytes.h"
#include "msgout/msgout.h"
#include "msgout/msgout_internal.h"
#include "ndb/ndb.h"
#include "platform/heap.h"

namespace {

constexpr uint32_t kStorageFlags = 0x1012;
constexpr uint32_t kStreamFlags = 0x12;
constexpr char kHex[] = "0123456789ABCDEF";

int32_t CreateNamed(uint32_t type, uint32_t flags, const uint16_t* name, void* parent, void** out) {
  *out = nullptr;
  if (parent == nullptr || name == nullptr) return -1;
  uint8_t block[8 + 2 * kStreamNameUnits] = {};
  const uint64_t handle = reinterpret_cast<uintptr_t>(parent);
  std::memcpy(block, &handle, 8);
  for (int i = 0; i < kStreamNameUnits - 1 && name[i] != 0; ++i)
    msgout::PutLe16(block + 8 + 2 * i, name[i]);
  const int32_t r = IOCreate(out, type, block, flags);
  if (r != 0) *out = nullptr;
  return r != 0 ? r : (*out == nullptr ? -1 : 0);
}

size_t NameLength(const uint16_t* name) {
  size_t n = 0;
  while (n < kStreamNameUnits - 1 && name[n] != 0) ++n;
  return n;
}

void AppendHex8(uint16_t* name, uint32_t value) {
  size_t n = NameLength(name);
  if (n + 8 > kStreamNameUnits - 1) return;
  for (int i = 0; i < 8; ++i)
    name[n + i] = static_cast<uint8_t>(kHex[(value >> (28 - 4 * i)) & 0xF]);
  name[n + 8] = 0;
}

}  // namespace

int32_t CreateSubStorage(const uint16_t* name, void* parent, void** out) {
  return CreateNamed(IO_CREATE_SUBSTORAGE, kStorageFlags, name, parent, out);
}

int32_t CreateSubStream(const uint16_t* name, void* parent, void** out) {
  return CreateNamed(IO_CREATE_STREAM, kStreamFlags, name, parent, out);
}

int32_t CreateIndexedStorage(void* parent, const char* prefix, uint32_t number, void** out) {
  uint16_t name[kStreamNameUnits];
  MakeFixedName(prefix, name);
  AppendHex8(name, number);
  return CreateSubStorage(name, parent, out);
}

void ReleaseHandle(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* object = static_cast<HostStream*>(*handle);
  *handle = nullptr;
  if (object->close != nullptr) (void)object->close(object);
}

void MakeFixedName(const char* text, uint16_t* name) {
  int n = 0;
  for (; n < kStreamNameUnits - 1 && text[n] != 0; ++n) name[n] = static_cast<uint8_t>(text[n]);
  name[n] = 0;
}

void MakeValueStreamName(uint32_t tag, uint16_t* name) {
  MakeFixedName("__substg1.0_", name);
  AppendHex8(name, tag);
}

void AppendIndexSuffix(uint16_t* name, uint32_t index) {
  size_t n = NameLength(name);
  if (n + 9 > kStreamNameUnits - 1) return;
  name[n] = '-';
  name[n + 1] = 0;
  AppendHex8(name, index);
}

namespace msgout {

uint32_t WriteBytes(void* object, const void* data, uint32_t count) {
  auto* o = static_cast<HostStream*>(object);
  if (o == nullptr || o->write == nullptr || count == 0) return 0;
  uint32_t put = 0;
  (void)o->write(o, data, count, &put);  // the host records failures itself
  return put > count ? count : put;
}

uint32_t WriteZeros(void* object, uint32_t count) {
  static const uint8_t kZeros[16] = {};
  uint32_t total = 0;
  while (count > 0) {
    const uint32_t n = count > sizeof kZeros ? sizeof kZeros : count;
    total += WriteBytes(object, kZeros, n);
    count -= n;
  }
  return total;
}

uint32_t WriteU32(void* object, uint32_t value) {
  uint8_t b[4];
  PutLe32(b, value);
  return WriteBytes(object, b, 4);
}

bool TakeWork(ExtractState* ex, uint64_t units) {
  ExtractState& x = *ex;
  if (x.objectBudget < units) {
    x.objectBudget = 0;
    x.failed = 1;
    return false;
  }
  x.objectBudget -= units;
  return true;
}

const SubnodeEntry* FindListedSubnode(const SubnodeList* list, uint32_t nid) {
  if (list == nullptr) return nullptr;
  for (uint32_t i = 0; i < list->count; ++i)
    if (list->items[i].nid == nid) return &list->items[i];
  return nullptr;
}

bool HeapItem(HostStream* stream, PropContext* pc, uint32_t hid, const uint8_t** data,
              uint32_t* length, bool* missing, ExtractState* ex) {
  *missing = true;
  *data = nullptr;
  *length = 0;
  if (ltp::HidIndex(hid) == 0) return false;
  const HeapBlock* block = &pc->firstBlock;
  const uint16_t index = ltp::HidBlockIndex(hid);
  if (index != 0) {
    HeapBlock* found = nullptr;
    if (!HnFindBlock(stream, &pc->blocks, &pc->cache, index, &found, ex->ndb)) return false;
    block = found;
  }
  *missing = false;
  AllocRange r;
  if (!HnAllocUsableStrict(block, ltp::HidIndex(hid), &r)) return false;
  *data = block->data.data + r.start;
  *length = r.end - r.start;
  return true;
}

Gathered::~Gathered() { ReleaseBlockBuffer(&bytes); }

bool GatherSubnodeData(HostStream* stream, uint64_t bidData, Gathered* out, ExtractState* ex) {
  out->found = false;
  BidList list{};
  if (!GetDataBlockList(stream, bidData, &list, ex->ndb)) {
    ReleaseBidList(&list);  // a tree that failed part of the way holds a list
    return true;
  }
  out->found = true;
  BlockBuffer block{};
  bool ok = true;
  for (uint32_t i = 0; i < list.count && ok; ++i) {
    if ((list.items[i] & 0x2) != 0) continue;
    if (!TakeWork(ex, 1)) break;
    if (!ReadBlock(stream, list.items[i], &block, ex->ndb)) continue;  // left out
    BlockBuffer& b = out->bytes;
    if (block.length > UINT32_MAX - b.length || b.length + block.length > ex->valueByteLimit) {
      ex->failed = 1;  // more than the store can hold: a damaged tree
      ok = false;
      break;
    }
    const uint32_t need = b.length + block.length;
    if (need > b.capacity || b.data == nullptr) {
      // Grow geometrically: a value of many blocks is copied a few times only.
      uint64_t capacity = uint64_t{b.capacity} * 2;
      if (capacity < need) capacity = need;
      if (capacity > UINT32_MAX) capacity = UINT32_MAX;
      auto* grown = static_cast<uint8_t*>(PlatformAlloc(b.data, capacity));
      if (grown == nullptr) {
        b = BlockBuffer{};
        ok = false;
        break;
      }
      b.data = grown;
      b.capacity = static_cast<uint32_t>(capacity);
    }
    if (block.length != 0) std::memcpy(b.data + b.length, block.data, block.length);
    b.length = need;
  }
  ReleaseBlockBuffer(&block);
  ReleaseBidList(&list);
  return ok;
}

uint32_t CopySubnodeData(HostStream* stream, uint64_t bidData, void* out, ExtractState* ex,
                         ValueTail* tail) {
  BidList list{};
  if (!GetDataBlockList(stream, bidData, &list, ex->ndb)) {
    ReleaseBidList(&list);
    return 0;
  }
  BlockBuffer block{};
  uint64_t total = 0;
  uint32_t size = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    if ((list.items[i] & 0x2) != 0) continue;
    if (!TakeWork(ex, 1)) break;
    if (!ReadBlock(stream, list.items[i], &block, ex->ndb)) continue;  // left out
    total += block.length;
    if (total > ex->valueByteLimit) {
      ex->failed = 1;
      break;
    }
    size += WriteBytes(out, block.data, block.length);
    if (tail != nullptr) {
      for (uint32_t k = block.length > 2 ? block.length - 2 : 0; k < block.length; ++k) {
        tail->bytes[0] = tail->bytes[1];
        tail->bytes[1] = block.data[k];
      }
      tail->length =
          block.length > ~uint32_t{0} - tail->length ? ~uint32_t{0} : tail->length + block.length;
    }
  }
  ReleaseBlockBuffer(&block);
  ReleaseBidList(&list);
  return size;
}

uint32_t TerminatorToAdd(uint32_t width, const uint8_t* data, uint32_t length) {
  if (width == 0 || length < width || length % width != 0) return width;
  for (uint32_t k = length - width; k < length; ++k)
    if (data[k] != 0) return width;
  return 0;
}

uint32_t TerminatorToAdd(uint32_t width, const ValueTail& tail) {
  if (width == 0 || width > 2 || tail.length < width || tail.length % width != 0) return width;
  return TerminatorToAdd(width, tail.bytes + (2 - width), width);
}

uint32_t FindRecordValue(const PropContext* pc, uint32_t tag, bool* present) {
  *present = false;
  if (pc->records == nullptr) return 0;
  for (uint32_t off = 0; pc->recordsSize - off >= 8; off += 8) {
    const uint8_t* rec = pc->records + off;
    if (ltp::Get16(rec) == (tag >> 16) && ltp::Get16(rec + 2) == (tag & 0xFFFF)) {
      *present = true;
      return ltp::Get32(rec + 4);
    }
  }
  return 0;
}

}  // namespace msgout
