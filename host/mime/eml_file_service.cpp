#include "mime/eml_file_service.h"

#include <cstdio>

#include "message/message_tree.h"
#include "message/msg_file_reader.h"
#include "storage/tree_file_service.h"

std::string JoinWarnings(const std::vector<std::string>& warnings) {
  std::string out;
  for (const std::string& w : warnings) out += (out.empty() ? "" : "; ") + w;
  return out;
}

bool ConvertMsgBytes(const uint8_t* data, size_t size, const MimeOptions& options,
                     MimeOutput* out, std::string* error) {
  std::shared_ptr<MemoryTree> tree;
  std::string warning;
  if (!ReadMsgFile(data, size, &tree, &warning, error)) return false;
  MessageTree message;
  if (!ReadMessageTree(tree, &message, error)) return false;
  if (!warning.empty()) message.warnings.insert(message.warnings.begin(), warning);
  return WriteMimeMessage(message, options, out, error);
}

std::unique_ptr<MessageFileService> MakeOutputService(const std::string& format,
                                                      const std::string& writer,
                                                      uint32_t codepage) {
  if (format != "eml") return MakeMessageFileService(writer);
  MimeOptions options;
  options.codepage = codepage;
  return MakeEmlFileService(options);
}

std::unique_ptr<MessageFileService> MakeEmlFileService(const MimeOptions& options) {
  return std::make_unique<TreeFileService>(
      [options](std::shared_ptr<const MemoryTree> tree, std::string* bytes,
                std::vector<std::string>* warnings, std::string* error) {
        MessageTree message;
        MimeOutput mime;
        std::string why;
        if (!ReadMessageTree(std::move(tree), &message, &why) ||
            !WriteMimeMessage(message, options, &mime, &why)) {
          *error = "cannot convert the message: " + why;
          return false;
        }
        *bytes = std::move(mime.bytes);
        *warnings = std::move(mime.warnings);
        return true;
      });
}
