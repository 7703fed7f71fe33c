// Stand-in until the rtf branch is merged (then this file goes).
#include "mime/rtf_body.h"
#include "mime/rtf_compressed.h"

bool DecompressRtf(const uint8_t*, size_t, RtfDecompressResult*, std::string* error) {
  *error = "compressed RTF is not read in this build";
  return false;
}
std::vector<uint8_t> CompressRtf(std::string_view) { return {}; }
bool ReadRtfBody(std::string_view, RtfBody*) { return false; }
