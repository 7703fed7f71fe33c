// Fuzz target: the MIME converter over arbitrary input.
//   first byte odd:  the rest as the bytes of a .msg file (libgsf's reader,
//                    the message tree, the MIME writer);
//   first byte even: the rest as a program that builds a storage tree in
//                    memory directly (so trees no compound file would give,
//                    such as names out of order or storages deeper than a
//                    file holds, reach the message reader too):
//     op % 4 == 0  open a storage named kNames[next byte] (a child of the current one)
//     op % 4 == 1  a stream named kNames[next byte], of the next byte's count
//                  times 8 bytes from the input
//     op % 4 == 2  close the current storage
//     op % 4 == 3  a stream of every byte left
// The converter must end with a message or a reason; its output must have
// CRLF line ends and no line over 998 octets.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "message/message_tree.h"
#include "mime/eml_file_service.h"
#include "mime/mime_message.h"
#include "storage/memory_storage.h"

namespace {

const char16_t* const kNames[] = {
    u"__properties_version1.0",       u"__substg1.0_0037001F",
    u"__substg1.0_1000001F",          u"__substg1.0_10130102",
    u"__substg1.0_10090102",          u"__substg1.0_007D001F",
    u"__recip_version1.0_#00000000",  u"__recip_version1.0_#00000001",
    u"__attach_version1.0_#00000000", u"__attach_version1.0_#00000001",
    u"__substg1.0_3701000D",          u"__substg1.0_37010102",
    u"__substg1.0_3707001F",          u"__substg1.0_370E001F",
    u"__substg1.0_3712001F",          u"__nameid_version1.0",
    u"__substg1.0_00020102",          u"__substg1.0_00030102",
    u"__substg1.0_00040102",          u"__substg1.0_001A001F",
    u"__substg1.0_3001001F",          u"__substg1.0_3003001F",
    u"__substg1.0_39FE001F",          u"__substg1.0_0037001E",
    u"__substg1.0_1000001E",          u"__substg1.0_8000101F",
    u"__substg1.0_8000101F-00000000", u"__substg1.0_8000101F-00000001",
    u"__substg1.0_0C1F001F",          u"__substg1.0_0065001F",
    u"__substg1.0_5D02001F",          u"__substg1.0_1035001F",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_mime: %s\n", what.c_str());
  std::abort();
}

std::shared_ptr<MemoryTree> BuildTree(const uint8_t* p, size_t n) {
  auto tree = std::make_shared<MemoryTree>();
  std::vector<MemoryNode*> open{tree->Add(nullptr, nullptr, true, u"")};
  size_t at = 0;
  while (at < n) {
    const uint8_t op = p[at++] % 4;
    if (op == 2) {
      if (open.size() > 1) open.pop_back();
      continue;
    }
    if (op == 3) {
      if (MemoryNode* s = tree->Add(nullptr, open.back(), false, u"__properties_version1.0"))
        s->bytes.assign(p + at, p + n);
      break;
    }
    if (at >= n) break;
    const std::u16string name = kNames[p[at++] % kNameCount];
    if (op == 0) {
      if (MemoryNode* s = tree->Add(nullptr, open.back(), true, name)) open.push_back(s);
      continue;
    }
    if (at >= n) break;
    const size_t want = static_cast<size_t>(p[at++]) * 8;
    const size_t take = want < n - at ? want : n - at;
    if (MemoryNode* s = tree->Add(nullptr, open.back(), false, name))
      s->bytes.assign(p + at, p + at + take);
    at += take;
  }
  return tree;
}

void CheckLines(const std::string& bytes) {
  size_t line = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      if (i == 0 || bytes[i - 1] != '\r') Finding("a line end that is not CRLF");
      line = 0;
    } else if (++line > 999) {
      Finding("a line over 998 octets");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  MimeOptions options;
  MimeOutput out;
  std::string error;
  if (data[0] % 2 == 1) {
    if (ConvertMsgBytes(data + 1, size - 1, options, &out, &error)) CheckLines(out.bytes);
    return 0;
  }
  MessageTree message;
  if (!ReadMessageTree(BuildTree(data + 1, size - 1), &message, &error)) return 0;
  if (!WriteMimeMessage(message, options, &out, &error)) Finding("no message written: " + error);
  CheckLines(out.bytes);
  return 0;
}
