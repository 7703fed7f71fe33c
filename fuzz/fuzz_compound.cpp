// Fuzz target: arbitrary bytes as an OLE attachment's compound file, opened
// as the host opens one for the filter (memory stream, storage on it) and
// copied into a storage of the recording service, as the filter has it
// copied into the attachment's object storage.  The copy must end within
// its bounds, close every object it made and break no rule of the service.
// For one input in 8 the copy goes into a real file through the
// compound-file service instead, and after a copy that reports
// success that file must finish cleanly.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract_harness.h"
#include "storage/cfb_storage.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_compound: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[size - 1] % 8 != 0) {
    RecordingStorageService service;
    RecordedFile* f = service.NewFile();
    void* root = xharness::RecordedRoot(&service, f);
    if (root == nullptr) Finding("no root storage");
    (void)xharness::CopyCompound(data, size, root);
    StorageClose(root);
    for (const std::string& p : f->Problems()) Finding(p);
    if (!service.strayCalls().empty()) Finding("stray call: " + service.strayCalls().front());
    return 0;
  }
  CfbStorageService files;  // the default writer
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzz_compound-" +
                           std::to_string(getpid()) + ".msg";
  MessageFileTarget* target = files.BeginMessageFile(path);
  uint8_t params[528] = {};
  const uint64_t handle = CfbStorageService::HandleOf(target);
  std::memcpy(params, &handle, 8);
  params[520] = 1;
  void* root = nullptr;
  if (files.Create(&root, IO_CREATE_ROOTSTORAGE, params, kCreateRootFlags) != 0)
    Finding("no root storage");
  const xharness::CompoundRun r = xharness::CopyCompound(data, size, root);
  StorageClose(root);
  std::string error;
  // A copy that says it copied everything leaves a file that can be kept.
  if (!files.FinishMessageFile(target, true, &error) && r.copy == 0)
    Finding("the copied file failed: " + error);
  std::remove(path.c_str());
  return 0;
}
