// File header ([MS-PST] 2.2.2.6) and the three variants.  Only these header
// fields are read; the format id passed by the host alone fixes the variant:
//
//   offset  width          field           read for
//   12      2              wVerClient      ANSI and Unicode: 11 or 12 -> laterClient
//   188     4              NBT root IB     ANSI   (BREFNBT.ib)
//   196     4              BBT root IB     ANSI   (BREFBBT.ib)
//   224     8              NBT root IB     Unicode and 4 KiB
//   240     8              BBT root IB     Unicode and 4 KiB
//   461     1              bCryptMethod    ANSI   (high byte of the word at 460)
//   513     1              bCryptMethod    Unicode and 4 KiB (high byte of the word at 512)
#include <cstring>

#include "hostcall/host_calls.h"
#include "ndb/ndb.h"
#include "ndb/ndb_internal.h"

namespace {

struct VariantLayout {
  StoreVariant variant;
  uint64_t nbtRootAt;
  uint64_t bbtRootAt;
  uint64_t cryptWordAt;
};

constexpr uint16_t kFormatUnicode = PST_FORMAT_UNICODE;
constexpr uint16_t kFormatUnicode4k = PST_FORMAT_UNICODE4K;

VariantLayout LayoutFor(uint16_t format) {
  if (format == kFormatUnicode)
    return {{ReadId64, 512, 488, 8192 - 16, 4, 18, 1, 0, 0, 0}, 224, 240, 512};
  if (format == kFormatUnicode4k)
    return {{ReadId64, 4096, 4056, 65512, 6, 20, 1, 1, 1, 1}, 224, 240, 512};
  // any other id is read as ANSI
  return {{ReadId32, 512, 496, 8192 - 12, 4, 10, 0, 0, 0, 0}, 188, 196, 460};
}

// Reads `n` bytes; 0 unless all of them came.
int ReadExact(HostStream* stream, uint8_t* out, uint32_t n) {
  return StreamRead(stream, out, n) == n ? 1 : 0;
}

}  // namespace

StoreVariant NdbVariantFor(uint16_t format) { return LayoutFor(format).variant; }

void NdbBind(NdbState* ndb, LeafPathLevel* leafPath, HostCalls* host) {
  ndb->leafPath = leafPath;
  ndb->host = host;
}

// A short read at the end of the file yields 0, which no lookup accepts.
uint64_t ReadId32(HostStream* stream) {
  uint8_t b[4];
  return ReadExact(stream, b, 4) ? LoadLe32(b) : 0;
}

uint64_t ReadId64(HostStream* stream) {
  uint8_t b[8];
  return ReadExact(stream, b, 8) ? LoadLe64(b) : 0;
}

int ReadIdChecked(HostStream* stream, const NdbState* ndb, uint64_t* out) {
  uint8_t b[8];
  const uint32_t width = IdWidth(ndb);
  if (!ReadExact(stream, b, width)) return 0;
  *out = LoadId(b, width == 8);
  return 1;
}

HeaderRoots NdbReadHeader(HostStream* stream, uint16_t format, NdbState* ndb) {
  HeaderRoots roots{0, 0};
  const VariantLayout v = LayoutFor(format);
  ndb->variant = v.variant;
  if (format != kFormatUnicode4k) {
    uint8_t ver[2];
    (void)StreamSeek(stream, HOST_SEEK_SET, 12);
    if (ReadExact(stream, ver, 2)) {
      const uint16_t client = LoadLe16(ver);
      if (client == 11 || client == 12) ndb->variant.laterClient = 1;
    }
  }

  uint8_t word[2];
  (void)StreamSeek(stream, HOST_SEEK_SET, v.cryptWordAt);
  ndb->cryptMethod = ReadExact(stream, word, 2) ? word[1] : 0;

  (void)StreamSeek(stream, HOST_SEEK_SET, v.nbtRootAt);
  roots.nbtRootIb = ndb->variant.readId(stream);
  (void)StreamSeek(stream, HOST_SEEK_SET, v.bbtRootAt);
  roots.bbtRootIb = ndb->variant.readId(stream);
  return roots;
}
