#include "mime/eml_file_service.h"

#include <cstdio>
#include <functional>

#include "message/message_tree.h"
#include "message/msg_file_reader.h"
#include "storage/tree_file_service.h"

std::string JoinWarnings(const std::vector<std::string>& warnings) {
  std::string out;
  for (const std::string& w : warnings) out += (out.empty() ? "" : "; ") + w;
  return out;
}

namespace {

// Whether a message read from a damaged file holds anything a reader would
// want: a subject, a body, a sender, headers, a recipient or an attachment.
bool HoldsContent(const MessageTree& m) {
  static constexpr uint16_t kContent[] = {0x0037, 0x1000, 0x1013, 0x1009, 0x007D,
                                          0x0C1A, 0x0C1F, 0x0042, 0x0065, 0x0E1D};
  for (const uint16_t id : kContent)
    if (m.props.Find(id) != nullptr) return true;
  for (const PropertySet& r : m.recipients)
    if (!r.props.empty()) return true;
  for (const Attachment& a : m.attachments)
    if (!a.props.props.empty() || a.embedded != nullptr || a.object != nullptr) return true;
  return false;
}

// The message of a .msg file's bytes; `release` is called once they have
// been read into the tree (convert frees the file's bytes there).
bool ConvertMsg(const uint8_t* data, size_t size, const std::function<void()>& release,
                const MimeOptions& options, MimeOutput* out, std::string* error) {
  std::shared_ptr<MemoryTree> tree;
  std::string warning;
  if (!ReadMsgFile(data, size, &tree, &warning, error)) {
    if (IsCompoundFile(data, size)) out->damage = *error;
    return false;
  }
  if (release) release();
  MessageTree message;
  if (!ReadMessageTreeTaking(std::move(tree), &message, error)) {
    if (!warning.empty()) out->damage = warning + "; " + *error;
    return false;
  }
  if (!warning.empty() || message.damaged) {
    if (!warning.empty()) message.warnings.insert(message.warnings.begin(), warning);
    out->damage = JoinWarnings(message.warnings);
    message.warnings.clear();
    if (!HoldsContent(message)) {
      *error = "nothing that could be read holds a message";
      return false;
    }
  }
  std::string damage = std::move(out->damage);
  const bool written = WriteMimeMessage(message, options, out, error);
  out->damage = std::move(damage);
  return written;
}

}  // namespace

bool ConvertMsgBytes(const uint8_t* data, size_t size, const MimeOptions& options, MimeOutput* out,
                     std::string* error) {
  return ConvertMsg(data, size, nullptr, options, out, error);
}

bool ConvertMsgFileBytes(std::string bytes, const MimeOptions& options, MimeOutput* out,
                         std::string* error) {
  return ConvertMsg(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
      [&bytes] { std::string().swap(bytes); }, options, out, error);
}

std::unique_ptr<MessageFileService> MakeEmlFileService(const MimeOptions& options) {
  return std::make_unique<TreeFileService>(
      [options](std::shared_ptr<const MemoryTree> tree, std::string* bytes,
                std::vector<std::string>* warnings, std::string* error) {
        MessageTree message;
        MimeOutput mime;
        std::string why;
        // A tree no one else holds gives its values up rather than being copied.
        const bool read =
            tree.use_count() == 1
                ? ReadMessageTreeTaking(std::const_pointer_cast<MemoryTree>(tree), &message, &why)
                : ReadMessageTree(std::move(tree), &message, &why);
        if (!read || !WriteMimeMessage(message, options, &mime, &why)) {
          *error = "cannot convert the message: " + why;
          return false;
        }
        *bytes = std::move(mime.bytes);
        *warnings = std::move(mime.warnings);
        return true;
      });
}
