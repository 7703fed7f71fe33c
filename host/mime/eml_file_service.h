// The message-file service of `extract --format eml`: the filter writes each
// message into a storage tree in memory (memory_storage.h), and when the
// extraction succeeded the tree is read as a message (message_tree.h) and
// written as an Internet message (mime_message.h) to the target's file.
// No .msg file is ever made.  The contract is MessageFileService's; beyond
// it, FinishMessageFile that returns true sets *error to the warnings of the
// conversion ("" when none): what of the message could not be carried over.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/memory_storage.h"
#include "storage/message_file_service.h"
#include "mime/mime_message.h"

class EmlFileService final : public MessageFileService {
 public:
  explicit EmlFileService(const MimeOptions& options) : options_(options) {}
  ~EmlFileService() override;
  EmlFileService(const EmlFileService&) = delete;
  EmlFileService& operator=(const EmlFileService&) = delete;

  bool FinishMessageFile(MessageFileTarget* target, bool extractionSucceeded,
                         std::string* error) override;
  bool SetWrittenHook(WrittenHook hook) override {
    written_ = std::move(hook);
    return true;
  }
  int32_t SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) override {
    return memory_.SetInfo(handle, type, value, data);
  }

 protected:
  MessageFileTarget* NewTarget() override;
  void* MakeRoot(MessageFileTarget* target) override;
  int32_t CreateChild(void** out, bool storage, const void* params) override;

 private:
  MimeOptions options_;
  MemoryStorageService memory_;
  WrittenHook written_;
};

// The service for a --format ("msg": MakeMessageFileService(writer); "eml":
// an EmlFileService whose messages name no code page are read by `codepage`).
std::unique_ptr<MessageFileService> MakeOutputService(const std::string& format,
                                                      const std::string& writer,
                                                      uint32_t codepage);

// The warnings of a conversion as one line for a manifest's error field.
std::string JoinWarnings(const std::vector<std::string>& warnings);

// A .msg file's bytes as an Internet message: false with *error when they
// are no Outlook message; *warnings what was lost.
bool ConvertMsgBytes(const uint8_t* data, size_t size, const MimeOptions& options,
                     MimeOutput* out, std::string* error);
