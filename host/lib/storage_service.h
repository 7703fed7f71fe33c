// The host's storage service: what IOCreate and IOSetInfo do when the filter
// writes a message file.
//
// The filter names the host object to make the file on by the handle in the
// extraction request; only the service that the session has installed knows
// what the handle stands for (an output file for the compound-file service,
// an in-memory tree for the recording service used by tests).
//
// Every object that Create returns starts with the HostStream table of
// operations (pstfilter.h): close at 0 and, for streams, write at 16.  The
// filter never tests write or close results; the service records every
// failure against the host object, and the host reads that record after
// VwDoSpecial has returned.
//
// IOCreate as the filter calls it:
//   35, flags 0x1012: root storage; params begin with the host object's u64
//       handle, and hold the u32 value 1 at byte 520.
//   34, flags 0x1012: sub-storage; params = parent u64 handle, then the
//       UTF-16 name with its terminating zero.
//   33, flags 0x12:   stream; params as for 34.
// IOSetInfo(handle, 35, 1, 16-byte class identifier) sets a storage's class.
#pragma once

#include <cstdint>

class StorageService {
 public:
  virtual ~StorageService() = default;
  // IOCreate: 0 when done, with *out the new object.
  virtual int32_t Create(void** out, uint32_t type, void* params, uint32_t flags) = 0;
  // IOSetInfo: 0 when done.
  virtual int32_t SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) = 0;
};
