#include "storage/cfb_storage.h"

#include <cstring>
#include <deque>
#include <vector>

#include "storage/cfb_writer.h"
#include "base/utf.h"

// One storage or stream of a target.  The operation table comes first: the
// filter calls close and write through it.
struct CfbNode {
  StorageObject head;
  CfbTarget* target = nullptr;
  CfbNode* parent = nullptr;
  uint32_t id = 0;  // the entry in the target's writer
  bool storage = false;
  bool closed = false;
  uint32_t openChildren = 0;
};

struct CfbTarget final : MessageFileTarget {
  CfbWriter writer;
  CfbNode* root = nullptr;
  std::deque<CfbNode> nodes;  // in creation order
};

namespace {

// "/" for the root, "/a/b" below it (made only for a failure's message).
std::string PathOf(const CfbNode* node) {
  if (node->parent == nullptr) return "/";
  std::string path;
  for (const CfbNode* n = node; n->parent != nullptr; n = n->parent)
    path.insert(0, "/" + Utf8FromUtf16(n->target->writer.Name(n->id)));
  return path;
}

// Marks the node closed; false on a failure (recorded).
bool CloseNode(CfbNode* node) {
  CfbTarget* t = node->target;
  if (node->closed) {
    t->Fail(PathOf(node) + " was closed twice");
    return false;
  }
  bool ok = true;
  if (node->openChildren != 0) {
    // As with libgsf, children must be closed first: the open ones below
    // this node are closed, latest first, and the file fails.
    t->Fail(PathOf(node) + " was closed before its children");
    ok = false;
    for (auto it = t->nodes.rbegin(); it != t->nodes.rend(); ++it) {
      CfbNode* n = &*it;
      if (n->closed || n == node) continue;
      for (CfbNode* up = n->parent; up != nullptr; up = up->parent) {
        if (up != node) continue;
        CloseNode(n);
        break;
      }
    }
  }
  node->closed = true;
  if (node->parent != nullptr) --node->parent->openChildren;
  return ok;
}

int32_t OpClose(HostStream* self) { return CloseNode(reinterpret_cast<CfbNode*>(self)) ? 0 : -1; }

int32_t OpWrite(HostStream* self, const void* buffer, uint32_t count, uint32_t* put) {
  auto* node = reinterpret_cast<CfbNode*>(self);
  CfbTarget* t = node->target;
  if (put != nullptr) *put = 0;
  if (node->storage) {
    t->Fail("write to the storage " + PathOf(node));
    return -1;
  }
  if (node->closed) {
    t->Fail("write to " + PathOf(node) + " after its close");
    return -1;
  }
  if (count == 0) return 0;
  if (buffer == nullptr) {
    t->Fail("write to " + PathOf(node) + " without a buffer");
    return -1;
  }
  if (!t->writer.Append(node->id, buffer, count)) {
    t->Fail("cannot write " + PathOf(node) + ": a compound-file stream holds at most 2 GiB");
    return -1;
  }
  if (put != nullptr) *put = count;
  return 0;
}

}  // namespace

CfbStorageService::~CfbStorageService() { DiscardTargets(); }

MessageFileTarget* CfbStorageService::NewTarget() { return new CfbTarget(); }

CfbNode* CfbStorageService::AddNode(CfbTarget* t, CfbNode* parent, uint32_t id, bool storage) {
  static const HostStream kOps = StorageObjectOperations(OpClose, OpWrite);
  CfbNode& node = t->nodes.emplace_back();
  node.head.ops = kOps;
  node.head.service = this;
  node.target = t;
  node.parent = parent;
  node.id = id;
  node.storage = storage;
  nodes_.insert(&node);
  return &node;
}

CfbNode* CfbStorageService::NodeOf(void* handle) const {
  return nodes_.count(handle) != 0 ? static_cast<CfbNode*>(handle) : nullptr;
}

void* CfbStorageService::MakeRoot(MessageFileTarget* target) {
  auto* t = static_cast<CfbTarget*>(target);
  t->root = AddNode(t, nullptr, CfbWriter::kRootId, true);
  return t->root;
}

int32_t CfbStorageService::CreateChild(void** out, bool storage, const void* params) {
  void* parentHandle = nullptr;
  std::u16string name;
  const bool parsed = ParseChildBlock(params, &parentHandle, &name);
  CfbNode* parent = NodeOf(parentHandle);
  if (parent == nullptr) return -1;
  CfbTarget* t = parent->target;
  if (!parsed) {
    t->Fail("a name under " + PathOf(parent) + " is empty or longer than 31 units");
    return -1;
  }
  const auto path = [&] {
    return (parent->parent == nullptr ? "/" : PathOf(parent) + "/") + Utf8FromUtf16(name);
  };
  if (!parent->storage || parent->closed) {
    t->Fail("cannot create " + path() + ": its parent is " +
            (parent->storage ? "closed" : "a stream"));
    return -1;
  }
  const uint32_t id = t->writer.Add(parent->id, name, storage);
  if (id == CfbWriter::kNone) {
    t->Fail("a second " + path() + " was asked for");
    return -1;
  }
  ++parent->openChildren;
  *out = AddNode(t, parent, id, storage);
  return 0;
}

int32_t CfbStorageService::SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) {
  CfbNode* node = NodeOf(handle);
  if (node == nullptr || type != kSetInfoClassType || value != kSetInfoClassValue ||
      data == nullptr)
    return -1;
  if (!node->storage || node->closed) {
    node->target->Fail("class identifier set on " +
                       std::string(node->storage ? "the closed " : "the stream ") + PathOf(node));
    return -1;
  }
  node->target->writer.SetClassId(node->id, static_cast<const uint8_t*>(data));
  return 0;
}

bool CfbStorageService::FinishMessageFile(MessageFileTarget* target, bool extractionSucceeded,
                                          std::string* error) {
  if (!Owns(target)) {
    *error = "not a message file target of this service";
    return false;
  }
  auto* t = static_cast<CfbTarget*>(target);
  // Whatever the filter left open is closed, children first (creation order
  // puts every parent before its children); the file is then not kept.
  for (auto it = t->nodes.rbegin(); it != t->nodes.rend(); ++it) {
    CfbNode* node = &*it;
    if (node->closed) continue;
    t->Fail(PathOf(node) + " was never closed");
    CloseNode(node);
  }
  if (!t->rooted && t->failure.empty()) t->Fail("the filter made no root storage");
  bool keep = extractionSucceeded && t->failure.empty();
  if (keep) {
    std::string why;
    if (!t->writer.WriteTo(t->file.fd(), written_, &why)) {
      t->Fail("cannot write " + t->path + ": " + why);
      keep = false;
    }
  }
  std::string fileError;
  const bool kept = t->file.Finish(keep, &fileError);
  if (keep && !kept) t->Fail(fileError);
  const bool ok = keep && kept;
  if (!ok) *error = t->failure.empty() ? "the extraction failed" : t->failure;
  for (CfbNode& node : t->nodes) nodes_.erase(&node);
  Forget(t);
  delete t;
  return ok;
}
