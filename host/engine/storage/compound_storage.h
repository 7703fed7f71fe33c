// Compound files handed to the host as bytes: the memory stream (create
// kind 22) and the read-only storage opened on it (create kind 35), through
// which the filter copies an attachment held as an OLE storage into the
// message file it is writing.
//
// Kind 22, flags 1, a 40-byte block:
//   0  u32  40 (the block's size)
//   8  ptr  the bytes (the caller keeps them alive until the stream is closed)
//   16 u64  their length
//   24 16   zero
// Kind 35, flags 1: the block begins with the memory stream's u64 handle,
// byte 8 is 0 and the u32 at byte 520 is 1.  It fails when the bytes are
// not a compound file ([MS-CFB]); a property context, for instance; or one
// whose directory is deeper than kMaxDirectoryDepth.
//
// The opened storage:
//   0   HostStream table (close releases the storage; the others fail)
//   96  address of the storage table:
//       16  copy(storage, 0, 0, 0, destination): copies every stream and
//           storage below the root, with their class identifiers, into
//           destination, an object of the installed StorageService; 0 when
//           everything was copied
// get-info code 4 (no buffer) answers 0; code 5 fills 16 bytes with the
// root's class identifier.
//
// The copy is bounded by the source: its streams together hold no more
// bytes than the compound file, and each entry takes a 128-byte directory
// slot, so a damaged file whose directory loops or whose streams share
// sectors stops at those bounds (or at kMaxCopyDepth levels) with what was
// copied so far.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pstfilter.h"

enum { HOST_CREATE_MEMORY = 22, HOST_CREATE_STORAGE = 35 };
enum { HOST_INFO_STORAGE_OPEN = 4, HOST_INFO_CLASS_ID = 5 };

struct HostMemoryParams {
  uint32_t size;  // 40
  uint32_t zero;
  const uint8_t* data;
  uint64_t length;
  uint8_t reserved[16];
};
static_assert(sizeof(HostMemoryParams) == 40, "memory stream parameter block");
static_assert(offsetof(HostMemoryParams, data) == 8, "memory stream parameter block");
static_assert(offsetof(HostMemoryParams, length) == 16, "memory stream parameter block");

typedef int32_t (*StorageCopyFn)(void* storage, uint64_t, uint64_t, uint64_t, void* destination);

struct StorageTable {
  void (*reserved0)(void);
  void (*reserved8)(void);
  StorageCopyFn copyTo;  // byte 16
};
static_assert(offsetof(StorageTable, copyTo) == 16, "storage table layout");

constexpr size_t kStorageTableAt = 96;
constexpr int kMaxCopyDepth = 64;
// The deepest path through a compound file's directory (left, right and
// child links alike) that kind 35 opens; a deeper one is refused.
constexpr uint32_t kMaxDirectoryDepth = 4096;

// False when the directory of the compound file in `data` holds a path
// deeper than maxDepth links from the root; read without recursion, every
// entry once.  True for a file whose header or directory cannot be followed
// (libgsf decides on those).
bool CompoundDirectoryWithin(const uint8_t* data, uint64_t size, uint32_t maxDepth);

// While one lives on a thread, libgsf's complaints (GLib warnings and
// criticals of a damaged compound file) there are counted here instead of
// printed; a nested one adds its count to the outer at its end.  libgsf's
// own log domains are never printed.
class GsfComplaints {
 public:
  GsfComplaints();
  ~GsfComplaints();
  GsfComplaints(const GsfComplaints&) = delete;
  GsfComplaints& operator=(const GsfComplaints&) = delete;
  void Note() { ++count_; }
  size_t count() const { return count_; }

 private:
  GsfComplaints* outer_;
  size_t count_ = 0;
};

// 0 when done, with *out the new stream or storage.
int32_t CreateMemoryStream(HostStream** out, const void* params);
int32_t OpenCompoundStorage(HostStream** out, const void* params);
// Installs kinds 22 and 35 as creators of HostCreateStream (sessions do it
// when they are made; a caller without a session calls it first).
void InstallCompoundStorageStreams();

// The storage table of an opened storage (null for anything else).
const StorageTable* StorageTableOf(HostStream* storage);
