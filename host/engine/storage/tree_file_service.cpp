#include "storage/tree_file_service.h"

#include <cstdio>

#include "base/fd_write.h"

namespace {

struct TreeTarget final : MessageFileTarget {
  MemoryTree* tree = nullptr;
};

}  // namespace

TreeFileService::TreeFileService(TreeConverter convert)
    : convert_([convert = std::move(convert)](
                   std::shared_ptr<const MemoryTree> tree, std::string* bytes, std::string*,
                   std::vector<std::string>* warnings, std::string* error) {
        return convert(std::move(tree), bytes, warnings, error);
      }) {}

TreeFileService::~TreeFileService() { DiscardTargets(); }

MessageFileTarget* TreeFileService::NewTarget() { return new TreeTarget(); }

void* TreeFileService::MakeRoot(MessageFileTarget* target) {
  auto* t = static_cast<TreeTarget*>(target);
  t->tree = memory_.NewTree();
  return memory_.MakeRoot(t->tree);
}

int32_t TreeFileService::CreateChild(void** out, bool storage, const void* params) {
  return memory_.Create(out, storage ? IO_CREATE_SUBSTORAGE : IO_CREATE_STREAM,
                        const_cast<void*>(params),
                        storage ? kCreateStorageFlags : kCreateStreamFlags);
}

bool TreeFileService::FinishMessageFile(MessageFileTarget* target, bool extractionSucceeded,
                                        std::string* error) {
  if (!Owns(target)) {
    *error = "not a message file target of this service";
    return false;
  }
  auto* t = static_cast<TreeTarget*>(target);
  kept_.clear();
  std::shared_ptr<MemoryTree> tree;
  if (t->tree != nullptr) tree = std::shared_ptr<MemoryTree>(memory_.Release(t->tree).release());
  if (!t->rooted && t->failure.empty()) t->Fail("the filter made no root storage");
  if (tree != nullptr && !tree->failure.empty()) t->Fail(tree->failure);
  bool keep = extractionSucceeded && t->failure.empty();
  std::string bytes;
  std::vector<std::string> warnings;
  std::string extension;
  if (keep) {
    std::string why;
    // The converter holds the only reference: it may take the tree's bytes.
    if (!convert_(std::move(tree), &bytes, &extension, &warnings, &why)) {
      t->Fail(why);
      keep = false;
    } else if (!WriteAll(t->file.fd(), bytes)) {
      t->Fail("cannot write " + t->path);
      keep = false;
    } else if (written_) {
      written_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  }
  const bool renamed =
      keep && nameByForm_ && !extension.empty() && t->file.ReplaceTargetExtension(extension);
  std::string fileError;
  const bool kept = t->file.Finish(keep, &fileError);
  if (keep && !kept) t->Fail(fileError);
  const bool ok = keep && kept;
  if (ok) {
    if (renamed) kept_ = extension;
    error->clear();
    for (const std::string& w : warnings) *error += (error->empty() ? "" : "; ") + w;
  } else {
    *error = t->failure.empty() ? "the extraction failed" : t->failure;
  }
  Forget(t);
  delete t;
  return ok;
}
