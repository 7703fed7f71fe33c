#include "streams/derived_streams.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "streams/host_streams.h"

namespace {

// The seek/tell rule of every host stream: the 64-bit slots when get-info 24
// answers 0, else the 32-bit ones.
bool Has64(HostStream* s) {
  uint32_t ignored = 0;
  return s->getInfo != nullptr && s->seek64 != nullptr && s->tell64 != nullptr &&
         s->getInfo(s, HOST_INFO_HAS_SEEK64, &ignored) == 0;
}

int32_t SeekAbsolute(HostStream* s, uint64_t offset) {
  if (Has64(s)) return s->seek64(s, HOST_SEEK_SET, static_cast<int64_t>(offset));
  if (offset > 0xFFFFFFFFu || s->seek == nullptr) return -1;
  return s->seek(s, HOST_SEEK_SET, static_cast<uint32_t>(offset));
}

// Operations over a position in [0, size).  Both kinds keep their position
// here; `fill` delivers bytes at a position.
struct DerivedStream {
  HostStream ops;  // must stay first
  uint64_t size = 0;
  uint64_t pos = 0;
  // kind 8
  HostStream* parent = nullptr;
  uint64_t start = 0;
  // kind 19
  std::vector<uint8_t> bytes;
};

DerivedStream* Self(HostStream* s) { return reinterpret_cast<DerivedStream*>(s); }

int32_t OpClose(HostStream* s) {
  delete Self(s);
  return 0;
}

int32_t OpRead(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  DerivedStream* self = Self(s);
  uint32_t n = 0;
  if (self->pos < self->size) {
    const uint64_t have = self->size - self->pos;
    n = static_cast<uint32_t>(have < count ? have : count);
  }
  if (n > 0) {
    if (self->parent != nullptr) {
      uint32_t delivered = 0;
      if (SeekAbsolute(self->parent, self->start + self->pos) != 0 ||
          self->parent->read(self->parent, buffer, n, &delivered) != 0)
        delivered = 0;
      n = delivered < n ? delivered : n;
    } else {
      std::memcpy(buffer, self->bytes.data() + self->pos, n);
    }
    self->pos += n;
  }
  if (got != nullptr) *got = n;
  return 0;
}

int32_t OpWrite(HostStream*, const void*, uint32_t, uint32_t* put) {
  if (put != nullptr) *put = 0;
  return -1;
}

int32_t SeekTo(DerivedStream* self, uint32_t whence, int64_t offset) {
  int64_t base = 0;
  if (whence == HOST_SEEK_CUR)
    base = static_cast<int64_t>(self->pos);
  else if (whence == HOST_SEEK_END)
    base = static_cast<int64_t>(self->size);
  else if (whence != HOST_SEEK_SET)
    return -1;
  if ((offset < 0 && base + offset < 0)) return -1;
  self->pos = static_cast<uint64_t>(base + offset);
  return 0;
}

int32_t OpSeek(HostStream* s, uint32_t whence, uint32_t offset) {
  int64_t off = whence == HOST_SEEK_SET ? int64_t{offset} : int64_t{static_cast<int32_t>(offset)};
  return SeekTo(Self(s), whence, off);
}

int32_t OpTell(HostStream* s, uint32_t* position) {
  if (Self(s)->pos > 0xFFFFFFFFu) return -1;
  *position = static_cast<uint32_t>(Self(s)->pos);
  return 0;
}

int32_t OpGetInfo(HostStream*, uint32_t code, void*) {
  return code == HOST_INFO_HAS_SEEK64 ? 0 : -1;
}

int32_t OpSeek64(HostStream* s, uint32_t whence, int64_t offset) {
  return SeekTo(Self(s), whence, offset);
}

int32_t OpTell64(HostStream* s, uint64_t* position) {
  *position = Self(s)->pos;
  return 0;
}

DerivedStream* NewDerived() {
  auto* self = new (std::nothrow) DerivedStream();
  if (self == nullptr) return nullptr;
  self->ops = HostStream{OpClose,   OpRead,           OpWrite,  OpSeek,  OpTell,
                         OpGetInfo, HostCreateStream, OpSeek64, OpTell64};
  return self;
}

// Reads the whole source from its start.
bool ReadAll(HostStream* source, std::vector<uint8_t>* out) {
  if (SeekAbsolute(source, 0) != 0) return false;
  uint8_t chunk[16384];
  for (;;) {
    uint32_t got = 0;
    if (source->read(source, chunk, sizeof chunk, &got) != 0) return false;
    if (got == 0) return true;
    if (got > sizeof chunk) got = sizeof chunk;
    if (out->size() + got > kMaxInflatedStream) return false;
    out->insert(out->end(), chunk, chunk + got);
  }
}

// Inflates a zlib (RFC 1950) stream; the whole input must be one stream.
bool Inflate(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  uint8_t chunk[16384];
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t produced = sizeof chunk - z.avail_out;
    if (out->size() + produced > kMaxInflatedStream) {
      rc = Z_MEM_ERROR;
      break;
    }
    out->insert(out->end(), chunk, chunk + produced);
    if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
      rc = Z_BUF_ERROR;  // input ended inside the stream
      break;
    }
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

int32_t CreateWindowStream(HostStream** out, const HostWindowParams* params) {
  if (params == nullptr || params->parent == nullptr || params->parent->read == nullptr ||
      params->end < params->start)
    return -1;
  DerivedStream* self = NewDerived();
  if (self == nullptr) return -1;
  self->parent = params->parent;
  self->start = params->start;
  self->size = params->end - params->start;
  *out = &self->ops;
  return 0;
}

int32_t CreateInflateStream(HostStream** out, const HostInflateParams* params) {
  if (params == nullptr || params->source == nullptr || params->source->read == nullptr) return -1;
  std::vector<uint8_t> compressed;
  if (!ReadAll(params->source, &compressed)) return -1;
  DerivedStream* self = NewDerived();
  if (self == nullptr) return -1;
  if (!Inflate(compressed, &self->bytes)) {
    delete self;
    return -1;
  }
  self->size = self->bytes.size();
  *out = &self->ops;
  return 0;
}
