// Progress of the top-level message: attachments, recipients and properties
// share the range 0 to 100 (see the writers for the phases).  The store
// stream's position is put back after each call, so the host's progress
// function may read the stream.
#include <cmath>

#include "hostcall/host_calls.h"
#include "msgout/msgout.h"

int32_t ReportProgress(HostStream* stream, uint32_t done, uint32_t all, uint32_t mode,
                       uint32_t base, ProgressFn progress, void* progressArgument) {
  if (progress == nullptr) return 0;
  // In single precision, as the percentages have always been computed.
  float p = 0.0f;
  if (done != 0 && all != 0)
    p = std::trunc(static_cast<float>(done) / static_cast<float>(all) * 100.0f);
  uint32_t percent;
  if (mode == 33)
    percent = static_cast<uint32_t>(p * 0.33f) + base;
  else if (mode == 50)
    percent = static_cast<uint32_t>(p * 0.5f) + base;
  else
    percent = static_cast<uint32_t>(p);
  const uint64_t position = StreamTell(stream);
  const int32_t answer = progress(progressArgument, percent);
  (void)StreamSeek(stream, HOST_SEEK_SET, position);
  return answer;
}
