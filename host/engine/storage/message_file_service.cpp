#include "storage/message_file_service.h"

#include <cstring>
#include <vector>

#include "storage/cfb_storage.h"
#include "storage/gsf_storage.h"

bool MessageFileTarget::OpenFile() {
  std::string error;
  const bool opened = dirFd >= 0 ? file.OpenAt(dirFd, path, &error) : file.Open(path, &error);
  if (!opened) Fail(error);
  return opened;
}

MessageFileTarget* MessageFileService::BeginMessageFile(const std::string& path) {
  MessageFileTarget* t = NewTarget();
  t->path = path;
  targets_.insert(t);
  return t;
}

MessageFileTarget* MessageFileService::BeginMessageFileAt(int dirFd, const std::string& name,
                                                          const timespec* mtime) {
  MessageFileTarget* t = BeginMessageFile(name);
  t->dirFd = dirFd;
  if (mtime != nullptr) t->file.SetModificationTime(*mtime);
  return t;
}

void MessageFileService::DiscardTargets() {
  std::vector<MessageFileTarget*> left(targets_.begin(), targets_.end());
  std::string ignored;
  for (MessageFileTarget* t : left) FinishMessageFile(t, false, &ignored);
}

int32_t MessageFileService::Create(void** out, uint32_t type, void* params, uint32_t) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (type == IO_CREATE_SUBSTORAGE || type == IO_CREATE_STREAM)
    return CreateChild(out, type == IO_CREATE_SUBSTORAGE, params);
  if (type != IO_CREATE_ROOTSTORAGE || params == nullptr) return -1;
  uint64_t handle = 0;
  std::memcpy(&handle, params, 8);
  auto* t = reinterpret_cast<MessageFileTarget*>(static_cast<uintptr_t>(handle));
  if (!Owns(t)) return -1;
  if (t->rooted) {
    t->Fail("a second root storage was asked for");
    return -1;
  }
  if (!t->OpenFile()) return -1;
  void* root = MakeRoot(t);
  if (root == nullptr) return -1;
  t->rooted = true;
  *out = root;
  return 0;
}

std::unique_ptr<MessageFileService> MakeMessageFileService(const std::string& writer) {
  if (writer == "cfb") return std::make_unique<CfbStorageService>();
  if (writer == "libgsf") return std::make_unique<GsfStorageService>();
  return nullptr;
}
