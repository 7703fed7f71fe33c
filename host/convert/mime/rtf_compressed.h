// Compressed RTF, the value of PidTagRtfCompressed ([MS-OXRTFCP] 2.1.3.1).
//
//   offset  width  field
//   0       4      COMPSIZE  bytes after this field: 12 header bytes + CONTENTS
//   4       4      RAWSIZE   bytes of the RTF once decompressed
//   8       4      COMPTYPE  "LZFu" (0x75465A4C) compressed, "MELA" (0x414C454D) stored as is
//   12      4      CRC       over CONTENTS for LZFu ([MS-OXRTFCP] 2.1.3.2); 0 for MELA
//   16      ...    CONTENTS  runs of a CONTROL byte and 8 tokens: bit i (low first) clear is a
//                            literal byte, set a 2-byte big-endian reference: 12-bit offset into
//                            a 4096-byte ring dictionary, 4-bit length - 2.  A reference whose
//                            offset is the dictionary's write position ends the data.
// The dictionary starts with the 207 bytes of [MS-OXRTFCP] 2.1.2.1 at offset 0.
//
// Written here rather than taken from a library: it is a small, exactly specified algorithm
// (the document gives every step and its examples, which test_mime_rtf checks byte for byte),
// and no maintained C/C++ library of it is packaged for Debian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The most RTF a value may decompress to, whatever its RAWSIZE says.
constexpr size_t kRtfMaxRawSize = size_t{64} << 20;

struct RtfDecompressResult {
  std::string rtf;      // the RTF (bounded by RAWSIZE and kRtfMaxRawSize)
  bool crcOk = true;    // false: CRC (or MELA's zero CRC) did not match; rtf is still the text
  std::string warning;  // a fault that did not stop decoding (CRC, bytes after CONTENTS or after
                        // the end reference, a MELA RAWSIZE that counts the header)
  bool harmless =
      false;  // the warning is of nothing lost (the MELA RAWSIZE that counts the header)
};

// Decompresses a PidTagRtfCompressed value.  True with out->rtf when the value decodes, even
// with a wrong CRC (out->crcOk false and out->warning say so).  False with a reason in *error
// for a value cut short, whose sizes lie (COMPSIZE beyond the value, the data ending before
// RAWSIZE bytes or running past it, no end reference), over kRtfMaxRawSize, or of an unknown
// COMPTYPE; out->rtf then holds what could be decoded.  Never reads outside `data`.  A MELA
// value whose RAWSIZE is its COMPSIZE (12 more than its data, as one writer of the samples has
// it) is read with a warning.
[[nodiscard]] bool DecompressRtf(const uint8_t* data, size_t size, RtfDecompressResult* out,
                                 std::string* error);

// The first `limit` bytes of what DecompressRtf gives (all of it when shorter: *whole then),
// for a look at the document's header.  False only where DecompressRtf is false, faults after
// the first `limit` bytes aside: those of the rest show only in DecompressRtf.
bool DecompressRtfHead(const uint8_t* data, size_t size, size_t limit, std::string* head,
                       bool* whole);

// Compresses raw RTF as LZFu, choosing each run's tokens as [MS-OXRTFCP] 3.2 does (longest
// match, the oldest of equal ones, except that the search stops 64 candidates after a
// full-length match; references may overlap the bytes they write).  Outlook's values come out
// the same size; about a third byte for byte (it picks other matches among equal ones).
std::vector<uint8_t> CompressRtf(std::string_view rtf);
// Stores raw RTF uncompressed (MELA, CRC 0).
std::vector<uint8_t> StoreRtfUncompressed(std::string_view rtf);

// The [MS-OXRTFCP] CRC-32 (table of polynomial 0xEDB88320, initial 0, no final inversion).
uint32_t RtfCrc(const uint8_t* data, size_t size);
