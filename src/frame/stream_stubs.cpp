// Stream entry points whose work is not built yet: they answer their failure
// status and hold nothing.
#include <cstring>

#include "frame/instance.h"
#include "pstfilter.h"

extern "C" {

int32_t VwStreamOpen(HostStream*, uint16_t, uint32_t, HostOpenRecord*, FilterHandle h) {
  if (h != nullptr) std::memset(h, 0, kStreamDataSize);
  return StatusStoreUnreadable;
}

int32_t VwStreamSection(HostStream*, FilterHandle) { return 0; }
int32_t VwStreamRead(HostStream*, FilterHandle) { return 0; }
void VwStreamClose(HostStream*, FilterHandle) {}

int32_t VwDoSpecial(HostStream*, ExtractRequest*, ProgressFn, void*, uint16_t* statusWord,
                    uint32_t, FilterHandle) {
  if (statusWord != nullptr) *statusWord = 2;
  return StatusItemNotFound;
}

}  // extern "C"
