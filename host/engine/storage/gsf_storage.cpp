#include "storage/gsf_storage.h"

#include <gsf/gsf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "storage/output_file.h"
#include "base/utf.h"

// One storage or stream of a target.  The operation table comes first: the
// filter calls close and write through it.
struct GsfNode {
  StorageObject head;
  GsfTarget* target = nullptr;
  GsfNode* parent = nullptr;
  GsfOutput* output = nullptr;  // our reference, dropped at close
  bool storage = false;
  bool closed = false;
  uint32_t openChildren = 0;
  std::string path;  // "/" for the root, "/a/b" below it
  // Names of the children, upper-cased as compound files compare them.
  std::set<std::u16string> childNames;
};

struct GsfTarget final : MessageFileTarget {
  GsfOutput* sink = nullptr;
  GsfNode* root = nullptr;
  std::vector<std::unique_ptr<GsfNode>> nodes;  // in creation order
};

namespace {

// Records libgsf's error on the object or on the file beneath it; false
// when there is one.
bool CheckGsf(GsfTarget* target, GsfOutput* output, const std::string& what) {
  const GError* e = output != nullptr ? gsf_output_error(output) : nullptr;
  if (e == nullptr && target->sink != nullptr) e = gsf_output_error(target->sink);
  if (e == nullptr) return true;
  target->Fail(what + ": " + (e->message != nullptr ? e->message : "libgsf error"));
  return false;
}

std::u16string CompareForm(const std::u16string& name) {
  std::u16string upper = name;
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return upper;
}

// Closes the node in libgsf and drops our reference; false on a failure
// (recorded).
bool CloseNode(GsfNode* node) {
  GsfTarget* t = node->target;
  if (node->closed) {
    t->Fail(node->path + " was closed twice");
    return false;
  }
  bool ok = true;
  if (node->openChildren != 0) {
    // libgsf wants children closed first: close the open ones below this
    // node, latest first, and fail the file.
    t->Fail(node->path + " was closed before its children");
    ok = false;
    for (auto it = t->nodes.rbegin(); it != t->nodes.rend(); ++it) {
      GsfNode* n = it->get();
      if (n->closed || n == node) continue;
      for (GsfNode* up = n->parent; up != nullptr; up = up->parent) {
        if (up != node) continue;
        CloseNode(n);
        break;
      }
    }
  }
  node->closed = true;
  if (node->parent != nullptr) --node->parent->openChildren;
  if (gsf_output_close(node->output) == FALSE) {
    CheckGsf(t, node->output, "cannot close " + node->path);
    t->Fail("cannot close " + node->path);
    ok = false;
  } else {
    ok = CheckGsf(t, node->output, "cannot close " + node->path) && ok;
  }
  // The root's close writes the directory and closes the file beneath it;
  // the root is freed with the target (its sink is checked there).
  if (node->parent != nullptr) {
    g_object_unref(node->output);
    node->output = nullptr;
  }
  return ok;
}

int32_t OpClose(HostStream* self) {
  auto* node = reinterpret_cast<GsfNode*>(self);
  return CloseNode(node) ? 0 : -1;
}

int32_t OpWrite(HostStream* self, const void* buffer, uint32_t count, uint32_t* put) {
  auto* node = reinterpret_cast<GsfNode*>(self);
  GsfTarget* t = node->target;
  if (put != nullptr) *put = 0;
  if (node->storage) {
    t->Fail("write to the storage " + node->path);
    return -1;
  }
  if (node->closed) {
    t->Fail("write to " + node->path + " after its close");
    return -1;
  }
  if (count == 0) return 0;
  if (buffer == nullptr) {
    t->Fail("write to " + node->path + " without a buffer");
    return -1;
  }
  const bool written = gsf_output_write(node->output, count, static_cast<const guint8*>(buffer));
  const std::string what = "cannot write " + node->path;
  if (!CheckGsf(t, node->output, what) || !written) {
    t->Fail(what);
    return -1;
  }
  if (put != nullptr) *put = count;
  return 0;
}

}  // namespace

GsfStorageService::GsfStorageService() {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}

GsfStorageService::~GsfStorageService() { DiscardTargets(); }

MessageFileTarget* GsfStorageService::NewTarget() { return new GsfTarget(); }

GsfNode* GsfStorageService::AddNode(GsfTarget* t, GsfNode* parent, GsfOutput* output, bool storage,
                                    const std::string& path) {
  auto node = std::make_unique<GsfNode>();
  node->head.ops = StorageObjectOperations(OpClose, OpWrite);
  node->head.service = this;
  node->target = t;
  node->parent = parent;
  node->output = output;
  node->storage = storage;
  node->path = path;
  nodes_.insert(node.get());
  t->nodes.push_back(std::move(node));
  return t->nodes.back().get();
}

GsfNode* GsfStorageService::NodeOf(void* handle) const {
  return nodes_.count(handle) != 0 ? static_cast<GsfNode*>(handle) : nullptr;
}

void* GsfStorageService::MakeRoot(MessageFileTarget* target) {
  auto* t = static_cast<GsfTarget*>(target);
  // libgsf writes the compound file into memory (it seeks back for the
  // header and the directory); the finished bytes go to the file with one
  // write, and to the written hook.
  t->sink = gsf_output_memory_new();
  GsfOutfile* outfile = t->sink != nullptr ? gsf_outfile_msole_new(t->sink) : nullptr;
  if (outfile == nullptr) {
    t->Fail("libgsf cannot make a compound file on " + t->path);
    return nullptr;
  }
  t->root = AddNode(t, nullptr, GSF_OUTPUT(outfile), true, "/");
  return t->root;
}

int32_t GsfStorageService::CreateChild(void** out, bool storage, const void* params) {
  void* parentHandle = nullptr;
  std::u16string name;
  const bool parsed = ParseChildBlock(params, &parentHandle, &name);
  GsfNode* parent = NodeOf(parentHandle);
  if (parent == nullptr) return -1;
  GsfTarget* t = parent->target;
  const std::string utf8 = Utf8FromUtf16(name);
  const std::string path = (parent->parent == nullptr ? "/" : parent->path + "/") + utf8;
  if (!parsed) {
    t->Fail("a name under " + parent->path + " is empty or longer than 31 units");
    return -1;
  }
  if (!parent->storage || parent->closed) {
    t->Fail("cannot create " + path + ": its parent is " +
            (parent->storage ? "closed" : "a stream"));
    return -1;
  }
  if (!parent->childNames.insert(CompareForm(name)).second) {
    t->Fail("a second " + path + " was asked for");
    return -1;
  }
  GsfOutput* child =
      gsf_outfile_new_child(GSF_OUTFILE(parent->output), utf8.c_str(), storage ? TRUE : FALSE);
  if (child == nullptr || !CheckGsf(t, child, "cannot create " + path)) {
    if (child != nullptr) g_object_unref(child);
    t->Fail("cannot create " + path);
    return -1;
  }
  ++parent->openChildren;
  *out = AddNode(t, parent, child, storage, path);
  return 0;
}

int32_t GsfStorageService::SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) {
  GsfNode* node = NodeOf(handle);
  if (node == nullptr || type != kSetInfoClassType || value != kSetInfoClassValue ||
      data == nullptr)
    return -1;
  if (!node->storage || node->closed) {
    node->target->Fail("class identifier set on " +
                       std::string(node->storage ? "the closed " : "the stream ") + node->path);
    return -1;
  }
  return gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(node->output),
                                        static_cast<const guint8*>(data))
             ? 0
             : -1;
}

bool GsfStorageService::FinishMessageFile(MessageFileTarget* target, bool extractionSucceeded,
                                          std::string* error) {
  if (!Owns(target)) {
    *error = "not a message file target of this service";
    return false;
  }
  auto* t = static_cast<GsfTarget*>(target);
  // Whatever the filter left open is closed, children first (creation order
  // puts every parent before its children), so that libgsf is left tidy;
  // the file is then not kept.
  for (auto it = t->nodes.rbegin(); it != t->nodes.rend(); ++it) {
    GsfNode* node = it->get();
    if (node->closed) continue;
    t->Fail(node->path + " was never closed");
    CloseNode(node);
  }
  if (t->sink != nullptr) {
    CheckGsf(t, nullptr, "cannot write " + t->path);
    if (!gsf_output_is_closed(t->sink)) gsf_output_close(t->sink);
  }
  if (!t->rooted && t->failure.empty()) t->Fail("the filter made no root storage");
  bool keep = extractionSucceeded && t->failure.empty();
  if (keep && t->sink != nullptr) {
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(t->sink));
    const auto size = static_cast<size_t>(gsf_output_size(t->sink));
    FILE* out = t->file.file();
    if ((size != 0 && bytes == nullptr) || out == nullptr ||
        std::fwrite(bytes, 1, size, out) != size) {
      t->Fail("cannot write " + t->path + ": " + std::strerror(errno));
      keep = false;
    } else if (written_ && size != 0) {
      written_(bytes, size);
    }
  }
  std::string fileError;
  bool kept = t->file.Finish(keep, &fileError);
  if (keep && !kept) t->Fail(fileError);
  bool ok = keep && kept;
  if (!ok) *error = t->failure.empty() ? "the extraction failed" : t->failure;
  for (auto& node : t->nodes) {
    nodes_.erase(node.get());
    if (node->output != nullptr) g_object_unref(node->output);
  }
  if (t->sink != nullptr) g_object_unref(t->sink);
  Forget(t);
  delete t;
  return ok;
}
