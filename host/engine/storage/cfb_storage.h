// The compound-file storage service on our own writer (cfb_writer.h): the
// default for `pstfilter extract`.  The contract is MessageFileService's
// (message_file_service.h), the same as GsfStorageService's.
//
// IOCreate 35 on the target opens the file (the temporary beside it, or the
// device); 34 and 33 add sub-storages and streams to the target's
// CfbWriter, and the streams' writes append to it; IOSetInfo 35 sets a
// storage's class identifier.  Nothing reaches the file before
// FinishMessageFile: a file that is kept is laid out and written there in
// one writev (more only past IOV_MAX pieces), a file that is not kept is
// never written.  Two children of one storage whose names compare equal as
// compound files compare them (CfbWriter::UpperName) are refused.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <unordered_set>

#include "storage/message_file_service.h"

struct CfbTarget;
struct CfbNode;

class CfbStorageService final : public MessageFileService {
 public:
  CfbStorageService() = default;
  ~CfbStorageService() override;  // discards every target not finished
  CfbStorageService(const CfbStorageService&) = delete;
  CfbStorageService& operator=(const CfbStorageService&) = delete;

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
  CfbNode* NodeOf(void* handle) const;
  CfbNode* AddNode(CfbTarget* t, CfbNode* parent, uint32_t id, bool storage);
  std::unordered_set<void*> nodes_;
  WrittenHook written_;
};
