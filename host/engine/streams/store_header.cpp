#include "streams/store_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pstfilter.h"

namespace {

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint32_t kAnsiHeaderSize = 512;
constexpr uint32_t kUnicodeHeaderSize = 564;
constexpr size_t kCrcPartialFrom = 8, kCrcPartialBytes = 471;
constexpr size_t kCrcFullAt = 524, kCrcFullBytes = 516;

// What a file of mode `mode` is, when it is not a store file can be.
const char* NotAFile(mode_t mode) {
  if (S_ISREG(mode) || S_ISBLK(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

int OpenStoreFile(const std::string& path, const char** notAFile, std::string* error) {
  *notAFile = nullptr;
  // The kind is known before anything is opened: opening a FIFO waits for a
  // writer, and opening some devices does something.  The open itself does
  // not wait either, and the kind is checked again on what it opened.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return -1;
  }
  if ((*notAFile = NotAFile(st.st_mode)) != nullptr) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return -1;
  }
  if (fstat(fd, &st) != 0 || (*notAFile = NotAFile(st.st_mode)) != nullptr) {
    if (*notAFile == nullptr && error != nullptr) *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

uint32_t StoreHeaderCrc(const unsigned char* data, size_t size) {
  static const struct Table {
    uint32_t t[256];
    Table() {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
      }
    }
  } table;
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = table.t[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

bool RecognizeStore(const std::string& path, StoreRecognition* out, std::string* error) {
  *out = StoreRecognition{};
  const int fd = OpenStoreFile(path, &out->notAFile, error);
  if (fd < 0) return out->notAFile != nullptr;
  unsigned char h[kUnicodeHeaderSize] = {};
  size_t n = 0;
  while (n < sizeof h) {
    const ssize_t got = pread(fd, h + n, sizeof h - n, static_cast<off_t>(n));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (error != nullptr) *error = std::strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  // A block device's size is where its end is, not in its status.
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end > 0) out->fileSize = static_cast<uint64_t>(end);
  close(fd);
  out->headerBytes = static_cast<uint32_t>(n);
  if (n < 14 || std::memcmp(h, "!BDN", 4) != 0) return true;
  out->wVer = U16(h + 10);
  out->wVerClient = U16(h + 12);
  out->clientMagic[0] = static_cast<char>(h[8]);
  out->clientMagic[1] = static_cast<char>(h[9]);
  size_t cryptAt = 513;
  switch (out->wVer) {
    case 14:
    case 15:
      out->format = PST_FORMAT_ANSI;
      out->headerSize = kAnsiHeaderSize;
      cryptAt = 461;
      break;
    case 23:
      out->format = PST_FORMAT_UNICODE;
      out->headerSize = kUnicodeHeaderSize;
      break;
    case 36:
      out->format = PST_FORMAT_UNICODE4K;
      out->headerSize = kUnicodeHeaderSize;
      break;
    default: out->format = 0; return true;
  }
  // Nothing past what the file holds is taken as a value.
  if (n > cryptAt) out->cryptMethod = h[cryptAt];
  if (n >= kCrcPartialFrom + kCrcPartialBytes) {
    out->crcPartial = U32(h + 4);
    out->crcPartialComputed = StoreHeaderCrc(h + kCrcPartialFrom, kCrcPartialBytes);
  }
  out->hasCrcFull = out->format != PST_FORMAT_ANSI;
  if (out->hasCrcFull && n >= kCrcFullAt + 4) {
    out->crcFull = U32(h + kCrcFullAt);
    out->crcFullComputed = StoreHeaderCrc(h + kCrcPartialFrom, kCrcFullBytes);
  }
  return true;
}

std::string HeaderProblem(const StoreRecognition& rec) {
  char text[160];
  if (!rec.headerWhole()) {
    std::snprintf(text, sizeof text, "the header is cut short (%u of its %u bytes)",
                  rec.headerBytes, rec.headerSize);
    return text;
  }
  if (rec.crcPartial != rec.crcPartialComputed) {
    std::snprintf(text, sizeof text,
                  "the header's partial CRC is wrong (0x%08X recorded, 0x%08X computed)",
                  rec.crcPartial, rec.crcPartialComputed);
    return text;
  }
  if (rec.hasCrcFull && rec.crcFull != rec.crcFullComputed) {
    std::snprintf(text, sizeof text,
                  "the header's full CRC is wrong (0x%08X recorded, 0x%08X computed)", rec.crcFull,
                  rec.crcFullComputed);
    return text;
  }
  return "";
}

const char* VariantName(uint16_t format) {
  switch (format) {
    case PST_FORMAT_ANSI: return "ANSI";
    case PST_FORMAT_UNICODE: return "Unicode";
    case PST_FORMAT_UNICODE4K: return "Unicode 4K";
    default: return "unknown";
  }
}

std::string EncodingName(uint8_t cryptMethod) {
  switch (cryptMethod) {
    case 0: return "none";
    case 1: return "permutative";
    case 2: return "cyclic";
    default: return "unknown (" + std::to_string(cryptMethod) + ")";
  }
}

const char* StoreKindName(const StoreRecognition& rec) {
  if (std::strcmp(rec.clientMagic, "SM") == 0) return "PST";
  if (std::strcmp(rec.clientMagic, "SO") == 0) return "OST";
  return "unknown";
}
