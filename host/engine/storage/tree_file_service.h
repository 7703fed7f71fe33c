// A message-file service that converts instead of copying: the filter
// writes each message into a storage tree in memory (memory_storage.h), and
// when the extraction succeeded a converter turns the tree into the bytes
// of the target's file (an .ics, a .vcf, ...).  Nothing else is written.
// The contract is MessageFileService's; beyond it, FinishMessageFile that
// returns true sets *error to the converter's warnings joined with "; "
// ("" when none), and a converter that refuses the tree fails that target
// alone with its reason.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/memory_storage.h"
#include "storage/message_file_service.h"

// The file's bytes from a message's tree; false with *error when the
// message is not written (its kind, or a reason it cannot be converted).
using TreeConverter = std::function<bool(std::shared_ptr<const MemoryTree> tree, std::string* bytes,
                                         std::vector<std::string>* warnings, std::string* error)>;

// A converter that also chooses the file's form: *extension (".ics") is
// the extension the file takes.
using FormConverter = std::function<bool(std::shared_ptr<const MemoryTree> tree, std::string* bytes,
                                         std::string* extension, std::vector<std::string>* warnings,
                                         std::string* error)>;

class TreeFileService final : public MessageFileService {
 public:
  explicit TreeFileService(TreeConverter convert);
  // Each kept file named by its form: the target's name with the extension
  // the converter chose in place of its own ("a.eml" -> "a.ics"), unless
  // the file is written in place (a device, a descriptor) or `nameByForm`
  // is false (a file the user named); KeptExtension() says which it took.
  TreeFileService(FormConverter convert, bool nameByForm)
      : convert_(std::move(convert)), nameByForm_(nameByForm) {}
  ~TreeFileService() override;
  TreeFileService(const TreeFileService&) = delete;
  TreeFileService& operator=(const TreeFileService&) = delete;

  bool FinishMessageFile(MessageFileTarget* target, bool extractionSucceeded,
                         std::string* error) override;
  bool Converts() const override { return true; }
  bool SetWrittenHook(WrittenHook hook) override {
    written_ = std::move(hook);
    return true;
  }
  std::string KeptExtension() const override { return kept_; }
  int32_t SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) override {
    return memory_.SetInfo(handle, type, value, data);
  }

 protected:
  MessageFileTarget* NewTarget() override;
  void* MakeRoot(MessageFileTarget* target) override;
  int32_t CreateChild(void** out, bool storage, const void* params) override;

 private:
  FormConverter convert_;
  bool nameByForm_ = false;
  std::string kept_;  // KeptExtension
  MemoryStorageService memory_;
  WrittenHook written_;
};
