// Fuzz target: a position record restored with VwSetData may hold anything.
// The input is a position record followed by a format byte and the store.
#include <vector>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const harness::Api api = harness::InProcessApi();
  static const size_t recordSize = [] {
    uint16_t n = 0;
    api.getInfo(&n, 1);
    return static_cast<size_t>(n);
  }();
  if (size < recordSize + 1) return 0;
  std::vector<uint8_t> record(data, data + recordSize);
  static const uint16_t kFormats[3] = {PST_FORMAT_ANSI, PST_FORMAT_UNICODE, PST_FORMAT_UNICODE4K};
  uint16_t format = kFormats[data[recordSize] % 3];
  harness::RunListing(api, data + recordSize + 1, size - recordSize - 1, format, 1, 8, &record);
  return 0;
}
