// Fuzz target: the compressed-RTF decompressor over arbitrary PidTagRtfCompressed values.
// Whatever it decodes stays within RAWSIZE, and a value that decodes decodes again the same
// from our own compression of it.
#include <cstdlib>
#include <string>

#include "rtf_compressed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtfDecompressResult out;
  std::string error;
  const bool ok = DecompressRtf(data, size, &out, &error);
  if (out.rtf.size() > kRtfMaxRawSize) std::abort();
  if (ok && !out.rtf.empty() && out.rtf.size() < 65536) {
    const std::vector<uint8_t> again = CompressRtf(out.rtf);
    RtfDecompressResult back;
    if (!DecompressRtf(again.data(), again.size(), &back, &error) || back.rtf != out.rtf ||
        !back.crcOk)
      std::abort();
  }
  return 0;
}
