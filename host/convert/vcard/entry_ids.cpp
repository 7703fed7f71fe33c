#include "vcard/entry_ids.h"

#include <cstring>

#include "pim/byte_reader.h"
#include "pim/pim_message.h"

namespace {

const uint8_t kOneOffUid[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
const uint8_t kWrappedUid[16] = {0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF, 0x11,
                                 0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4};

// The next NUL-terminated string: UTF-16 (two zero bytes at an even
// offset) or 8-bit; the rest of the data when it has no terminator.
std::string NextString(ByteReader& r, bool wide) {
  const uint8_t* start = r.data + r.at;
  size_t n = 0;
  const size_t left = r.left();
  if (wide) {
    while (n + 1 < left && !(start[n] == 0 && start[n + 1] == 0)) n += 2;
    r.Skip(n + 2 <= left ? n + 2 : left);
    return Utf8FromUtf16Bytes(start, n);
  }
  while (n < left && start[n] != 0) ++n;
  r.Skip(n < left ? n + 1 : left);
  return Utf8FromCp1252(start, n);
}

}  // namespace

std::optional<OneOffEntry> ParseOneOffEntryId(const uint8_t* data, size_t length) {
  ByteReader r(data, length);
  const uint8_t* uid;
  r.U32();
  if (!r.Take(16, &uid) || std::memcmp(uid, kOneOffUid, 16) != 0) return std::nullopt;
  r.U16();
  const uint16_t flags = r.U16();
  if (r.failed) return std::nullopt;
  const bool wide = (flags & 0x8000) != 0;
  OneOffEntry e;
  e.displayName = NextString(r, wide);
  e.addressType = NextString(r, wide);
  e.address = NextString(r, wide);
  return e;
}

std::optional<WrappedEntry> ParseWrappedEntryId(const uint8_t* data, size_t length) {
  ByteReader r(data, length);
  const uint8_t* uid;
  r.U32();
  if (!r.Take(16, &uid) || std::memcmp(uid, kWrappedUid, 16) != 0) return std::nullopt;
  const uint8_t type = r.U8();
  r.U32();
  r.Skip(16);
  const uint32_t nid = r.U32();
  if (r.failed) return std::nullopt;
  WrappedEntry w;
  const int kind = type & 0x0F;
  w.emailSlot = kind >= 3 && kind <= 5 ? kind - 2 : 0;
  w.nodeId = nid;
  return w;
}
