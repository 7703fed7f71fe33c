// Fuzz target: open + section + read until the end mark.  The first byte
// picks the format identifier, the rest is the store.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const harness::Api api = harness::InProcessApi();
  if (size < 1) return 0;
  static const uint16_t kFormats[3] = {PST_FORMAT_ANSI, PST_FORMAT_UNICODE, PST_FORMAT_UNICODE4K};
  uint16_t format = kFormats[data[0] % 3];
  harness::RunListing(api, data + 1, size - 1, format, data[0] >= 128 ? 3 : 0);
  return 0;
}
