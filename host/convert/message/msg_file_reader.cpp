#include "message/msg_file_reader.h"

#include <cstring>

#include "storage/compound_storage.h"

bool IsCompoundFile(const uint8_t* data, size_t size) {
  static const uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  return size >= 512 && std::memcmp(data, kMagic, 8) == 0;
}

bool ReadMsgFile(const uint8_t* data, size_t size, std::shared_ptr<MemoryTree>* tree,
                 std::string* warning, std::string* error) {
  if (!IsCompoundFile(data, size)) {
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
  if (!CompoundDirectoryWithin(data, size, kMaxDirectoryDepth)) {
    memory->close(memory);
    *error = "the compound file's directory is deeper than " + std::to_string(kMaxDirectoryDepth) +
             " levels";
    return false;
  }
  GsfComplaints complaints;
  uint8_t params[528] = {};
  const uint64_t handle = reinterpret_cast<uintptr_t>(memory);
  std::memcpy(params, &handle, 8);
  const uint32_t one = 1;
  std::memcpy(params + 520, &one, 4);
  HostStream* storage = nullptr;
  if (OpenCompoundStorage(&storage, params) != 0) {
    memory->close(memory);
    // A file whose sectors end before its directory or FAT is cut short.
    const uint32_t shift = data[30] | (data[31] << 8);
    const uint32_t directory =
        data[48] | (data[49] << 8) | (data[50] << 16) | (static_cast<uint32_t>(data[51]) << 24);
    const bool cut = (shift == 9 || shift == 12) && (size % (size_t{1} << shift) != 0 ||
                                                     ((uint64_t{directory} + 2) << shift) > size);
    *error = cut ? "the compound file is cut short (" + std::to_string(size) +
                       " bytes): its directory cannot be read"
                 : "the compound file's header or directory cannot be read";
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
  if (copied != 0 || complaints.count() != 0)
    *warning = "the compound file is damaged: only part of it could be read";
  if (!t->failure.empty()) *warning = "the compound file is damaged: " + t->failure;
  *tree = std::shared_ptr<MemoryTree>(service.Release(t).release());
  return true;
}
