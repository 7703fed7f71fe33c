// Host streams over a store: a read-only file (memory-mapped, with a
// buffered pread fallback) or a caller's byte buffer, plus the create
// operation that makes derived streams by kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pstfilter.h"

// Opens `path` read-only; nullptr with *error set on failure.  The stream
// can never write.  Close it with its close operation (or CloseHostStream).
HostStream* OpenFileStream(const char* path, std::string* error);

// A stream over bytes the caller keeps alive; the bytes are not copied.
HostStream* OpenBufferStream(const uint8_t* data, size_t size);

// The bytes under a stream over a buffer or a mapped file, without a copy;
// false for any other stream.
bool BufferStreamBytes(HostStream* stream, const uint8_t** data, uint64_t* size);

// A stream whose seek to the end fails (for the not-seekable open path).
HostStream* OpenUnseekableStream();

void CloseHostStream(HostStream* stream);

// A file stream whose store changed under it: a page of the mapping was
// gone when it was read (the file was cut short by another process), or a
// read failed.  Every read of such a stream fails; what the filter made of
// the reads since is not to be trusted.  A cheap test: the host asks after
// each call into the filter.
bool StreamChanged(HostStream* stream);
// The file is now shorter than when it was opened (one fstat).
bool StreamShrank(HostStream* stream);

// The path a file stream was opened with ("" for other streams).
const std::string& HostStreamPath(HostStream* stream);

// Slot 48: makes a derived stream of `kind`; 0 when done.  Window and
// inflate streams are made here; other kinds by the creator installed for
// them (the storage room installs memory streams and compound storages),
// else the call fails.
int32_t HostCreateStream(HostStream** out, uint32_t kind, void* params, uint32_t flags);
using StreamCreator = int32_t (*)(HostStream** out, const void* params);
void SetStreamCreator(uint32_t kind, StreamCreator creator);

// Test hooks: make get-info code 24 fail (32-bit seek/tell only), and count
// system calls made for reads.
void SetStreamSeek64(HostStream* stream, bool enabled);
uint64_t StreamReadSyscalls(HostStream* stream);
