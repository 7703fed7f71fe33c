// Fuzz target: the RTF body reader (HTML and text de-encapsulation, plain RTF's text) over
// arbitrary RTF.  An input that is a compressed-RTF value is decompressed first, so seeds
// taken from stores reach the reader; any other input is read as RTF.  Its content is always
// valid UTF-8 and within its bound.
#include <cstdlib>
#include <string>

#include "rtf_body.h"
#include "rtf_compressed.h"

namespace {

bool IsUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || s.size() - i <= n) return n == 0;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtfDecompressResult value;
  std::string error;
  std::string_view rtf(reinterpret_cast<const char*>(data), size);
  if (DecompressRtf(data, size, &value, &error) || !value.rtf.empty()) rtf = value.rtf;
  RtfBody body;
  (void)ReadRtfBody(rtf, &body);  // not RTF: content empty, checked the same
  if (body.content.size() > kRtfBodyMaxContent || !IsUtf8(body.content) || body.charset != "UTF-8")
    std::abort();
  return 0;
}
