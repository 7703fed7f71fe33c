// Fuzz target: open, then VwDoSpecial by key for every message node the NBT
// holds (at most 24) and a few keys taken from the input, into the recording
// storage service; every extraction must keep the call discipline and give a
// status the host knows.  For one input in 16 the first messages are also
// written as real files through the compound-file service, and a file the
// filter called written must open again as a compound file and copy whole.
//
// Input: byte 0 picks the format (low two bits, mod 3) and, in bit 2, a
// progress function that cancels at its fourth call; the rest is the store.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "extract_harness.h"
#include "storage/cfb_storage.h"

namespace {

int gProgressCalls = 0;
int32_t CancelAtFourth(void*, uint32_t) { return ++gProgressCalls >= 4 ? 1 : 0; }

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_extract: %s\n", what.c_str());
  std::abort();
}

void CheckFile(const RecordedFile* f, int32_t status, uint32_t nid,
               const RecordingStorageService& service) {
  for (const std::string& p : f->Problems()) Finding("message " + std::to_string(nid) + ": " + p);
  if (!service.strayCalls().empty()) Finding("stray call: " + service.strayCalls().front());
  if (status != StatusOk && status != StatusExtractFailed && status != StatusItemNotFound &&
      status != StatusCancelled)
    Finding("status " + std::to_string(status));
  if (status == StatusOk && f->root == nullptr) Finding("written without a root storage");
}

// The file at `path`, opened as the host opens a compound file and copied
// into a recording file: it must open, copy whole and keep the discipline.
void CheckWrittenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  RecordingStorageService service;
  RecordedFile* f = service.NewFile();
  void* root = xharness::RecordedRoot(&service, f);
  const xharness::CompoundRun r = xharness::CopyCompound(bytes.data(), bytes.size(), root);
  StorageClose(root);
  if (!r.opened || r.copy != 0) Finding("a file reported written does not read back: " + path);
  for (const std::string& p : f->Problems()) Finding("copy of the written file: " + p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const harness::Api api = harness::InProcessApi();
  if (size < 1) return 0;
  static const uint16_t kFormats[3] = {PST_FORMAT_ANSI, PST_FORMAT_UNICODE, PST_FORMAT_UNICODE4K};
  const uint16_t format = kFormats[(data[0] & 3) % 3];
  const bool cancels = (data[0] & 4) != 0;
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; i += 1 + size / 4096) hash = (hash ^ data[i]) * 16777619u;
  const bool realFiles = hash % 16 == 0;

  RecordingStorageService service;
  xharness::Provider provider(&service);
  HostStream* s = OpenBufferStream(data + 1, size - 1);
  harness::Counts counts;
  FilterHandle h = api.alloc();
  harness::Register(api, h, &counts);
  HostOpenRecord rec{};
  if (api.open(s, format, 0, &rec, h) == StatusOk) {
    std::vector<uint32_t> nids = xharness::MessageNids(s, format, 24);
    // Keys the NBT may not hold, or holds as other kinds of node: the
    // message store, the root folder, and two words of the input's tail.
    nids.push_back(0x21);
    nids.push_back(0x122);
    for (size_t k = 0; k < 2 && size >= 9 + 4 * k; ++k) {
      uint32_t key = 0;
      std::memcpy(&key, data + size - 4 * (k + 1), 4);
      nids.push_back(key);
    }
    for (uint32_t nid : nids) {
      RecordedFile* f = service.NewFile();
      gProgressCalls = 0;
      const int32_t status = xharness::ExtractByKey(s, h, nid, RecordingStorageService::HandleOf(f),
                                                    cancels ? &CancelAtFourth : nullptr,
                                                    cancels ? &gProgressCalls : nullptr);
      CheckFile(f, status, nid, service);
    }
    if (realFiles) {
      CfbStorageService files;  // the default writer
      provider.SetService(&files);
      const char* tmp = std::getenv("TMPDIR");
      const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzz_extract-" +
                               std::to_string(getpid()) + ".msg";
      for (size_t i = 0; i < nids.size() && i < 3; ++i) {
        MessageFileTarget* target = files.BeginMessageFile(path);
        const int32_t status =
            xharness::ExtractByKey(s, h, nids[i], CfbStorageService::HandleOf(target));
        std::string error;
        const bool kept = files.FinishMessageFile(target, status == StatusOk, &error);
        if (status == StatusOk && !kept) Finding("reported written, but the file failed: " + error);
        if (kept) CheckWrittenFile(path);
        std::remove(path.c_str());
      }
      provider.SetService(&service);
    }
    api.close(s, h);
  }
  api.free(h);
  CloseHostStream(s);
  return 0;
}
