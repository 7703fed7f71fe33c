#include "storage/cfb_writer.h"

#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kIdsPerSector = kSectorSize / 4;
constexpr uint32_t kHeaderFatSlots = 109;
constexpr uint32_t kDifatSlots = kIdsPerSector - 1;  // the last one links on

constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

constexpr uint8_t kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5;
constexpr uint8_t kRed = 0, kBlack = 1;

constexpr size_t kMaxChunk = size_t{1} << 20;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t SectorsFor(uint64_t bytes, uint32_t sector) { return (bytes + sector - 1) / sector; }

// Chains n consecutive entries of a FAT (or mini FAT) from `first`.
void Chain(uint8_t* table, uint32_t first, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    Put32(table + 4 * (first + i), i + 1 < n ? static_cast<uint32_t>(first + i + 1) : kEndOfChain);
}

const uint8_t kZeros[kSectorSize] = {};

// Every unit upper-cased as compound files compare names.
void UpperUnits(char16_t* units, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char16_t& c = units[i];
    if (c < 0x80) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    } else if (c < 0xD800 || c > 0xDFFF) {
      const gunichar u = g_unichar_toupper(c);
      if (u <= 0xFFFF) c = static_cast<char16_t>(u);
    }
  }
}

// FNV-1a over the parent and the upper-cased name.
uint64_t NameHash(uint32_t parent, const char16_t* upper, size_t n) {
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](uint32_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  mix(parent);
  for (size_t i = 0; i < n; ++i) mix(upper[i]);
  return h;
}

}  // namespace

CfbWriter::CfbWriter() {
  entries_.reserve(128);
  entries_.emplace_back();
  Entry& root = entries_[0];
  root.storage = true;
  static const char16_t kRootName[] = u"Root Entry";
  root.length = 10;
  std::memcpy(root.name, kRootName, 2 * root.length);
}

bool CfbWriter::Unique(uint32_t parent, const char16_t* upper, uint8_t length, uint64_t hash) {
  if (names_.empty()) return true;
  const size_t mask = names_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t id = names_[i];
    if (id == 0) return true;
    if (nameHashes_[i] != hash) continue;
    const Entry& e = entries_[id];
    if (e.parent == parent && e.length == length && std::memcmp(e.upper, upper, 2 * length) == 0)
      return false;
  }
}

uint32_t CfbWriter::Add(uint32_t parent, const std::u16string& name, bool storage) {
  if (name.empty() || name.size() > 31 || parent >= entries_.size() || !entries_[parent].storage)
    return kNone;
  Entry e;
  e.length = static_cast<uint8_t>(name.size());
  std::memcpy(e.name, name.data(), 2 * e.length);
  std::memcpy(e.upper, name.data(), 2 * e.length);
  UpperUnits(e.upper, e.length);
  const uint64_t hash = NameHash(parent, e.upper, e.length);
  if (!Unique(parent, e.upper, e.length, hash)) return kNone;
  e.storage = storage;
  e.parent = parent;
  const auto id = static_cast<uint32_t>(entries_.size());
  entries_.push_back(std::move(e));
  Entry& p = entries_[parent];
  if (p.lastChild == kNone)
    p.firstChild = id;
  else
    entries_[p.lastChild].nextSibling = id;
  p.lastChild = id;
  // Kept at most half full.
  if (2 * entries_.size() > names_.size()) {
    std::vector<uint32_t> ids(std::max<size_t>(64, 2 * names_.size()), 0);
    std::vector<uint64_t> hashes(ids.size(), 0);
    names_.swap(ids);
    nameHashes_.swap(hashes);
    for (size_t k = 0; k < ids.size(); ++k) {
      if (ids[k] == 0) continue;
      size_t i = hashes[k] & (names_.size() - 1);
      while (names_[i] != 0) i = (i + 1) & (names_.size() - 1);
      names_[i] = ids[k];
      nameHashes_[i] = hashes[k];
    }
  }
  size_t i = hash & (names_.size() - 1);
  while (names_[i] != 0) i = (i + 1) & (names_.size() - 1);
  names_[i] = id;
  nameHashes_[i] = hash;
  return id;
}

void CfbWriter::SetClassId(uint32_t storage, const uint8_t classId[16]) {
  std::memcpy(entries_[storage].classId, classId, 16);
}

bool CfbWriter::Append(uint32_t stream, const void* data, size_t size) {
  Entry& e = entries_[stream];
  if (size > kMaxStreamSize - e.size) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (freeSize_ == 0) {
      blocks_.emplace_back(new uint8_t[nextBlock_]);
      free_ = blocks_.back().get();
      freeSize_ = nextBlock_;
      nextBlock_ = std::min(2 * nextBlock_, kMaxChunk);
    }
    const size_t n = std::min(size, freeSize_);
    std::memcpy(free_, p, n);
    // The bytes go on the stream's last span when they follow it.
    Span* last = !e.more.empty() ? &e.more.back() : e.first.size != 0 ? &e.first : nullptr;
    if (last != nullptr && last->bytes + last->size == free_)
      last->size += n;
    else if (last == nullptr)
      e.first = {free_, n};
    else
      e.more.push_back({free_, n});
    free_ += n;
    freeSize_ -= n;
    e.size += n;
    p += n;
    size -= n;
  }
  return true;
}

std::u16string CfbWriter::UpperName(const std::u16string& name) {
  std::u16string upper = name;
  UpperUnits(upper.data(), upper.size());
  return upper;
}

int CfbWriter::CompareNames(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return UpperName(a).compare(UpperName(b));
}

uint32_t CfbWriter::BuildTree(size_t from, size_t to, int depth) {
  if (from >= to) return kNoStream;
  const size_t middle = from + (to - from) / 2;
  const uint32_t id = sorted_[middle];
  depths_[middle] = depth;
  const uint32_t left = BuildTree(from, middle, depth + 1);
  const uint32_t right = BuildTree(middle + 1, to, depth + 1);
  entries_[id].left = left;
  entries_[id].right = right;
  return id;
}

void CfbWriter::PlaceChildren(uint32_t storage) {
  sorted_.clear();
  for (uint32_t c = entries_[storage].firstChild; c != kNone; c = entries_[c].nextSibling)
    sorted_.push_back(c);
  std::sort(sorted_.begin(), sorted_.end(), [this](uint32_t a, uint32_t b) {
    const Entry& x = entries_[a];
    const Entry& y = entries_[b];
    if (x.length != y.length) return x.length < y.length;
    // char16_t compares as unsigned units.
    return std::char_traits<char16_t>::compare(x.upper, y.upper, x.length) < 0;
  });
  // Midpoint splitting leaves every empty link on the last two levels, so
  // colouring the deepest level red gives every path the same black count.
  depths_.assign(sorted_.size(), 0);
  entries_[storage].child = BuildTree(0, sorted_.size(), 0);
  const int deepest = depths_.empty() ? 0 : *std::max_element(depths_.begin(), depths_.end());
  for (size_t i = 0; i < sorted_.size(); ++i)
    entries_[sorted_[i]].red = deepest > 0 && depths_[i] == deepest;
}

std::vector<iovec> CfbWriter::Layout() {
  // Regular streams first, then the mini stream's sectors.
  uint64_t sectors = 0, miniSectors = 0;
  for (Entry& e : entries_) {
    e.left = e.right = e.child = kNoStream;
    e.red = false;
    e.start = 0;
    if (e.storage) continue;
    if (e.size == 0) {
      e.start = kEndOfChain;
    } else if (e.size < kMiniStreamCutoff) {
      e.start = static_cast<uint32_t>(miniSectors);
      miniSectors += SectorsFor(e.size, kMiniSectorSize);
    } else {
      e.start = static_cast<uint32_t>(sectors);
      sectors += SectorsFor(e.size, kSectorSize);
      if (sectors > kMaxRegularSector) return {};
    }
  }
  const uint64_t miniStreamBytes = miniSectors * kMiniSectorSize;
  const uint64_t miniStreamFirst = sectors;
  const uint64_t miniStreamSectors = SectorsFor(miniStreamBytes, kSectorSize);
  const uint64_t directoryFirst = miniStreamFirst + miniStreamSectors;
  const uint64_t directorySectors = SectorsFor(entries_.size(), kSectorSize / kEntrySize);
  const uint64_t miniFatFirst = directoryFirst + directorySectors;
  const uint64_t miniFatSectors = SectorsFor(miniSectors, kIdsPerSector);
  const uint64_t fatFirst = miniFatFirst + miniFatSectors;
  // The FAT covers every sector, its own and the DIFAT's among them.
  uint64_t fatSectors = 1, difatSectors = 0;
  for (;;) {
    difatSectors =
        fatSectors > kHeaderFatSlots ? SectorsFor(fatSectors - kHeaderFatSlots, kDifatSlots) : 0;
    if (fatSectors * kIdsPerSector >= fatFirst + fatSectors + difatSectors) break;
    ++fatSectors;
  }
  const uint64_t difatFirst = fatFirst + fatSectors;
  const uint64_t total = difatFirst + difatSectors;
  if (total > kMaxRegularSector) return {};

  // The directory tree, storage by storage.
  for (uint32_t id = 0; id < entries_.size(); ++id)
    if (entries_[id].storage) PlaceChildren(id);
  Entry& root = entries_[kRootId];
  root.start = miniSectors != 0 ? static_cast<uint32_t>(miniStreamFirst) : kEndOfChain;
  root.size = miniStreamBytes;

  tail_.assign((total - miniStreamFirst) * kSectorSize, 0);
  uint8_t* miniStream = tail_.data();
  uint8_t* directory = miniStream + miniStreamSectors * kSectorSize;
  uint8_t* miniFat = directory + directorySectors * kSectorSize;
  uint8_t* fat = miniFat + miniFatSectors * kSectorSize;
  uint8_t* difat = fat + fatSectors * kSectorSize;

  for (uint32_t id = 0; id < entries_.size(); ++id) {
    const Entry& e = entries_[id];
    if (e.storage || e.size == 0 || e.size >= kMiniStreamCutoff || id == kRootId) continue;
    uint8_t* at = miniStream + uint64_t{e.start} * kMiniSectorSize;
    std::memcpy(at, e.first.bytes, e.first.size);
    at += e.first.size;
    for (const Span& span : e.more) {
      std::memcpy(at, span.bytes, span.size);
      at += span.size;
    }
  }

  for (uint32_t id = 0; id < entries_.size(); ++id) {
    const Entry& e = entries_[id];
    uint8_t* d = directory + uint64_t{id} * kEntrySize;
    std::memcpy(d, e.name, 2 * e.length);
    Put16(d + 64, static_cast<uint16_t>(2 * (e.length + 1)));
    d[66] = id == kRootId ? kTypeRoot : e.storage ? kTypeStorage : kTypeStream;
    d[67] = e.red ? kRed : kBlack;
    Put32(d + 68, e.left);
    Put32(d + 72, e.right);
    Put32(d + 76, e.child);
    std::memcpy(d + 80, e.classId, 16);
    Put32(d + 116, e.start);
    Put64(d + 120, e.storage && id != kRootId ? 0 : e.size);
  }
  for (uint64_t slot = entries_.size(); slot < directorySectors * 4; ++slot) {
    uint8_t* d = directory + slot * kEntrySize;
    Put32(d + 68, kNoStream);
    Put32(d + 72, kNoStream);
    Put32(d + 76, kNoStream);
  }

  std::memset(miniFat, 0xFF, (miniFatSectors + fatSectors) * kSectorSize);
  for (const Entry& e : entries_)
    if (!e.storage && e.size != 0 && e.size < kMiniStreamCutoff)
      Chain(miniFat, e.start, SectorsFor(e.size, kMiniSectorSize));
  for (const Entry& e : entries_)
    if (!e.storage && e.size >= kMiniStreamCutoff)
      Chain(fat, e.start, SectorsFor(e.size, kSectorSize));
  Chain(fat, static_cast<uint32_t>(miniStreamFirst), miniStreamSectors);
  Chain(fat, static_cast<uint32_t>(directoryFirst), directorySectors);
  Chain(fat, static_cast<uint32_t>(miniFatFirst), miniFatSectors);
  for (uint64_t i = 0; i < fatSectors; ++i) Put32(fat + 4 * (fatFirst + i), kFatSect);
  for (uint64_t i = 0; i < difatSectors; ++i) Put32(fat + 4 * (difatFirst + i), kDifSect);

  // The FAT's sector numbers: 109 in the header, the rest in DIFAT sectors.
  std::memset(difat, 0xFF, difatSectors * kSectorSize);
  std::memset(header_, 0, sizeof header_);
  for (uint64_t i = 0; i < fatSectors; ++i) {
    const auto number = static_cast<uint32_t>(fatFirst + i);
    if (i < kHeaderFatSlots) {
      Put32(header_ + 76 + 4 * i, number);
    } else {
      const uint64_t k = i - kHeaderFatSlots;
      Put32(difat + (k / kDifatSlots) * kSectorSize + 4 * (k % kDifatSlots), number);
    }
  }
  for (uint64_t i = fatSectors; i < kHeaderFatSlots; ++i) Put32(header_ + 76 + 4 * i, kFreeSect);
  for (uint64_t s = 0; s < difatSectors; ++s)
    Put32(difat + s * kSectorSize + 4 * kDifatSlots,
          s + 1 < difatSectors ? static_cast<uint32_t>(difatFirst + s + 1) : kEndOfChain);

  static const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header_, kSignature, 8);
  Put16(header_ + 24, 0x003E);
  Put16(header_ + 26, 3);
  Put16(header_ + 28, 0xFFFE);
  Put16(header_ + 30, 9);
  Put16(header_ + 32, 6);
  Put32(header_ + 44, static_cast<uint32_t>(fatSectors));
  Put32(header_ + 48, static_cast<uint32_t>(directoryFirst));
  Put32(header_ + 56, kMiniStreamCutoff);
  Put32(header_ + 60, miniFatSectors != 0 ? static_cast<uint32_t>(miniFatFirst) : kEndOfChain);
  Put32(header_ + 64, static_cast<uint32_t>(miniFatSectors));
  Put32(header_ + 68, difatSectors != 0 ? static_cast<uint32_t>(difatFirst) : kEndOfChain);
  Put32(header_ + 72, static_cast<uint32_t>(difatSectors));

  std::vector<iovec> pieces;
  pieces.push_back({header_, sizeof header_});
  for (const Entry& e : entries_) {
    if (e.storage || e.size < kMiniStreamCutoff) continue;
    pieces.push_back({e.first.bytes, e.first.size});
    for (const Span& span : e.more) pieces.push_back({span.bytes, span.size});
    if (const size_t pad = (kSectorSize - e.size % kSectorSize) % kSectorSize; pad != 0)
      pieces.push_back({const_cast<uint8_t*>(kZeros), pad});
  }
  pieces.push_back({tail_.data(), tail_.size()});
  return pieces;
}

bool CfbWriter::WriteTo(int fd, const std::function<void(const uint8_t*, size_t)>& written,
                        std::string* error) {
  std::vector<iovec> pieces = Layout();
  if (pieces.empty()) {
    *error = "too large for a compound file";
    return false;
  }
  const std::vector<iovec> all = pieces;  // writev's progress moves the bases
  size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t n = writev(fd, pieces.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? std::strerror(errno) : "the file takes no more bytes";
      return false;
    }
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      iovec& v = pieces[first];
      const size_t take = std::min(left, v.iov_len);
      v.iov_base = static_cast<uint8_t*>(v.iov_base) + take;
      v.iov_len -= take;
      left -= take;
      if (v.iov_len == 0) ++first;
    }
    while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
  }
  if (written)
    for (const iovec& v : all) written(static_cast<const uint8_t*>(v.iov_base), v.iov_len);
  return true;
}
