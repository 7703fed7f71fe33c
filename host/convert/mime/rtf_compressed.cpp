// Compressed RTF ([MS-OXRTFCP]): the decompressor a reader needs and the compressor tests and
// writers use.  See rtf_compressed.h for the layout.
#include "rtf_compressed.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kTypeCompressed = 0x75465A4C;    // "LZFu"
constexpr uint32_t kTypeUncompressed = 0x414C454D;  // "MELA"
constexpr size_t kHeaderSize = 16;
constexpr size_t kRing = 4096;
constexpr size_t kMaxMatch = 17;  // 4-bit length + 2

// [MS-OXRTFCP] 2.1.2.1: the dictionary's first 207 bytes.
constexpr char kInitialDictionary[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr size_t kInitialSize = sizeof kInitialDictionary - 1;
static_assert(kInitialSize == 207, "[MS-OXRTFCP] 2.1.2.1 dictionary is 207 bytes");

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutLe32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

// Decodes LZFu CONTENTS into out->rtf, at most `rawSize` bytes.  False with *error when the
// data runs past RAWSIZE, is cut inside a reference or ends without the end reference.  Stops
// with true once `limit` bytes are out (*whole false then; true when the end reference came).
bool DecodeRuns(const uint8_t* p, size_t n, size_t rawSize, size_t limit, RtfDecompressResult* out,
                bool* whole, std::string* error) {
  *whole = false;
  std::array<uint8_t, kRing> ring{};
  std::memcpy(ring.data(), kInitialDictionary, kInitialSize);
  size_t write = kInitialSize;
  std::string& rtf = out->rtf;
  // At most 8 references of 17 bytes per 17 bytes of data: reserve no more than that, not
  // what a lying RAWSIZE asks.
  rtf.reserve(n / 17 < rawSize / 136 ? (n / 17 + 1) * 136 : rawSize);
  size_t at = 0;
  while (at < n) {
    if (rtf.size() >= limit) return true;
    const uint8_t control = p[at++];
    for (int bit = 0; bit < 8; ++bit) {
      if (at >= n) {
        *error = "compressed RTF ends without its end reference";
        return false;
      }
      if ((control & (1u << bit)) == 0) {
        if (rtf.size() >= rawSize) {
          *error = "compressed RTF runs past RAWSIZE (" + std::to_string(rawSize) + " bytes)";
          return false;
        }
        rtf.push_back(static_cast<char>(p[at]));
        ring[write] = p[at++];
        write = (write + 1) % kRing;
        continue;
      }
      if (n - at < 2) {
        *error = "compressed RTF cut inside a dictionary reference";
        return false;
      }
      const unsigned ref = unsigned{p[at]} << 8 | p[at + 1];
      at += 2;
      size_t offset = ref >> 4;
      const size_t length = (ref & 0xF) + 2;
      if (offset == write) {
        if (rtf.size() != rawSize) {
          *error = "compressed RTF ends after " + std::to_string(rtf.size()) +
                   " bytes; RAWSIZE says " + std::to_string(rawSize);
          return false;
        }
        if (at < n)
          out->warning = std::to_string(n - at) + " bytes after the end reference ignored";
        *whole = true;
        return true;
      }
      for (size_t i = 0; i < length; ++i) {
        if (rtf.size() >= rawSize) {
          *error = "compressed RTF runs past RAWSIZE (" + std::to_string(rawSize) + " bytes)";
          return false;
        }
        const uint8_t c = ring[offset];
        rtf.push_back(static_cast<char>(c));
        ring[write] = c;
        write = (write + 1) % kRing;
        offset = (offset + 1) % kRing;
      }
    }
  }
  *error = "compressed RTF ends without its end reference";
  return false;
}

// One run being built: the control byte and up to 8 tokens.
struct RunBuilder {
  std::vector<uint8_t>* out;
  uint8_t control = 0;
  int count = 0;
  uint8_t tokens[16] = {};
  size_t used = 0;

  void Literal(uint8_t c) {
    tokens[used++] = c;
    Next();
  }
  void Reference(size_t offset, size_t length) {
    const unsigned ref = static_cast<unsigned>((offset % kRing) << 4 | (length - 2));
    control = static_cast<uint8_t>(control | 1u << count);
    tokens[used++] = static_cast<uint8_t>(ref >> 8);
    tokens[used++] = static_cast<uint8_t>(ref & 0xFF);
    Next();
  }
  void Next() {
    if (++count == 8) Flush();
  }
  void Flush() {
    if (count == 0) return;
    out->push_back(control);
    out->insert(out->end(), tokens, tokens + used);
    control = 0;
    count = 0;
    used = 0;
  }
};

}  // namespace

uint32_t RtfCrc(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

namespace {

// DecompressRtf, stopping once `limit` bytes are out (*whole says whether all came): false
// only where DecompressRtf is false, whatever comes after the limit aside.  With a limit the
// CRC is not checked (it decides no more than a warning).
bool Decompress(const uint8_t* data, size_t size, size_t limit, RtfDecompressResult* out,
                bool* whole, std::string* error) {
  *out = RtfDecompressResult{};
  *whole = false;
  if (data == nullptr || size < kHeaderSize) {
    *error = "compressed RTF cut short: " + std::to_string(size) + " bytes, the header needs 16";
    return false;
  }
  const uint32_t compSize = ReadLe32(data);
  const uint32_t rawSize = ReadLe32(data + 4);
  const uint32_t type = ReadLe32(data + 8);
  const uint32_t crc = ReadLe32(data + 12);
  if (compSize < kHeaderSize - 4) {
    *error = "compressed RTF COMPSIZE " + std::to_string(compSize) + " is less than 12";
    return false;
  }
  if (type != kTypeCompressed && type != kTypeUncompressed) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", type);
    *error = std::string("compressed RTF of unknown COMPTYPE ") + hex;
    return false;
  }
  if (rawSize > kRtfMaxRawSize) {
    *error = "compressed RTF RAWSIZE " + std::to_string(rawSize) + " is over the 64 MiB limit";
    return false;
  }
  const uint8_t* contents = data + kHeaderSize;
  size_t n = compSize - (kHeaderSize - 4);
  bool cut = false;
  if (n > size - kHeaderSize) {
    cut = true;
    n = size - kHeaderSize;
  } else if (n < size - kHeaderSize) {
    out->warning = std::to_string(size - kHeaderSize - n) + " bytes after COMPSIZE ignored";
  }
  const std::string cutReason = "compressed RTF cut short: COMPSIZE says " +
                                std::to_string(compSize - 12) + " bytes of data, " +
                                std::to_string(n) + " present";

  if (type == kTypeUncompressed) {
    const size_t all = n < rawSize ? n : rawSize;
    out->rtf.assign(reinterpret_cast<const char*>(contents), all < limit ? all : limit);
    *whole = all <= limit;
    if (crc != 0) {
      out->crcOk = false;
      out->warning = "uncompressed RTF with a non-zero CRC";
    }
    if (cut) {
      *error = cutReason;
      return false;
    }
    if (n < rawSize && rawSize - n == 12 && rawSize == compSize) {
      // a writer that counted the header in RAWSIZE as in COMPSIZE: the data is all there
      out->warning = "uncompressed RTF whose RAWSIZE counts the 12 header bytes";
      out->harmless = out->crcOk;
      return true;
    }
    if (n < rawSize) {
      *error = "uncompressed RTF holds " + std::to_string(n) + " bytes; RAWSIZE says " +
               std::to_string(rawSize);
      return false;
    }
    return true;
  }

  const bool checked = limit == SIZE_MAX;
  const uint32_t actual = checked ? RtfCrc(contents, n) : crc;
  std::string decodeError;
  const bool decoded = DecodeRuns(contents, n, rawSize, limit, out, whole, &decodeError);
  if (actual != crc) {
    out->crcOk = false;
    char text[80];
    std::snprintf(text, sizeof text, "compressed RTF CRC 0x%08X, the data's is 0x%08X", crc,
                  actual);
    out->warning = out->warning.empty() ? text : std::string(text) + "; " + out->warning;
  }
  if (cut) {
    *error = cutReason;
    return false;
  }
  if (!decoded) {
    *error = decodeError;
    return false;
  }
  return true;
}

}  // namespace

bool DecompressRtf(const uint8_t* data, size_t size, RtfDecompressResult* out, std::string* error) {
  bool whole = false;
  return Decompress(data, size, SIZE_MAX, out, &whole, error);
}

bool DecompressRtfHead(const uint8_t* data, size_t size, size_t limit, std::string* head,
                       bool* whole) {
  RtfDecompressResult out;
  std::string error;
  const bool ok = Decompress(data, size, limit, &out, whole, &error);
  *head = std::move(out.rtf);
  return ok;
}

std::vector<uint8_t> CompressRtf(std::string_view rtf) {
  // The dictionary as one line of history: its initial bytes, then the input.  History index
  // i sits at ring position i % 4096, and a candidate within the last 4095 bytes reads the same
  // bytes as the decoder's ring, also where it overlaps the bytes being written.
  std::string hist(kInitialDictionary, kInitialSize);
  hist.append(rtf);
  const size_t total = hist.size();
  std::vector<int32_t> head(65536, -1);
  std::vector<int32_t> prev(total, -1);
  auto keyAt = [&](size_t i) {
    return static_cast<size_t>(static_cast<uint8_t>(hist[i])) << 8 |
           static_cast<uint8_t>(hist[i + 1]);
  };
  size_t inserted = 0;
  auto insertUpTo = [&](size_t end) {
    for (; inserted < end && inserted + 1 < total; ++inserted) {
      const size_t k = keyAt(inserted);
      prev[inserted] = head[k];
      head[k] = static_cast<int32_t>(inserted);
    }
  };

  std::vector<uint8_t> out(kHeaderSize, 0);
  RunBuilder run{&out};
  size_t pos = kInitialSize;
  while (pos < total) {
    insertUpTo(pos);
    const size_t left = total - pos;
    size_t best = 0, bestAt = 0;
    if (left >= 2) {
      const size_t limit = left < kMaxMatch ? left : kMaxMatch;
      const size_t oldest = pos >= kRing - 1 ? pos - (kRing - 1) : 0;
      int afterFull = 0;
      for (int32_t c = head[keyAt(pos)]; c >= 0 && static_cast<size_t>(c) >= oldest; c = prev[c]) {
        if (best == limit && ++afterFull > 64) break;  // a long run of one pattern: enough
        size_t l = 0;
        while (l < limit && hist[c + l] == hist[pos + l]) ++l;
        if (l >= best) {  // the chain runs newest first: on a tie the older one wins
          best = l;
          bestAt = static_cast<size_t>(c);
        }
      }
    }
    if (best >= 2) {
      run.Reference(bestAt, best);
      pos += best;
    } else {
      run.Literal(static_cast<uint8_t>(hist[pos]));
      ++pos;
    }
  }
  run.Reference(pos, 2);  // the end: a reference at the write position
  run.Flush();

  const size_t contents = out.size() - kHeaderSize;
  PutLe32(&out, 0, static_cast<uint32_t>(contents + 12));
  PutLe32(&out, 4, static_cast<uint32_t>(rtf.size()));
  PutLe32(&out, 8, kTypeCompressed);
  PutLe32(&out, 12, RtfCrc(out.data() + kHeaderSize, contents));
  return out;
}

std::vector<uint8_t> StoreRtfUncompressed(std::string_view rtf) {
  std::vector<uint8_t> out(kHeaderSize + rtf.size(), 0);
  if (!rtf.empty()) std::memcpy(out.data() + kHeaderSize, rtf.data(), rtf.size());
  PutLe32(&out, 0, static_cast<uint32_t>(rtf.size() + 12));
  PutLe32(&out, 4, static_cast<uint32_t>(rtf.size()));
  PutLe32(&out, 8, kTypeUncompressed);
  return out;
}
