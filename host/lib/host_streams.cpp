#include "host_streams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// A read-only byte source: a mapping, a caller's buffer, or a file read
// through a small buffer with pread when mapping is not possible.
struct SourceStream {
  HostStream ops;  // must stay first: the host hands out &ops
  int fd = -1;
  const uint8_t* bytes = nullptr;  // mapping or caller's buffer
  bool mapped = false;
  bool seek64 = true;
  bool unseekable = false;
  uint64_t size = 0;
  uint64_t pos = 0;
  uint64_t fileId = 0;
  std::string path;
  // pread fallback
  uint8_t buffer[65536];
  uint64_t bufferStart = 0;
  uint32_t bufferLength = 0;
  uint64_t syscalls = 0;
  // Mapped windows touched since the mapping was last trimmed (see TrimMapping).
  uint64_t lastWindow = ~uint64_t{0};
  uint32_t windowsTouched = 0;
};

// A fault on a mapped page maps the pages around it that the page cache
// holds as well (the kernel's fault-around, 64 KiB), so resident memory
// grows by up to a window per fault, however little of it is read.  The
// windows touched are counted and the mapping is handed back after a few:
// a listing reads a little of many pages once each, and the page cache
// keeps them anyway, so resident memory stays flat however large the store.
constexpr uint32_t kWindowShift = 16;      // 64 KiB
constexpr uint32_t kTrimAfterWindows = 16;  // 1 MiB

void TrimMapping(SourceStream* self) {
  madvise(const_cast<uint8_t*>(self->bytes), self->size, MADV_DONTNEED);
  self->windowsTouched = 0;
}

void NoteMappedRead(SourceStream* self, uint64_t pos, uint32_t n) {
  uint64_t first = pos >> kWindowShift, last = (pos + (n == 0 ? 0 : n - 1)) >> kWindowShift;
  if (first == self->lastWindow) ++first;
  if (last >= first) self->windowsTouched += static_cast<uint32_t>(last - first + 1);
  self->lastWindow = last;
  if (self->windowsTouched >= kTrimAfterWindows) TrimMapping(self);
}

SourceStream* Self(HostStream* s) { return reinterpret_cast<SourceStream*>(s); }

int32_t OpClose(HostStream* s) {
  SourceStream* self = Self(s);
  if (self->mapped) munmap(const_cast<uint8_t*>(self->bytes), self->size);
  if (self->fd >= 0) close(self->fd);
  delete self;
  return 0;
}

uint32_t FillFromFile(SourceStream* self, uint8_t* out, uint32_t count) {
  uint32_t done = 0;
  while (done < count && self->pos < self->size) {
    uint64_t p = self->pos;
    if (p >= self->bufferStart && p < self->bufferStart + self->bufferLength) {
      uint64_t have = self->bufferStart + self->bufferLength - p;
      uint32_t take = static_cast<uint32_t>(have < count - done ? have : count - done);
      std::memcpy(out + done, self->buffer + (p - self->bufferStart), take);
      done += take;
      self->pos += take;
      continue;
    }
    ++self->syscalls;
    ssize_t n = pread(self->fd, self->buffer, sizeof self->buffer, static_cast<off_t>(p));
    if (n <= 0) break;
    self->bufferStart = p;
    self->bufferLength = static_cast<uint32_t>(n);
  }
  return done;
}

int32_t OpRead(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  SourceStream* self = Self(s);
  uint32_t n = 0;
  if (self->bytes != nullptr) {
    if (self->pos < self->size) {
      uint64_t have = self->size - self->pos;
      n = static_cast<uint32_t>(have < count ? have : count);
      if (self->mapped) NoteMappedRead(self, self->pos, n);
      std::memcpy(buffer, self->bytes + self->pos, n);
      self->pos += n;
    }
  } else if (self->fd >= 0) {
    n = FillFromFile(self, static_cast<uint8_t*>(buffer), count);
  }
  if (got != nullptr) *got = n;
  return 0;
}

int32_t OpWrite(HostStream*, const void*, uint32_t, uint32_t* put) {
  if (put != nullptr) *put = 0;
  return -1;  // the store is never written
}

int32_t SeekTo(SourceStream* self, uint32_t whence, int64_t offset) {
  if (self->unseekable) return -1;
  int64_t base = 0;
  if (whence == HOST_SEEK_CUR) base = static_cast<int64_t>(self->pos);
  else if (whence == HOST_SEEK_END) base = static_cast<int64_t>(self->size);
  else if (whence != HOST_SEEK_SET) return -1;
  int64_t target = base + offset;
  if (target < 0) return -1;
  self->pos = static_cast<uint64_t>(target);  // past the end is allowed; reads deliver 0
  return 0;
}

int32_t OpSeek(HostStream* s, uint32_t whence, uint32_t offset) {
  // 32-bit seek: an absolute offset is unsigned, a relative one signed.
  int64_t off = whence == HOST_SEEK_SET ? int64_t{offset} : int64_t{static_cast<int32_t>(offset)};
  return SeekTo(Self(s), whence, off);
}

int32_t OpTell(HostStream* s, uint32_t* position) {
  SourceStream* self = Self(s);
  if (self->pos > 0xFFFFFFFFu) return -1;
  *position = static_cast<uint32_t>(self->pos);
  return 0;
}

int32_t OpGetInfo(HostStream* s, uint32_t code, void* out) {
  SourceStream* self = Self(s);
  if (code == HOST_INFO_HAS_SEEK64) return self->seek64 ? 0 : -1;
  if (code == HOST_INFO_FILE_ID) {
    std::memcpy(out, &self->fileId, 8);
    return 0;
  }
  return -1;
}

int32_t OpSeek64(HostStream* s, uint32_t whence, int64_t offset) {
  return SeekTo(Self(s), whence, offset);
}

int32_t OpTell64(HostStream* s, uint64_t* position) {
  *position = Self(s)->pos;
  return 0;
}

SourceStream* NewSource() {
  auto* self = new (std::nothrow) SourceStream();
  if (self == nullptr) return nullptr;
  self->ops = HostStream{OpClose, OpRead,    OpWrite,  OpSeek, OpTell,
                         OpGetInfo, HostCreateStream, OpSeek64, OpTell64};
  return self;
}

}  // namespace

HostStream* OpenFileStream(const char* path, std::string* error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error != nullptr) *error = "not a regular file";
    close(fd);
    return nullptr;
  }
  SourceStream* self = NewSource();
  if (self == nullptr) {
    close(fd);
    if (error != nullptr) *error = "out of memory";
    return nullptr;
  }
  self->fd = fd;
  self->size = static_cast<uint64_t>(st.st_size);
  self->fileId = (static_cast<uint64_t>(st.st_dev) << 32) ^ static_cast<uint64_t>(st.st_ino);
  self->path = path;
  if (self->size > 0) {
    void* m = mmap(nullptr, self->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) {
      self->bytes = static_cast<const uint8_t*>(m);
      self->mapped = true;
      madvise(m, self->size, MADV_RANDOM);
    }
  }
  return &self->ops;
}

HostStream* OpenBufferStream(const uint8_t* data, size_t size) {
  SourceStream* self = NewSource();
  if (self == nullptr) return nullptr;
  static const uint8_t kEmpty = 0;
  self->bytes = data != nullptr ? data : &kEmpty;
  self->size = data != nullptr ? size : 0;
  return &self->ops;
}

bool BufferStreamBytes(HostStream* stream, const uint8_t** data, uint64_t* size) {
  if (stream == nullptr || stream->close != OpClose || Self(stream)->bytes == nullptr) return false;
  *data = Self(stream)->bytes;
  *size = Self(stream)->size;
  return true;
}

HostStream* OpenUnseekableStream() {
  SourceStream* self = NewSource();
  if (self == nullptr) return nullptr;
  self->unseekable = true;
  return &self->ops;
}

void CloseHostStream(HostStream* stream) {
  if (stream != nullptr && stream->close != nullptr) stream->close(stream);
}

const std::string& HostStreamPath(HostStream* stream) {
  static const std::string kNone;
  if (stream == nullptr || stream->close != OpClose) return kNone;
  return Self(stream)->path;
}

void SetStreamSeek64(HostStream* stream, bool enabled) {
  if (stream != nullptr && stream->close == OpClose) Self(stream)->seek64 = enabled;
}

uint64_t StreamReadSyscalls(HostStream* stream) {
  if (stream == nullptr || stream->close != OpClose) return 0;
  return Self(stream)->syscalls;
}
