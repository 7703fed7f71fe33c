#include "pim/folded_line.h"

void AppendFoldedLine(const std::string& line, std::string* out) {
  size_t width = 0;  // octets on the current physical line
  for (size_t i = 0; i < line.size();) {
    size_t n = 1;
    while (i + n < line.size() && (static_cast<unsigned char>(line[i + n]) & 0xC0) == 0x80) ++n;
    if (width + n > 75) {
      *out += "\r\n ";
      width = 1;
    }
    out->append(line, i, n);
    width += n;
    i += n;
  }
  *out += "\r\n";
}
