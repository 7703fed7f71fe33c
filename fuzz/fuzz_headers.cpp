// Fuzz target: stored transport headers (PidTagTransportMessageHeaders) of
// a message otherwise sound, through the MIME writer.
//   first byte odd:  the rest as a Unicode value (UTF-16LE);
//   first byte even: the rest as an 8-bit value, read in windows-1252.
// The writer must end with a message; its header block must be fields and
// their continuation lines only (no control character, no NUL, no line end
// but CRLF, no line over 998 octets), one Content-Type and one MIME-Version
// at the top.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message/message_tree.h"
#include "mime/mime_message.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_headers: %s\n", what.c_str());
  std::abort();
}

MapiProp Text(const std::string& s) {
  MapiProp p;
  p.type = 0x001E;
  p.bytes.assign(s.begin(), s.end());
  return p;
}

MapiProp Int(int32_t v) {
  MapiProp p;
  p.type = 0x0003;
  p.bytes.assign(8, 0);
  std::memcpy(p.bytes.data(), &v, sizeof v);
  return p;
}

size_t Count(const std::string& head, const char* field) {
  size_t n = 0;
  const std::string needle = std::string("\r\n") + field;
  if (head.compare(0, needle.size() - 2, field) == 0) ++n;
  for (size_t at = head.find(needle); at != std::string::npos; at = head.find(needle, at + 1)) ++n;
  return n;
}

void CheckHeader(const std::string& bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) Finding("no end to the header block");
  const std::string head = bytes.substr(0, end + 2);
  size_t line = 0, start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(head[i]);
    if (c == '\n') {
      if (i == 0 || head[i - 1] != '\r') Finding("a line end that is not CRLF");
      const std::string text = head.substr(start, i - 1 - start);
      if (text.empty()) Finding("an empty line in the header block");
      if (text[0] != ' ' && text[0] != '\t') {
        const size_t colon = text.find(':');
        if (colon == std::string::npos || colon == 0)
          Finding("a header line that is no field: " + text + "\nin\n" + head);
        for (size_t k = 0; k < colon; ++k)
          if (static_cast<unsigned char>(text[k]) <= 32 ||
              static_cast<unsigned char>(text[k]) >= 127)
            Finding("a field name with a control or space: " + text);
      }
      line = 0;
      start = i + 1;
    } else if (c < 0x20 && c != '\t' &&
               !(c == '\r' && i + 1 < head.size() && head[i + 1] == '\n')) {
      Finding("a control character in the header block");
    } else if (++line > 999) {
      Finding("a header line over 998 octets");
    }
  }
  if (Count(head, "Content-Type:") != 1) Finding("not one Content-Type at the top:\n" + head);
  if (Count(head, "MIME-Version:") != 1) Finding("not one MIME-Version at the top:\n" + head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  MessageTree m;
  MapiProp headers;
  headers.type = data[0] % 2 == 1 ? 0x001F : 0x001E;
  headers.bytes.assign(data + 1, data + size);
  m.props.props[0x007D] = headers;
  m.props.props[0x001A] = Text("IPM.Note");
  m.props.props[0x0037] = Text("fuzz");
  m.props.props[0x0042] = Text("Alice");
  m.props.props[0x0064] = Text("SMTP");
  m.props.props[0x0065] = Text("alice@example.org");
  m.props.props[0x1000] = Text("body");
  m.props.props[0x3FFD] = Int(1252);
  PropertySet to;
  to.props[0x3001] = Text("Bob");
  to.props[0x3002] = Text("SMTP");
  to.props[0x3003] = Text("bob@example.org");
  to.props[0x0C15] = Int(1);
  m.recipients.push_back(to);
  PropertySet named;
  named.props[0x3001] = Text("Carol");
  named.props[0x0C15] = Int(2);
  m.recipients.push_back(named);
  MimeOptions options;
  MimeOutput out;
  std::string error;
  if (!WriteMimeMessage(m, options, &out, &error)) Finding("no message written: " + error);
  CheckHeader(out.bytes);
  return 0;
}
