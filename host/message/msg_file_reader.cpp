#include "message/msg_file_reader.h"

#include <cstring>

#include "storage/compound_storage.h"

bool ReadMsgFile(const uint8_t* data, size_t size, std::shared_ptr<MemoryTree>* tree,
                 std::string* warning, std::string* error) {
  static const uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (size < 512 || std::memcmp(data, kMagic, 8) != 0) {
    *error = "not a compound file";
    return false;
  }
  // The host's compound-storage reader over a memory stream does the
  // bounded copy; its objects go into a memory storage service.
  HostMemoryParams block{};
  block.size = sizeof block;
  block.data = data;
  block.length = size;
  HostStream* memory = nullptr;
  if (CreateMemoryStream(&memory, &block) != 0) {
    *error = "cannot open the bytes";
    return false;
  }
  uint8_t params[528] = {};
  const uint64_t handle = reinterpret_cast<uintptr_t>(memory);
  std::memcpy(params, &handle, 8);
  const uint32_t one = 1;
  std::memcpy(params + 520, &one, 4);
  HostStream* storage = nullptr;
  if (OpenCompoundStorage(&storage, params) != 0) {
    memory->close(memory);
    *error = "not a compound file that can be read";
    return false;
  }
  MemoryStorageService service;
  MemoryTree* t = service.NewTree();
  void* root = service.MakeRoot(t);
  uint8_t classId[16] = {};
  if (storage->getInfo(storage, HOST_INFO_CLASS_ID, classId) == 0)
    std::memcpy(static_cast<MemoryNode*>(root)->classId, classId, 16);
  const int32_t copied = StorageTableOf(storage)->copyTo(storage, 0, 0, 0, root);
  storage->close(storage);
  memory->close(memory);
  if (copied != 0) *warning = "the compound file is damaged: only part of it could be read";
  if (!t->failure.empty()) *warning = "the compound file is damaged: " + t->failure;
  *tree = std::shared_ptr<MemoryTree>(service.Release(t).release());
  return true;
}
