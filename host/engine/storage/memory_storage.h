// A storage service that keeps every file it is asked to make as a tree in
// memory: storages with their class identifiers, streams with their bytes,
// children in the order made.  `extract --format eml` has the filter write
// each message here and converts the tree; nothing reaches the disk in
// between.  Unlike the recording service of the tests it keeps no call log
// and checks only what keeps the tree sound: a child under a stream, two
// children of one name (compared upper-cased, as compound files compare),
// a write to a storage or after close are refused and recorded as the
// tree's failure.  A tree also caps its bytes (kMaxTreeBytes) so that no
// message can make the host hold more than that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/storage_service.h"

struct MemoryTree;

struct MemoryNode {
  StorageObject head;  // first: the filter calls through it
  MemoryTree* tree = nullptr;
  MemoryNode* parent = nullptr;
  bool storage = false;
  bool closed = false;
  std::u16string name;  // "" for the root
  std::vector<uint8_t> bytes;
  uint8_t classId[16] = {};
  std::vector<MemoryNode*> children;              // in the order made
  std::unordered_set<std::u16string> childNames;  // upper-cased: a name is looked for once

  // The child of this name (exact units); null when there is none.
  const MemoryNode* Child(const std::u16string& childName) const;
  const MemoryNode* Child(const std::string& asciiName) const;
};

struct MemoryTree {
  static constexpr uint64_t kMaxTreeBytes = 1ull << 30;
  static constexpr size_t kMaxNodes = 1u << 20;
  MemoryNode* root = nullptr;
  std::vector<std::unique_ptr<MemoryNode>> nodes;
  uint64_t byteCount = 0;
  std::string failure;  // the first refused call; "" when none

  void Fail(const std::string& what) {
    if (failure.empty()) failure = what;
  }
  // A new node under `parent` (null: the root) whose head calls `service`;
  // null with the failure recorded when the tree refuses it.
  MemoryNode* Add(StorageService* service, MemoryNode* parent, bool storage,
                  const std::u16string& name);
  // Appends to a stream; false with the failure recorded past the cap.
  bool Append(MemoryNode* stream, const uint8_t* data, size_t size);
};

class MemoryStorageService : public StorageService {
 public:
  MemoryStorageService() = default;
  MemoryStorageService(const MemoryStorageService&) = delete;
  MemoryStorageService& operator=(const MemoryStorageService&) = delete;

  // A new, empty tree; the service owns it until Release.
  MemoryTree* NewTree();
  static uint64_t HandleOf(MemoryTree* tree) { return reinterpret_cast<uintptr_t>(tree); }
  // Makes the tree's root storage (what IOCreate 35 on its handle does);
  // null when it has one already.
  void* MakeRoot(MemoryTree* tree);
  // Hands the tree to the caller; its nodes no longer answer this service.
  std::unique_ptr<MemoryTree> Release(MemoryTree* tree);

  int32_t Create(void** out, uint32_t type, void* params, uint32_t flags) override;
  int32_t SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) override;

 private:
  MemoryNode* NodeOf(void* handle) const;
  std::vector<std::unique_ptr<MemoryTree>> trees_;
  std::unordered_set<const void*> treeSet_, nodeSet_;
};
