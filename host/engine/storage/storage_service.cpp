#include "storage/storage_service.h"

#include "storage/compound_storage.h"

#include <cstring>
#include <vector>

namespace {

int32_t Refuse() { return -1; }

}  // namespace

HostStream StorageObjectOperations(int32_t (*close)(HostStream*),
                                   int32_t (*write)(HostStream*, const void*, uint32_t,
                                                    uint32_t*)) {
  HostStream ops{};
  ops.close = close;
  ops.write = write;
  ops.read = [](HostStream*, void*, uint32_t, uint32_t* got) {
    if (got != nullptr) *got = 0;
    return Refuse();
  };
  ops.seek = [](HostStream*, uint32_t, uint32_t) { return Refuse(); };
  ops.tell = [](HostStream*, uint32_t*) { return Refuse(); };
  ops.getInfo = [](HostStream*, uint32_t, void*) { return Refuse(); };
  ops.create = [](HostStream**, uint32_t, void*, uint32_t) { return Refuse(); };
  return ops;
}

bool ParseChildBlock(const void* params, void** parent, std::u16string* name) {
  if (params == nullptr) return false;
  const auto* p = static_cast<const uint8_t*>(params);
  uint64_t handle = 0;
  std::memcpy(&handle, p, 8);
  *parent = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
  char16_t units[kMaxStorageNameUnits + 1];
  for (size_t i = 0; i <= kMaxStorageNameUnits; ++i) {
    uint16_t unit = 0;
    std::memcpy(&unit, p + 8 + 2 * i, 2);
    if (unit == 0) {
      name->assign(units, i);
      return i != 0;
    }
    units[i] = static_cast<char16_t>(unit);
  }
  name->assign(units, kMaxStorageNameUnits + 1);
  return false;
}

int32_t StorageCreateChild(StorageObject* parent, bool storage, const std::u16string& name,
                           void** out) {
  if (parent == nullptr || parent->service == nullptr || name.size() > kMaxStorageNameUnits)
    return -1;
  std::vector<uint8_t> block(8 + 2 * (name.size() + 1), 0);
  const uint64_t handle = reinterpret_cast<uintptr_t>(parent);
  std::memcpy(block.data(), &handle, 8);
  for (size_t i = 0; i < name.size(); ++i) {
    const uint16_t unit = name[i];
    std::memcpy(block.data() + 8 + 2 * i, &unit, 2);
  }
  return parent->service->Create(out, storage ? IO_CREATE_SUBSTORAGE : IO_CREATE_STREAM,
                                 block.data(), storage ? kCreateStorageFlags : kCreateStreamFlags);
}

int32_t StorageSetClassId(void* object, const uint8_t classId[16]) {
  auto* o = static_cast<StorageObject*>(object);
  if (o == nullptr || o->service == nullptr) return -1;
  return o->service->SetInfo(object, kSetInfoClassType, kSetInfoClassValue, classId);
}

bool StorageWriteAll(void* object, const uint8_t* data, size_t size) {
  auto* s = static_cast<HostStream*>(object);
  while (size > 0) {
    const uint32_t n = size > (1u << 20) ? (1u << 20) : static_cast<uint32_t>(size);
    uint32_t put = 0;
    if (s->write(s, data, n, &put) != 0 || put != n) return false;
    data += n;
    size -= n;
  }
  return true;
}

int32_t StorageClose(void* object) {
  auto* s = static_cast<HostStream*>(object);
  return s->close(s);
}

std::string ClassIdHex(const uint8_t classId[16]) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex.push_back(kDigits[classId[i] >> 4]);
    hex.push_back(kDigits[classId[i] & 15]);
  }
  return hex;
}

StorageService::StorageService() { InstallCompoundStorageStreams(); }
