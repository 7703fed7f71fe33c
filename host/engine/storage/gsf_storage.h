// The compound-file storage service on libgsf (message_file_service.h has
// the contract it shares with CfbStorageService).
//
// IOCreate 35 on the target opens the file (a GsfOutfileMSOle on a
// GsfOutputMemory, whose bytes are written out whole at the finish and
// handed to the written hook); 34 and 33 make sub-storages and streams with
// gsf_outfile_new_child, names turned from UTF-16 into UTF-8; IOSetInfo 35
// sets a storage's class identifier.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "storage/message_file_service.h"

struct GsfTarget;
struct GsfNode;
typedef struct _GsfOutput GsfOutput;  // as libgsf declares it

class GsfStorageService final : public MessageFileService {
 public:
  GsfStorageService();
  ~GsfStorageService() override;  // discards every target not finished
  GsfStorageService(const GsfStorageService&) = delete;
  GsfStorageService& operator=(const GsfStorageService&) = delete;

  bool FinishMessageFile(MessageFileTarget* target, bool extractionSucceeded,
                         std::string* error) override;
  bool SetWrittenHook(WrittenHook hook) override {
    written_ = std::move(hook);
    return true;
  }

  int32_t SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) override;

 protected:
  MessageFileTarget* NewTarget() override;
  void* MakeRoot(MessageFileTarget* target) override;
  int32_t CreateChild(void** out, bool storage, const void* params) override;

 private:
  GsfNode* NodeOf(void* handle) const;
  GsfNode* AddNode(GsfTarget* t, GsfNode* parent, GsfOutput* output, bool storage,
                   const std::string& path);
  std::unordered_set<void*> nodes_;
  WrittenHook written_;
};
