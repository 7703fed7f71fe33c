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

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestut.h"
#include "pstfilter.h"

class StorageService {
 public:
  // Every service can take an OLE attachment's copy: making one installs
  // the memory-stream and compound-storage kinds of HostCreateStream.
  StorageService();
  virtual ~StorageService() = default;
  // IOCreate: 0 when done, with *out the new object.
  virtual int32_t Create(void** out, uint32_t type, void* params, uint32_t flags) = 0;
  // IOSetInfo: 0 when done.
  virtual int32_t SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) = 0;
};

// The head of every object a StorageService hands out: the operation table
// the filter calls, then the service that made the object.  Host code that
// holds only an object (the compound-file copy into an attachment's
// storage) creates children in it and sets class identifiers through that
// service, exactly as the filter would.
struct StorageObject {
  HostStream ops;
  StorageService* service;
};
static_assert(offsetof(StorageObject, ops) == 0, "the operation table comes first");

enum : uint32_t {
  kCreateRootFlags = 0x1012,
  kCreateStorageFlags = 0x1012,
  kCreateStreamFlags = 0x12,
  kSetInfoClassType = 35,
  kSetInfoClassValue = 1,
};

// Byte of the root block that holds the u32 value 1.
constexpr size_t kRootBlockOneAt = 520;
// A compound-file directory entry holds at most 31 UTF-16 units and a zero.
constexpr size_t kMaxStorageNameUnits = 31;

// The parent handle and name of an IOCreate 34 / 33 block.  false when the
// name is empty or has no terminator within kMaxStorageNameUnits + 1 units.
bool ParseChildBlock(const void* params, void** parent, std::u16string* name);

// The table of a service's objects: its close and write; every other
// operation fails.
HostStream StorageObjectOperations(int32_t (*close)(HostStream*),
                                   int32_t (*write)(HostStream*, const void*, uint32_t, uint32_t*));

// IOCreate 34 (storage) or 33 (stream) under `parent`, called as the filter
// calls it; 0 when done.
int32_t StorageCreateChild(StorageObject* parent, bool storage, const std::u16string& name,
                           void** out);
// IOSetInfo 35 / 1 on a storage; 0 when done.
int32_t StorageSetClassId(void* object, const uint8_t classId[16]);
// Writes every byte through the object's write operation; false when a
// write fails or reports a short count.
bool StorageWriteAll(void* object, const uint8_t* data, size_t size);
// The object's close operation.
int32_t StorageClose(void* object);

// "0B0D0200..." : 32 uppercase hexadecimal digits in memory order.
std::string ClassIdHex(const uint8_t classId[16]);
