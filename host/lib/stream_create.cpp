// The create operation of every host stream: derived streams by kind.
#include "host_streams.h"

int32_t HostCreateStream(HostStream** out, uint32_t kind, void* params, uint32_t flags) {
  (void)params;
  (void)flags;
  if (out == nullptr) return -1;
  *out = nullptr;
  switch (kind) {
    default:
      return -1;
  }
}
