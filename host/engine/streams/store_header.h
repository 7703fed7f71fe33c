// Recognising a store from its header, as the host engine does before it
// hands the file to the filter: magic "!BDN", then wVer picks the format.
//
// The header fields read here ([MS-PST] 2.2.2.6), offsets from the start:
//     0  dwMagic       "!BDN"
//     4  dwCRCPartial  CRC-32 of the 471 bytes from offset 8
//     8  wMagicClient  "SM" personal store (PST), "SO" offline store (OST)
//    10  wVer          14, 15 ANSI; 23 Unicode; 36 Unicode with 4 KiB pages
//    12  wVerClient
//   461  bCryptMethod  (ANSI)
//   513  bCryptMethod  (Unicode, 4 KiB)
//   524  dwCRCFull     CRC-32 of the 516 bytes from offset 8 (Unicode, 4 KiB)
// The ANSI header is 512 bytes long, the others 564.  The filter checks
// neither CRC: it reads the fields it needs and lets the B-tree roots fail
// their own checks, so a wrong header CRC is told, not refused.
#pragma once

#include <cstdint>
#include <string>

struct StoreRecognition {
  uint16_t wVer = 0;
  uint16_t wVerClient = 0;
  uint16_t format = 0;  // 1189, 1302 or 1831; 0 = not a store
  uint8_t cryptMethod = 0;
  char clientMagic[3] = {};
  uint64_t fileSize = 0;
  // Set, with format 0, when the path names neither a regular file nor a
  // block device ("a directory", "a FIFO", ...); such a file is never read.
  const char* notAFile = nullptr;
  // Bytes of the header the file holds, and the variant's header size.
  uint32_t headerBytes = 0;
  uint32_t headerSize = 0;
  // The header CRCs, stored and computed (full: Unicode and 4 KiB only).
  uint32_t crcPartial = 0, crcPartialComputed = 0;
  uint32_t crcFull = 0, crcFullComputed = 0;
  bool hasCrcFull = false;

  bool headerWhole() const { return format != 0 && headerBytes >= headerSize; }
  bool crcsRight() const {
    return crcPartial == crcPartialComputed && (!hasCrcFull || crcFull == crcFullComputed);
  }
};

// Reads the header of `path` without ever blocking (a FIFO is refused
// before it is read).  false with *error when the file cannot be opened or
// read; true otherwise, with format 0 when it is not a PST/OST store.
bool RecognizeStore(const std::string& path, StoreRecognition* out, std::string* error);

// Opens `path` for reading without blocking on a FIFO or a device and
// checks that it is a regular file or a block device; the descriptor
// (blocking from then on) or -1 with *error set, or with *notAFile set to
// what the path names instead.
int OpenStoreFile(const std::string& path, const char** notAFile, std::string* error);

// What a header that is not whole or not right says, for a message ("" when
// it is whole and its CRCs are right).
std::string HeaderProblem(const StoreRecognition& rec);

// [MS-PST] 5.3: the table-driven CRC-32, from 0 and without a final inversion.
uint32_t StoreHeaderCrc(const unsigned char* data, size_t size);

// "ANSI", "Unicode", "Unicode 4K" for a format id.
const char* VariantName(uint16_t format);
// "none", "permutative", "cyclic" or "unknown (N)".
std::string EncodingName(uint8_t cryptMethod);
// "PST" for client magic "SM", "OST" for "SO", else "unknown".
const char* StoreKindName(const StoreRecognition& rec);
