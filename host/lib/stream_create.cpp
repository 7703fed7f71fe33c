// The create operation of every host stream: derived streams, memory
// streams and the storages opened on them, by kind.
#include "compound_storage.h"
#include "derived_streams.h"
#include "host_streams.h"

int32_t HostCreateStream(HostStream** out, uint32_t kind, void* params, uint32_t flags) {
  (void)flags;
  if (out == nullptr) return -1;
  *out = nullptr;
  switch (kind) {
    case HOST_CREATE_WINDOW:
      return CreateWindowStream(out, static_cast<const HostWindowParams*>(params));
    case HOST_CREATE_INFLATE:
      return CreateInflateStream(out, static_cast<const HostInflateParams*>(params));
    case HOST_CREATE_MEMORY:
      return CreateMemoryStream(out, params);
    case HOST_CREATE_STORAGE:
      return OpenCompoundStorage(out, params);
    default:
      return -1;
  }
}
