// Derived streams made through the create operation of a host stream:
//   kind 8  (HostWindowParams): the bytes [start, end) of the parent stream;
//   kind 19 (HostInflateParams): the zlib-inflated content of the source
//           stream, so that seeking to the end and telling gives the
//           inflated length.
// Both are read-only and are closed by their creator; closing one never
// closes its parent or source.
#pragma once

#include <cstdint>

#include "pstfilter.h"

// 0 when done, with *out the new stream.
int32_t CreateWindowStream(HostStream** out, const HostWindowParams* params);
int32_t CreateInflateStream(HostStream** out, const HostInflateParams* params);

// The largest inflated content a kind 19 stream accepts; larger content
// fails the creation (a guard against a small stream inflating to gigabytes).
constexpr uint64_t kMaxInflatedStream = uint64_t{64} << 20;
