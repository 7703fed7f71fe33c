#include "storage/memory_storage.h"

#include <algorithm>
#include <cstring>

namespace {

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Compares from the end: a message's stream names ("__substg1.0_0037001F") differ in their
// last characters, and a storage holds dozens of them.
bool EqualName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = a.size(); i > 0; --i)
    if (a[i - 1] != b[i - 1]) return false;
  return true;
}

MemoryNode* Self(HostStream* s) { return reinterpret_cast<MemoryNode*>(s); }

int32_t OpClose(HostStream* s) {
  MemoryNode* n = Self(s);
  if (n->closed) {
    n->tree->Fail("closed twice");
    return -1;
  }
  n->closed = true;
  return 0;
}

int32_t OpWrite(HostStream* s, const void* buffer, uint32_t count, uint32_t* put) {
  MemoryNode* n = Self(s);
  if (put != nullptr) *put = 0;
  if (n->storage || n->closed || (count != 0 && buffer == nullptr)) {
    n->tree->Fail(n->storage ? "a write to a storage" : "a write after close");
    return -1;
  }
  if (!n->tree->Append(n, static_cast<const uint8_t*>(buffer), count)) return -1;
  if (put != nullptr) *put = count;
  return 0;
}

}  // namespace

const MemoryNode* MemoryNode::Child(const std::u16string& childName) const {
  for (const MemoryNode* c : children)
    if (EqualName(c->name, childName)) return c;
  return nullptr;
}

const MemoryNode* MemoryNode::Child(const std::string& asciiName) const {
  return Child(std::u16string(asciiName.begin(), asciiName.end()));
}

MemoryNode* MemoryTree::Add(StorageService* service, MemoryNode* parent, bool storage,
                            const std::u16string& name) {
  if (nodes.size() >= kMaxNodes) {
    Fail("more than " + std::to_string(kMaxNodes) + " storages and streams");
    return nullptr;
  }
  if (parent == nullptr ? root != nullptr : (!parent->storage || parent->closed)) {
    Fail(parent == nullptr ? "a second root" : "a child under a stream or a closed storage");
    return nullptr;
  }
  if (parent != nullptr) {
    if (name.empty() || name.size() > kMaxStorageNameUnits) {
      Fail("a name empty or longer than 31 units");
      return nullptr;
    }
    std::u16string upper = name;
    for (char16_t& c : upper) c = Upper(c);
    if (!parent->childNames.insert(std::move(upper)).second) {
      Fail("two children of one name");
      return nullptr;
    }
  }
  auto node = std::make_unique<MemoryNode>();
  node->head.ops = StorageObjectOperations(OpClose, OpWrite);
  node->head.service = service;
  node->tree = this;
  node->parent = parent;
  node->storage = storage;
  node->name = name;
  MemoryNode* n = node.get();
  nodes.push_back(std::move(node));
  if (parent != nullptr)
    parent->children.push_back(n);
  else
    root = n;
  return n;
}

bool MemoryTree::Append(MemoryNode* stream, const uint8_t* data, size_t size) {
  if (size > kMaxTreeBytes - byteCount) {
    Fail("the message is larger than " + std::to_string(kMaxTreeBytes >> 20) + " MiB");
    return false;
  }
  byteCount += size;
  stream->bytes.insert(stream->bytes.end(), data, data + size);
  return true;
}

MemoryTree* MemoryStorageService::NewTree() {
  trees_.push_back(std::make_unique<MemoryTree>());
  treeSet_.insert(trees_.back().get());
  return trees_.back().get();
}

void* MemoryStorageService::MakeRoot(MemoryTree* tree) {
  MemoryNode* root = tree->Add(this, nullptr, true, std::u16string());
  if (root != nullptr) nodeSet_.insert(root);
  return root;
}

std::unique_ptr<MemoryTree> MemoryStorageService::Release(MemoryTree* tree) {
  auto it = std::find_if(trees_.begin(), trees_.end(),
                         [tree](const std::unique_ptr<MemoryTree>& t) { return t.get() == tree; });
  if (it == trees_.end()) return nullptr;
  std::unique_ptr<MemoryTree> out = std::move(*it);
  trees_.erase(it);
  treeSet_.erase(tree);
  for (const auto& n : out->nodes) nodeSet_.erase(n.get());
  return out;
}

MemoryNode* MemoryStorageService::NodeOf(void* handle) const {
  return nodeSet_.count(handle) != 0 ? static_cast<MemoryNode*>(handle) : nullptr;
}

int32_t MemoryStorageService::Create(void** out, uint32_t type, void* params, uint32_t flags) {
  (void)flags;
  if (out == nullptr) return -1;
  *out = nullptr;
  if (type == IO_CREATE_ROOTSTORAGE) {
    if (params == nullptr) return -1;
    uint64_t handle = 0;
    std::memcpy(&handle, params, 8);
    auto* tree = reinterpret_cast<MemoryTree*>(static_cast<uintptr_t>(handle));
    if (treeSet_.count(tree) == 0) return -1;
    *out = MakeRoot(tree);
    return *out != nullptr ? 0 : -1;
  }
  if (type != IO_CREATE_SUBSTORAGE && type != IO_CREATE_STREAM) return -1;
  void* parentHandle = nullptr;
  std::u16string name;
  const bool parsed = ParseChildBlock(params, &parentHandle, &name);
  MemoryNode* parent = NodeOf(parentHandle);
  if (parent == nullptr) return -1;
  if (!parsed) {
    parent->tree->Fail("a name empty or longer than 31 units");
    return -1;
  }
  MemoryNode* child = parent->tree->Add(this, parent, type == IO_CREATE_SUBSTORAGE, name);
  if (child == nullptr) return -1;
  nodeSet_.insert(child);
  *out = child;
  return 0;
}

int32_t MemoryStorageService::SetInfo(void* handle, uint32_t type, uint32_t value,
                                      const void* data) {
  MemoryNode* n = NodeOf(handle);
  if (n == nullptr) return -1;
  if (type != kSetInfoClassType || value != kSetInfoClassValue || data == nullptr || !n->storage) {
    n->tree->Fail("a set-info other than a storage's class identifier");
    return -1;
  }
  std::memcpy(n->classId, data, 16);
  return 0;
}
