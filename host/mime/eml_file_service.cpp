#include "mime/eml_file_service.h"

#include <cstdio>

#include "base/fd_write.h"
#include "message/message_tree.h"
#include "message/msg_file_reader.h"

namespace {

struct EmlTarget final : MessageFileTarget {
  MemoryTree* tree = nullptr;
};

}  // namespace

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
  return std::make_unique<EmlFileService>(options);
}

EmlFileService::~EmlFileService() { DiscardTargets(); }

MessageFileTarget* EmlFileService::NewTarget() { return new EmlTarget(); }

void* EmlFileService::MakeRoot(MessageFileTarget* target) {
  auto* t = static_cast<EmlTarget*>(target);
  t->tree = memory_.NewTree();
  return memory_.MakeRoot(t->tree);
}

int32_t EmlFileService::CreateChild(void** out, bool storage, const void* params) {
  return memory_.Create(out, storage ? IO_CREATE_SUBSTORAGE : IO_CREATE_STREAM,
                        const_cast<void*>(params),
                        storage ? kCreateStorageFlags : kCreateStreamFlags);
}

bool EmlFileService::FinishMessageFile(MessageFileTarget* target, bool extractionSucceeded,
                                       std::string* error) {
  if (!Owns(target)) {
    *error = "not a message file target of this service";
    return false;
  }
  auto* t = static_cast<EmlTarget*>(target);
  std::shared_ptr<MemoryTree> tree;
  if (t->tree != nullptr) tree = std::shared_ptr<MemoryTree>(memory_.Release(t->tree).release());
  if (!t->rooted && t->failure.empty()) t->Fail("the filter made no root storage");
  if (tree != nullptr && !tree->failure.empty()) t->Fail(tree->failure);
  bool keep = extractionSucceeded && t->failure.empty();
  MimeOutput mime;
  if (keep) {
    MessageTree message;
    std::string why;
    if (!ReadMessageTree(tree, &message, &why) || !WriteMimeMessage(message, options_, &mime, &why)) {
      t->Fail("cannot convert the message: " + why);
      keep = false;
    } else if (!WriteAll(fileno(t->file.file()), mime.bytes)) {
      t->Fail("cannot write " + t->path);
      keep = false;
    } else if (written_) {
      written_(reinterpret_cast<const uint8_t*>(mime.bytes.data()), mime.bytes.size());
    }
  }
  std::string fileError;
  const bool kept = t->file.Finish(keep, &fileError);
  if (keep && !kept) t->Fail(fileError);
  const bool ok = keep && kept;
  *error = ok ? JoinWarnings(mime.warnings)
              : (t->failure.empty() ? "the extraction failed" : t->failure);
  Forget(t);
  delete t;
  return ok;
}
