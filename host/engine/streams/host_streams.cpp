#include "streams/host_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "streams/store_header.h"

namespace {

// ---- Mapped stores that shrink -------------------------------------------
//
// A store is read through a shared mapping of its file.  When another
// process truncates the file, a read of a page past the new end raises
// SIGBUS.  The handler below finds the mapping the address lies in, maps
// zero pages over the rest of it (from the faulting page to its end) so
// that the interrupted copy completes, and marks the mapping changed; the
// stream's reads fail from then on, and the host asks the stream after each
// call into the filter (StreamChanged) and drops what that call produced.
// A fault outside every mapping of a store is not ours: the previous
// action is put back and the fault repeats under it.

struct MappedRegion {
  // 0 = free; kClaimed while it is being filled in (no address matches).
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<int> changed{0};
};
constexpr uintptr_t kClaimed = ~uintptr_t{0};
constexpr int kMaxMappedRegions = 64;  // further open stores read through pread
MappedRegion gRegions[kMaxMappedRegions];
struct sigaction gPreviousBusAction;
uintptr_t gPageMask = 0;

void OnBusError(int sig, siginfo_t* info, void*) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (MappedRegion& r : gRegions) {
    const uintptr_t start = r.start.load(std::memory_order_acquire);
    if (start == 0 || at < start || at >= r.end.load(std::memory_order_acquire)) continue;
    const uintptr_t page = at & gPageMask;
    void* zeros = mmap(reinterpret_cast<void*>(page), r.end.load() - page, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) break;
    r.changed.store(1, std::memory_order_release);
    return;
  }
  sigaction(sig, &gPreviousBusAction, nullptr);
}

// A slot for [start, start + size), the handler installed once; null when
// every slot is taken.
MappedRegion* RegisterMapping(const void* start, uint64_t size) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    gPageMask = ~static_cast<uintptr_t>(sysconf(_SC_PAGESIZE) - 1);
    struct sigaction action {};
    action.sa_sigaction = &OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &gPreviousBusAction);
  });
  const auto begin = reinterpret_cast<uintptr_t>(start);
  for (MappedRegion& r : gRegions) {
    uintptr_t expected = 0;
    if (!r.start.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) continue;
    r.changed.store(0);
    r.end.store(begin + size, std::memory_order_release);
    r.start.store(begin, std::memory_order_release);
    return &r;
  }
  return nullptr;
}

void ReleaseMapping(MappedRegion* r) {
  if (r != nullptr) r->start.store(0, std::memory_order_release);
}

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
  MappedRegion* region = nullptr;  // a mapped file's slot
  bool readFailed = false;         // a pread failed (pread fallback)
  uint64_t sizeAtOpen = 0;
};

// A fault on a mapped page maps the pages around it that the page cache
// holds as well (the kernel's fault-around, 64 KiB), so resident memory
// grows by up to a window per fault, however little of it is read.  The
// windows touched are counted and the mapping is handed back after a few:
// a listing reads a little of many pages once each, and the page cache
// keeps them anyway, so resident memory stays flat however large the store.
// Each trim costs the faults that map the pages back: at 1 MiB, extraction
// (which reads a message's blocks from all over the store) spent almost
// half its time in the kernel; 4 MiB halves that, and 16 MiB halves the
// faults again (4.5 to 2.1 a message written, --format eml or msg) for at
// most 16 MiB more resident; a listing's resident memory still grows by
// under 10 bytes a message.
constexpr uint32_t kWindowShift = 16;        // 64 KiB
constexpr uint32_t kTrimAfterWindows = 256;  // 16 MiB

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
  if (self->mapped) {
    ReleaseMapping(self->region);
    munmap(const_cast<uint8_t*>(self->bytes), self->size);
  }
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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) self->readFailed = true;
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
      // Past a fault the copy holds zeros, not the store.
      if (self->region != nullptr && self->region->changed.load(std::memory_order_acquire) != 0) {
        if (got != nullptr) *got = 0;
        return -1;
      }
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
  if (whence == HOST_SEEK_CUR)
    base = static_cast<int64_t>(self->pos);
  else if (whence == HOST_SEEK_END)
    base = static_cast<int64_t>(self->size);
  else if (whence != HOST_SEEK_SET)
    return -1;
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
  self->ops = HostStream{OpClose,   OpRead,           OpWrite,  OpSeek,  OpTell,
                         OpGetInfo, HostCreateStream, OpSeek64, OpTell64};
  return self;
}

}  // namespace

HostStream* OpenFileStream(const char* path, std::string* error) {
  const char* notAFile = nullptr;
  int fd = OpenStoreFile(path, &notAFile, error);
  if (fd < 0) {
    if (notAFile != nullptr && error != nullptr)
      *error = std::string("not a store file: ") + notAFile;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    if (error != nullptr) *error = std::strerror(errno);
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
  if (S_ISBLK(st.st_mode)) {
    const off_t end = lseek(fd, 0, SEEK_END);
    self->size = end > 0 ? static_cast<uint64_t>(end) : 0;
  } else {
    self->size = static_cast<uint64_t>(st.st_size);
  }
  self->sizeAtOpen = self->size;
  self->fileId = (static_cast<uint64_t>(st.st_dev) << 32) ^ static_cast<uint64_t>(st.st_ino);
  self->path = path;
  if (self->size > 0) {
    void* m = mmap(nullptr, self->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) {
      self->region = RegisterMapping(m, self->size);
      if (self->region == nullptr) {
        munmap(m, self->size);  // no slot to guard it: read through pread
      } else {
        self->bytes = static_cast<const uint8_t*>(m);
        self->mapped = true;
        madvise(m, self->size, MADV_RANDOM);
      }
    }
  }
  return &self->ops;
}

bool StreamChanged(HostStream* stream) {
  if (stream == nullptr || stream->close != OpClose) return false;
  const SourceStream* self = Self(stream);
  if (self->region != nullptr && self->region->changed.load(std::memory_order_acquire) != 0)
    return true;
  return self->readFailed;
}

bool StreamShrank(HostStream* stream) {
  if (stream == nullptr || stream->close != OpClose || Self(stream)->fd < 0) return false;
  const SourceStream* self = Self(stream);
  struct stat st {};
  if (fstat(self->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<uint64_t>(st.st_size) < self->sizeAtOpen;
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
