// The compound-file storage service: message files written with libgsf.
//
// One MessageFileTarget stands for one output file.  The caller makes it
// with BeginMessageFile, passes its address as the extraction request's
// host object, and after VwDoSpecial calls FinishMessageFile, which keeps
// the file only when the extraction succeeded and every create, write and
// close that the filter made succeeded; otherwise nothing is left behind
// (see OutputFile).  The filter tests none of those results, so every
// failure is recorded against the target here.
//
// IOCreate 35 on the target opens the file (a GsfOutfileMSOle on a
// GsfOutputMemory, written out whole at the finish); 34 and 33 make sub-storages and streams with
// gsf_outfile_new_child, names turned from UTF-16 into UTF-8; IOSetInfo 35
// sets a storage's class identifier.  The objects stay allocated until the
// target is finished, so that a close or write after close is recorded as a
// failure rather than reaching freed memory.  libgsf writes no time stamps,
// so the same calls give the same bytes.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "output_file.h"
#include "storage_service.h"

struct MessageFileTarget;
struct GsfNode;
typedef struct _GsfOutput GsfOutput;  // as libgsf declares it

class GsfStorageService final : public StorageService {
 public:
  GsfStorageService();
  ~GsfStorageService() override;  // discards every target not finished
  GsfStorageService(const GsfStorageService&) = delete;
  GsfStorageService& operator=(const GsfStorageService&) = delete;

  // A target for the file at `path`; nothing is created until IOCreate 35.
  MessageFileTarget* BeginMessageFile(const std::string& path);
  // The same for the file `name` in the open folder dirFd, with
  // OutputFile::OpenAt (no symbolic link followed); the file gets `mtime`
  // as its modification time when given.  dirFd must stay open until the
  // file's IOCreate 35.
  MessageFileTarget* BeginMessageFileAt(int dirFd, const std::string& name,
                                        const timespec* mtime);
  // The handle to put in ExtractRequest.hostObject.
  static uint64_t HandleOf(MessageFileTarget* target) {
    return reinterpret_cast<uintptr_t>(target);
  }
  // Closes what the filter left open, then keeps or discards the file and
  // frees the target.  true when the file was written; false with *error
  // naming the first failure (or that the extraction failed, or that the
  // filter never made the root storage).  `written`, when given, gets the
  // file's size and SHA-256 from the bytes as they were written.
  bool FinishMessageFile(MessageFileTarget* target, bool extractionSucceeded, std::string* error,
                         WrittenFile* written = nullptr);
  // The first failure recorded against the target so far ("" for none).
  static const std::string& FirstFailure(const MessageFileTarget* target);

  int32_t Create(void** out, uint32_t type, void* params, uint32_t flags) override;
  int32_t SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) override;

 private:
  GsfNode* NodeOf(void* handle) const;
  GsfNode* AddNode(MessageFileTarget* t, GsfNode* parent, GsfOutput* output, bool storage,
                   const std::string& path);
  int32_t CreateRoot(void** out, const void* params);
  int32_t CreateChild(void** out, bool storage, const void* params);
  std::unordered_set<MessageFileTarget*> targets_;
  std::unordered_set<void*> nodes_;
};
