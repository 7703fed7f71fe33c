// Fuzz target: the listing with recovery asked for (the scan of the whole
// input for blocks and node B-tree pages, then the orphans, the deleted and
// the superseded items), read to its end in chunks, then every recovered
// item (at most 16) extracted by its number into the recording storage
// service, which must see the call discipline kept and a known status.
//
// Input: byte 0 picks the format (mod 3) and, from 128 up, a pause after
// every two items; the rest is the store.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract_harness.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_recover: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const harness::Api api = harness::InProcessApi();
  if (size < 1) return 0;
  static const uint16_t kFormats[3] = {PST_FORMAT_ANSI, PST_FORMAT_UNICODE, PST_FORMAT_UNICODE4K};
  const uint16_t format = kFormats[data[0] % 3];

  RecordingStorageService service;
  xharness::Provider provider(&service, true);
  HostStream* s = OpenBufferStream(data + 1, size - 1);
  harness::Counts counts;
  counts.pauseEvery = data[0] >= 128 ? 2 : 0;
  FilterHandle h = api.alloc();
  harness::Register(api, h, &counts);
  HostOpenRecord rec{};
  if (api.open(s, format, 0, &rec, h) == StatusOk) {
    api.section(s, h);
    for (int reads = 0; counts.endMarks == 0 && reads < 4096; ++reads) api.read(s, h);
    if (counts.endMarks == 0) Finding("the listing does not end");
    if (counts.recovered > counts.items) Finding("a recovered record without its item");
    const uint64_t first = counts.items - counts.recovered;
    for (uint64_t n = first; n < counts.items && n < first + 16; ++n) {
      RecordedFile* f = service.NewFile();
      ExtractRequest r{};
      r.hostObject = RecordingStorageService::HandleOf(f);
      r.itemNumber = static_cast<uint32_t>(n);
      uint16_t word = 0;
      const int32_t status = VwDoSpecial(s, &r, nullptr, nullptr, &word, 0, h);
      for (const std::string& p : f->Problems()) Finding("item " + std::to_string(n) + ": " + p);
      if (!service.strayCalls().empty()) Finding("stray call: " + service.strayCalls().front());
      if (status != StatusOk && status != StatusExtractFailed && status != StatusItemNotFound)
        Finding("status " + std::to_string(status));
    }
    api.close(s, h);
  }
  api.free(h);
  CloseHostStream(s);
  return 0;
}
