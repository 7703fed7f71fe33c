// The create operation of every host stream: derived streams by kind here,
// and the kinds that rooms above this one serve (memory streams and the
// storages opened on them) through the creators they install.
#include <atomic>

#include "streams/derived_streams.h"
#include "streams/host_streams.h"

namespace {

constexpr uint32_t kMaxCreatorKind = 64;
std::atomic<StreamCreator> gCreators[kMaxCreatorKind] = {};

}  // namespace

void SetStreamCreator(uint32_t kind, StreamCreator creator) {
  if (kind < kMaxCreatorKind) gCreators[kind].store(creator);
}

int32_t HostCreateStream(HostStream** out, uint32_t kind, void* params, uint32_t flags) {
  (void)flags;
  if (out == nullptr) return -1;
  *out = nullptr;
  switch (kind) {
    case HOST_CREATE_WINDOW:
      return CreateWindowStream(out, static_cast<const HostWindowParams*>(params));
    case HOST_CREATE_INFLATE:
      return CreateInflateStream(out, static_cast<const HostInflateParams*>(params));
    default: break;
  }
  const StreamCreator creator = kind < kMaxCreatorKind ? gCreators[kind].load() : nullptr;
  return creator != nullptr ? creator(out, params) : -1;
}
