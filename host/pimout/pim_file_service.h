// The message-file service of `extract --format ics` and `--format vcf`:
// as EmlFileService does for .eml, the filter writes each message into a
// storage tree in memory, the tree is read as a message, and a calendar
// item (ics) or a contact or distribution list (vcf) is written as
// iCalendar or vCard to the target's file.  An item of another kind fails
// alone with its reason ("not a calendar item").  FinishMessageFile that
// returns true sets *error to the conversion's warnings ("" when none).
#pragma once

#include <memory>
#include <string>

#include "pimout/convert_item.h"
#include "storage/memory_storage.h"
#include "storage/message_file_service.h"

class PimFileService final : public MessageFileService {
 public:
  // format: "ics" or "vcf".
  PimFileService(const std::string& format, const ConvertOptions& options, uint32_t codepage)
      : format_(format), options_(options), codepage_(codepage) {}
  ~PimFileService() override;
  PimFileService(const PimFileService&) = delete;
  PimFileService& operator=(const PimFileService&) = delete;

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
  std::string format_;
  ConvertOptions options_;
  uint32_t codepage_;
  MemoryStorageService memory_;
  WrittenHook written_;
};

// The service for a --format: "ics" / "vcf" a PimFileService, "eml" an
// EmlFileService whose meeting messages carry their iCalendar as a
// text/calendar part, else the .msg writer named by `writer`.
std::unique_ptr<MessageFileService> MakeExportService(const std::string& format,
                                                      const std::string& writer,
                                                      uint32_t codepage);
// The extension of the files of a --format: ".msg", ".eml", ".ics", ".vcf".
std::string ExportExtension(const std::string& format);
