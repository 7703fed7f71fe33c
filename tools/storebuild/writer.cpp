// The store writer: node database (blocks, data trees, subnode trees, B-trees, allocation maps,
// header), the heap-on-node with BTH, property and table contexts, and the messaging layer.
//
// File layout.  The header (page 0), then the fixed pages: Unicode DList 0x4200, AMap 0x4400, PMap
// 0x4600 (ANSI: no DList); 4 KiB: DList 0x21000, AMap 0x22000.  Blocks follow in the order they
// are made, skipping the AMap and PMap positions that recur every AMap reach (PMap every eighth);
// the B-tree pages come last.  Space is never freed, so an AMap's bits are "everything up to the
// end of the data" less the alignment gaps, which are recorded as they arise - unless an item is
// deleted: then its blocks leave the BBT and their space is recorded as free too (and, for the
// parts the description names, reused first by later writes, best fit).  FMap and FPMap
// pages are not written (deprecated in [MS-PST] 2.2.2.7.4; stores under 2 GB do not reach them).
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <unistd.h>

#include "writer_internal.h"

namespace pstbuild {

// ----- text --------------------------------------------------------------------------------------

static std::vector<uint32_t> CodePoints(const std::string& s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    uint32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= s.size() || (uint8_t(s[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

Bytes Utf16Bytes(const std::string& utf8) {
  Bytes b;
  b.reserve(utf8.size() * 2);
  for (uint32_t cp : CodePoints(utf8)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      App16(b, 0xD800 + (cp >> 10));
      App16(b, 0xDC00 + (cp & 0x3FF));
    } else {
      App16(b, cp);
    }
  }
  return b;
}

Bytes Latin1Bytes(const std::string& utf8) {
  Bytes b;
  b.reserve(utf8.size());
  for (uint32_t cp : CodePoints(utf8)) b.push_back(cp <= 0xFF ? uint8_t(cp) : uint8_t('?'));
  return b;
}

// ----- Prop constructors -------------------------------------------------------------------------

static uint32_t Tag(uint16_t id, uint16_t type) { return (uint32_t(id) << 16) | type; }
Prop Prop::Int32(uint16_t id, int32_t v) {
  Prop p;
  p.tag = Tag(id, kPtInt32);
  p.num = uint32_t(v);
  return p;
}
Prop Prop::Int16(uint16_t id, int16_t v) {
  Prop p;
  p.tag = Tag(id, kPtInt16);
  p.num = uint16_t(v);
  return p;
}
Prop Prop::Bool(uint16_t id, bool v) {
  Prop p;
  p.tag = Tag(id, kPtBool);
  p.num = v ? 1 : 0;
  return p;
}
Prop Prop::Int64(uint16_t id, int64_t v) {
  Prop p;
  p.tag = Tag(id, kPtInt64);
  p.num = uint64_t(v);
  return p;
}
Prop Prop::Time(uint16_t id, uint64_t ft) {
  Prop p;
  p.tag = Tag(id, kPtTime);
  p.num = ft;
  return p;
}
Prop Prop::Double(uint16_t id, double v) {
  Prop p;
  p.tag = Tag(id, kPtDouble);
  std::memcpy(&p.num, &v, 8);
  return p;
}
Prop Prop::String(uint16_t id, std::string s) {
  Prop p;
  p.tag = Tag(id, kPtUnicode);
  p.text = std::move(s);
  return p;
}
Prop Prop::String8(uint16_t id, std::string s) {
  Prop p;
  p.tag = Tag(id, kPtString8);
  p.text = std::move(s);
  p.keepType = true;
  return p;
}
Prop Prop::Unicode(uint16_t id, std::string s) {
  Prop p;
  p.tag = Tag(id, kPtUnicode);
  p.text = std::move(s);
  p.keepType = true;
  return p;
}
Prop Prop::Binary(uint16_t id, std::vector<uint8_t> b) {
  Prop p;
  p.tag = Tag(id, kPtBinary);
  p.bin = std::move(b);
  return p;
}
Prop Prop::Guid(uint16_t id, const std::array<uint8_t, 16>& g) {
  Prop p;
  p.tag = Tag(id, kPtGuid);
  p.bin.assign(g.begin(), g.end());
  return p;
}
Prop Prop::MvInt32(uint16_t id, std::vector<int32_t> v) {
  Prop p;
  p.tag = Tag(id, kPtMvInt32);
  for (int32_t x : v) p.nums.push_back(uint32_t(x));
  return p;
}
Prop Prop::MvString(uint16_t id, std::vector<std::string> v) {
  Prop p;
  p.tag = Tag(id, kPtMvUnicode);
  p.texts = std::move(v);
  return p;
}
Prop Prop::MvBinary(uint16_t id, std::vector<std::vector<uint8_t>> v) {
  Prop p;
  p.tag = Tag(id, kPtMvBinary);
  p.bins = std::move(v);
  return p;
}

static std::array<uint8_t, 16> OleGuid(uint32_t d1) {
  // {d1-0000-0000-C000-000000000046} in its on-disk (little-endian first fields) form.
  std::array<uint8_t, 16> g{};
  Put32(g.data(), d1);
  g[8] = 0xC0;
  g[15] = 0x46;
  return g;
}
std::array<uint8_t, 16> PsetidCommon() { return OleGuid(0x00062008); }
std::array<uint8_t, 16> PsetidAddress() { return OleGuid(0x00062004); }
std::array<uint8_t, 16> PsetidAppointment() { return OleGuid(0x00062002); }
std::array<uint8_t, 16> PsetidTask() { return OleGuid(0x00062003); }
std::array<uint8_t, 16> PsPublicStrings() { return OleGuid(0x00020329); }
static std::array<uint8_t, 16> PsMapi() { return OleGuid(0x00020328); }

const Landmark* BuildInfo::FindBlock(uint64_t bid) const {
  bid &= ~uint64_t(1);
  auto it = std::lower_bound(blocks.begin(), blocks.end(), bid, [](const Landmark& l, uint64_t b) {
    return (l.id & ~uint64_t(1)) < b;
  });
  if (it == blocks.end() || (it->id & ~uint64_t(1)) != bid) return nullptr;
  return &*it;
}

uint32_t BuildInfo::FolderNid(const std::string& path) const {
  for (auto& f : folders)
    if (f.first == path) return f.second;
  return 0;
}

const NodeInfo* BuildInfo::FindNode(uint32_t nid) const {
  auto it = std::lower_bound(nodes.begin(), nodes.end(), nid,
                             [](const NodeInfo& n, uint32_t v) { return n.nid < v; });
  if (it == nodes.end() || it->nid != nid) return nullptr;
  return &*it;
}

// ----- output sinks ------------------------------------------------------------------------------

namespace {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(uint64_t off, const uint8_t* p, size_t n) = 0;
  virtual bool SetSize(uint64_t n) = 0;
};

class FileSink : public Sink {
 public:
  explicit FileSink(const std::string& path) { f_ = std::fopen(path.c_str(), "w+b"); }
  ~FileSink() override {
    if (f_) std::fclose(f_);
  }
  bool ok() const { return f_ != nullptr; }
  bool Write(uint64_t off, const uint8_t* p, size_t n) override {
    if (!f_) return false;
    if (off != pos_ && fseeko(f_, static_cast<off_t>(off), SEEK_SET) != 0) return false;
    if (std::fwrite(p, 1, n, f_) != n) return false;
    pos_ = off + n;
    return true;
  }
  bool SetSize(uint64_t n) override {
    if (!f_ || std::fflush(f_) != 0) return false;
    return ftruncate(fileno(f_), static_cast<off_t>(n)) == 0 && std::fflush(f_) == 0;
  }
  bool Close() {
    if (!f_) return false;
    bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  FILE* f_ = nullptr;
  uint64_t pos_ = 0;
};

class VecSink : public Sink {
 public:
  explicit VecSink(Bytes* v) : v_(v) { v_->clear(); }
  bool Write(uint64_t off, const uint8_t* p, size_t n) override {
    if (off + n > (uint64_t(1) << 33)) return false;  // an in-memory store stays below 8 GiB
    if (v_->size() < off + n) v_->resize(off + n);
    std::memcpy(v_->data() + off, p, n);
    return true;
  }
  bool SetSize(uint64_t n) override {
    if (n > (uint64_t(1) << 33)) return false;
    v_->resize(n);
    return true;
  }

 private:
  Bytes* v_;
};

struct BbtEntry {
  uint64_t bid, ib;
  uint32_t cb, cbInflated;
  uint8_t btype, cLevel;
  uint32_t refs = 1;  // references from nodes and other blocks; 0: freed, out of the BBT
};

struct SubEntry {
  uint32_t nid;
  uint64_t bidData, bidSub;
};

// ----- heap-on-node ([MS-PST] 2.3.1) ----------------------------------------------------------------
//   block 0:  HNHDR      ibHnpm u16, bSig 0xEC, bClientSig, hidUserRoot u32, rgbFillLevel u32
//   block n:  HNPAGEHDR  ibHnpm u16                          (n = 8, 136, 264, ...: HNBITMAPHDR,
//                                                             ibHnpm u16 + rgbFillLevel[64])
//   then the allocations, then at ibHnpm the HNPAGEMAP: cAlloc u16, cFree u16, rgibAlloc[cAlloc + 1].
//   HID: hidType bits 0-4 (0), hidIndex bits 5-15 (1-based), hidBlockIndex bits 16-31; the 4 KiB
//   variant moves the block index to bits 19-31 (FORMAT-4K.md 8.2; inferred from peers, with
//   indexes kept at 2,047 or below so that both readings agree).
constexpr uint32_t kMaxAlloc = 3580;

class Heap {
 public:
  Heap(const Geometry& g, uint8_t clientSig, uint32_t blockLimit)
      : g_(g), sig_(clientSig), limit_(blockLimit) {
    NewBlock();
  }

  static bool IsBitmapBlock(size_t i) { return i == 8 || (i > 8 && (i - 8) % 128 == 0); }

  // Returns the HID of a new allocation of n bytes (n <= kMaxAlloc), 0 when the heap is full.
  uint32_t Alloc(const uint8_t* p, size_t n) {
    if (n > kMaxAlloc) return 0;
    Block* b = &blocks_.back();
    if (!Fits(*b, n)) {
      if (blocks_.size() >= (g_.k4 ? 8191u : 65535u)) return 0;
      NewBlock();
      b = &blocks_.back();
    }
    b->starts.push_back(static_cast<uint32_t>(b->data.size()));
    if (n) b->data.insert(b->data.end(), p, p + n);
    uint32_t index = static_cast<uint32_t>(b->starts.size());
    return (uint32_t(blocks_.size() - 1) << g_.hidBlockShift) | (index << 5);
  }
  uint32_t Alloc(const Bytes& b) { return Alloc(b.data(), b.size()); }

  uint8_t* At(uint32_t hid) {
    uint32_t block = hid >> g_.hidBlockShift;
    uint32_t index = (hid >> 5) & 0x7FF;
    return blocks_[block].data.data() + blocks_[block].starts[index - 1];
  }
  void SetUserRoot(uint32_t hid) { userRoot_ = hid; }

  // Finishes the page maps and returns the blocks' bytes.
  std::vector<Bytes> Serialize() {
    std::vector<Bytes> out;
    std::vector<uint8_t> fill(blocks_.size());
    for (size_t i = 0; i < blocks_.size(); ++i) {
      Block& b = blocks_[i];
      Bytes d = std::move(b.data);
      uint32_t allocEnd = static_cast<uint32_t>(d.size());
      if (d.size() & 1) d.push_back(0);
      uint32_t ibHnpm = static_cast<uint32_t>(d.size());
      App16(d, static_cast<uint32_t>(b.starts.size()));
      App16(d, 0);
      for (uint32_t s : b.starts) App16(d, s);
      App16(d, allocEnd);
      Put16(d.data(), ibHnpm);
      if (i == 0) {
        d[2] = 0xEC;
        d[3] = sig_;
        Put32(d.data() + 4, userRoot_);
      }
      fill[i] = FillLevel(d.size());
      out.push_back(std::move(d));
    }
    // Fill levels: blocks 0-7 in the HNHDR, then 128 per HNBITMAPHDR, one nibble each.
    for (size_t i = 0; i < out.size(); ++i) {
      size_t holder = i < 8 ? 0 : 8 + (i - 8) / 128 * 128;
      size_t slot = i < 8 ? i : (i - 8) % 128;
      uint8_t* p = out[holder].data() + (holder == 0 ? 8 : 2);
      p[slot / 2] |= uint8_t(fill[i] << ((slot & 1) * 4));
    }
    blocks_.clear();
    return out;
  }

 private:
  struct Block {
    Bytes data;
    std::vector<uint32_t> starts;
  };
  void NewBlock() {
    Block b;
    size_t i = blocks_.size();
    size_t hdr = i == 0 ? 12 : IsBitmapBlock(i) ? 66 : 2;
    b.data.assign(hdr, 0);
    blocks_.push_back(std::move(b));
  }
  bool Fits(const Block& b, size_t n) const {
    if (b.starts.size() + 1 > 2047) return false;
    size_t used = b.data.size() + n;
    used += used & 1;
    used += 4 + 2 * (b.starts.size() + 2);
    return used <= limit_;
  }
  // [MS-PST] 2.3.1.5 fill levels by free bytes in an 8 KiB block; the 4 KiB variant's larger
  // blocks use the same table (readers ignore the field).
  uint8_t FillLevel(size_t size) const {
    size_t free = size < g_.maxBlockData ? g_.maxBlockData - size : 0;
    static const size_t kMin[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768,
                                  512,  256,  128,  64,   32,   16,   8};
    for (uint8_t k = 0; k < 15; ++k)
      if (free >= kMin[k]) return k;
    return 15;
  }

  Geometry g_;
  uint8_t sig_;
  uint32_t limit_;
  uint32_t userRoot_ = 0;
  std::vector<Block> blocks_;
};

// BTH ([MS-PST] 2.3.2): BTHHEADER bType 0xB5, cbKey, cbEnt, bIdxLevels, hidRoot; leaf records
// key + data; index records key + HID, each record array in one heap allocation.  `records` holds
// the sorted leaf records back to back.  Fills the header allocation at hdr.
bool BuildBth(Heap& heap, uint32_t hdr, uint8_t cbKey, uint8_t cbEnt, const Bytes& records) {
  uint8_t* h = heap.At(hdr);
  h[0] = 0xB5;
  h[1] = cbKey;
  h[2] = cbEnt;
  h[3] = 0;
  Put32(h + 4, 0);
  if (records.empty()) return true;
  size_t recSize = size_t(cbKey) + cbEnt;
  size_t per = kMaxAlloc / recSize;
  // Level 0: leaf allocations.
  struct Node {
    Bytes firstKey;
    uint32_t hid;
  };
  std::vector<Node> level;
  size_t count = records.size() / recSize;
  for (size_t i = 0; i < count; i += per) {
    size_t n = std::min(per, count - i);
    uint32_t hid = heap.Alloc(records.data() + i * recSize, n * recSize);
    if (!hid) return false;
    level.push_back(
        {Bytes(records.begin() + i * recSize, records.begin() + i * recSize + cbKey), hid});
  }
  uint8_t levels = 0;
  size_t perIdx = kMaxAlloc / (size_t(cbKey) + 4);
  while (level.size() > 1) {
    std::vector<Node> up;
    for (size_t i = 0; i < level.size(); i += perIdx) {
      size_t n = std::min(perIdx, level.size() - i);
      Bytes rec;
      for (size_t k = 0; k < n; ++k) {
        rec.insert(rec.end(), level[i + k].firstKey.begin(), level[i + k].firstKey.end());
        App32(rec, level[i + k].hid);
      }
      uint32_t hid = heap.Alloc(rec);
      if (!hid) return false;
      up.push_back({level[i].firstKey, hid});
    }
    level.swap(up);
    ++levels;
  }
  h = heap.At(hdr);
  h[3] = levels;
  Put32(h + 4, level[0].hid);
  return true;
}

}  // namespace

// ----- the writer ----------------------------------------------------------------------------------

struct StoreWriter::Impl {
  StoreOptions opt;
  Geometry g;
  std::unique_ptr<Sink> sink;
  FileSink* fileSink = nullptr;
  std::string error;
  bool failed = false;

  uint64_t cur = 0;  // allocation end
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t nextBid = 4;
  uint64_t nextPageBid = 0x100;
  std::vector<BbtEntry> bbt;
  std::vector<NodeInfo> nbt;
  std::vector<Landmark> pages;
  uint32_t maxData = 0;
  z_stream zs;
  bool zInit = false;
  ~Impl() {
    if (zInit) deflateEnd(&zs);
  }

  // Named properties: key -> property id.
  struct NameKey {
    std::array<uint8_t, 16> guid;
    bool byName;
    uint32_t lid;
    std::string name;
    bool operator<(const NameKey& o) const {
      return std::tie(guid, byName, lid, name) < std::tie(o.guid, o.byName, o.lid, o.name);
    }
  };
  std::map<NameKey, uint16_t> names;
  std::vector<NameKey> nameOrder;

  // Folders.
  struct TableAcc;
  struct FolderState {
    uint32_t nid, parent;
    Folder desc;  // name, class, extra (no children)
    std::vector<uint32_t> children;
    std::unique_ptr<TableAcc> contents, assoc;
    uint32_t count = 0, unread = 0;
    Removal own = Removal::kNone;      // as described
    Removal removal = Removal::kNone;  // with its parent's: a deleted folder's children go too
    uint32_t nbtParent = 0;            // nidParent in the NBT
  };
  std::map<uint32_t, FolderState> folders;
  uint32_t nextFolderIndex = 0x402;  // 0x401 is the IPM subtree
  uint32_t nextMessageIndex = 0x10001;
  std::set<uint32_t> usedNids;
  uint32_t messageCount = 0;
  std::map<uint32_t, std::string> folderPath;
  std::vector<std::pair<std::string, uint32_t>> folderOrder;
  std::vector<uint32_t> messageOrder;

  // Removal.  While `track` is set, each block written is recorded there under `trackPart`; with
  // `discard` (compaction) the blocks of a deleted item are never written.
  std::deque<RemovedItem> removed;
  std::vector<uint32_t> removedNids;
  std::vector<NodeInfo> deletedNodes;  // NBT entries deleted or superseded (not compacted away)
  bool stalePages = false;             // B-tree pages being written are freed at once
  std::vector<uint64_t> freedPages;
  std::vector<RemovedBlock>* track = nullptr;
  std::string trackPart;
  bool discard = false;
  std::vector<std::pair<uint64_t, uint64_t>> pool;  // freed extents that later writes reuse
  uint32_t curMessageNid = 0, curFolderNid = 0;
  struct PartScope {
    Impl* w;
    std::string saved;
    PartScope(Impl* impl, bool active, const std::string& part) : w(impl), saved(impl->trackPart) {
      if (active && impl->track) impl->trackPart = part;
    }
    ~PartScope() { w->trackPart = saved; }
  };

  // ---- low level ----
  bool Fail(const std::string& why) {
    if (!failed) error = why;
    failed = true;
    return false;
  }

  bool IsReserved(uint64_t off, uint64_t* end) const {
    // AMap pages every amapReach from amapFirst; PMap pages (not 4 KiB) one page after every
    // eighth AMap.
    if (off < g.amapFirst) return false;
    uint64_t k = (off - g.amapFirst) / g.amapReach;
    uint64_t base = g.amapFirst + k * g.amapReach;
    uint64_t resEnd = base + g.pageSize;
    if (!g.k4 && k % 8 == 0) resEnd += g.pageSize;
    if (off < resEnd) {
      *end = resEnd;
      return true;
    }
    return false;
  }

  uint64_t Allocate(uint64_t size, uint64_t align) {
    uint64_t reused;
    if (!pool.empty() && TakeFromPool(size, align, &reused)) return reused;
    uint64_t off = (cur + align - 1) / align * align;
    for (;;) {
      uint64_t resEnd;
      // Does [off, off + size) touch a reserved page?  Check its start and the next AMap position.
      if (IsReserved(off, &resEnd)) {
        off = (resEnd + align - 1) / align * align;
        continue;
      }
      uint64_t k = off < g.amapFirst ? 0 : (off - g.amapFirst) / g.amapReach + 1;
      uint64_t nextRes = g.amapFirst + k * g.amapReach;
      if (off < g.amapFirst) nextRes = g.amapFirst;
      if (off + size > nextRes) {
        off = nextRes;
        continue;
      }
      break;
    }
    if (off > cur) gaps.push_back({cur, off});
    cur = off + size;
    return off;
  }

  // Best fit among the reusable freed extents; what the write leaves of the extent stays free.
  // Marks the removed items' blocks under the write as no longer intact.
  bool TakeFromPool(uint64_t size, uint64_t align, uint64_t* at) {
    size_t best = pool.size();
    uint64_t bestOff = 0;
    for (size_t i = 0; i < pool.size(); ++i) {
      uint64_t off = (pool[i].first + align - 1) / align * align;
      if (off >= pool[i].second || pool[i].second - off < size) continue;
      if (best == pool.size() ||
          pool[i].second - pool[i].first < pool[best].second - pool[best].first) {
        best = i;
        bestOff = off;
      }
    }
    if (best == pool.size()) return false;
    auto [s, e] = pool[best];
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
    if (bestOff > s) pool.push_back({s, bestOff});
    if (bestOff + size < e) pool.push_back({bestOff + size, e});
    for (RemovedItem& item : removed)
      for (RemovedBlock& b : item.blocks)
        if (b.size && b.offset < bestOff + size && bestOff < b.offset + b.size) b.intact = false;
    *at = bestOff;
    return true;
  }

  static uint32_t PartBit(const std::string& part) {
    if (part == "properties") return kPartProperties;
    if (part == "values") return kPartValues;
    if (part == "recipients") return kPartRecipients;
    if (part == "subnodes") return kPartSubnodes;
    if (part == "attachments" || part.rfind("attachment", 0) == 0) return kPartAttachments;
    return 0;
  }

  // Deletes the blocks of a removed item: each one's reference count is lowered, and one no
  // longer referenced leaves the BBT, its space free - reusable by later writes when its part is
  // among `reuse` (RemovedPart bits, or ~0 for all).
  void FreeBlocks(const RemovedItem& item, uint32_t reuse) {
    for (const RemovedBlock& b : item.blocks) {
      if (!b.size) continue;  // never written
      auto it = std::lower_bound(bbt.begin(), bbt.end(), b.bid,
                                 [](const BbtEntry& e, uint64_t bid) { return e.bid < bid; });
      if (it == bbt.end() || it->bid != b.bid || it->refs == 0 || --it->refs) continue;
      ((PartBit(b.part) & reuse) ? pool : gaps).push_back({b.offset, b.offset + b.size});
    }
  }

  // Every part whose freed blocks the description has later writes reuse must have lost a byte
  // to one; otherwise nothing written after it fitted, and the store would not be what it says.
  bool CheckOverwrites() {
    for (const RemovedItem& r : removed) {
      if (r.removal != Removal::kDeleted || r.compacted) continue;
      uint32_t asked = 0;
      if (r.kind == "message")
        asked = r.message->overwrite;
      else if (r.kind == "attachment" && (r.nid >> 5) - 1 < r.message->attachments.size())
        asked = r.message->attachments[(r.nid >> 5) - 1].overwritten ? ~0u : 0;  // NID (i+1)<<5|5
      uint32_t present = 0, hit = 0;
      for (const RemovedBlock& b : r.blocks) {
        uint32_t bit = r.kind == "attachment" ? 1u : PartBit(b.part);
        present |= bit;
        if (!b.intact) hit |= bit;
      }
      if ((asked & present & ~hit) != 0)
        return Fail("no later write reused the freed blocks of \"" +
                    (r.message ? r.message->subject : r.name) +
                    "\" that the description overwrites; add items after it");
    }
    return true;
  }

  // Starts recording a removed item; the blocks written until StopTracking are its own.
  RemovedItem& Track(RemovedItem item) {
    removed.push_back(std::move(item));
    RemovedItem& r = removed.back();
    track = &r.blocks;
    trackPart = "properties";
    discard = r.compacted;
    return r;
  }
  void StopTracking() {
    track = nullptr;
    trackPart.clear();
    discard = false;
  }

  bool Out(uint64_t off, const Bytes& b) {
    if (!sink->Write(off, b.data(), b.size())) return Fail("cannot write the store");
    return true;
  }

  // Writes one block; external blocks are encoded (and in the 4 KiB variant then compressed).
  uint64_t WriteBlock(const uint8_t* data, size_t n, bool internal, uint8_t btype = 0,
                      uint8_t cLevel = 0) {
    if (failed) return 0;
    if (n > g.maxBlockData) {
      Fail("block too large");
      return 0;
    }
    uint64_t bid = nextBid | (internal ? 2 : 0);
    nextBid += 4;
    if (discard) {
      if (track) track->push_back({bid, 0, 0, trackPart, false});
      return bid;
    }
    Bytes stored(data, data + n);
    if (!internal) {
      if (opt.encoding == Encoding::kPermute)
        EncodePermute(stored.data(), n);
      else if (opt.encoding == Encoding::kCyclic)
        CryptCyclic(stored.data(), n, static_cast<uint32_t>(bid));
    }
    uint32_t cbInflated = static_cast<uint32_t>(n);
    if (g.k4 && opt.compress && n > 0 && (!internal || opt.compressInternal)) {
      // FORMAT-4K.md 6: zlib stream (level 6 by default, as the sample), kept only when it saves a 512-byte unit
      // (a rule fitted to the sample, not documented).
      // A block of one unit cannot shrink; others go through one reused deflate stream (the
      // same bytes as compress2 at level 6, without a fresh state per block).
      if (g.BlockDiskSize(static_cast<uint32_t>(n)) > g.blockUnit) {
        if (!zInit) {
          std::memset(&zs, 0, sizeof zs);
          zInit = deflateInit(&zs, std::clamp(opt.compressLevel, 1, 9)) == Z_OK;
        } else {
          deflateReset(&zs);
        }
        Bytes z(deflateBound(&zs, static_cast<uLong>(n)));
        zs.next_in = stored.data();
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = z.data();
        zs.avail_out = static_cast<uInt>(z.size());
        if (zInit && deflate(&zs, Z_FINISH) == Z_STREAM_END &&
            g.BlockDiskSize(static_cast<uint32_t>(zs.total_out)) <
                g.BlockDiskSize(static_cast<uint32_t>(n))) {
          z.resize(zs.total_out);
          stored.swap(z);
        }
      }
    }
    uint32_t cb = static_cast<uint32_t>(stored.size());
    uint64_t disk = g.BlockDiskSize(cb);
    uint64_t ib = Allocate(disk, g.blockUnit);
    Bytes blk(disk, 0);
    std::memcpy(blk.data(), stored.data(), cb);
    uint8_t* t = blk.data() + disk - g.blockTrailer;
    uint32_t crc = Crc32(stored.data(), cb);
    Put16(t, cb);
    Put16(t + 2, BlockSig(ib, bid));
    if (g.wide) {
      Put32(t + 4, crc);
      Put64(t + 8, bid);
      if (g.k4) {
        Put16(t + 16, 2);  // always 2 in the sample; meaning unknown
        Put16(t + 18, cbInflated);
      }
    } else {
      Put32(t + 4, static_cast<uint32_t>(bid));
      Put32(t + 8, crc);
    }
    if (!Out(ib, blk)) return 0;
    bbt.push_back({bid, ib, cb, cbInflated, btype, cLevel});
    if (track) track->push_back({bid, ib, static_cast<uint32_t>(disk), trackPart, true});
    return bid;
  }
  uint64_t WriteBlock(const Bytes& b, bool internal, uint8_t btype = 0, uint8_t cLevel = 0) {
    return WriteBlock(b.data(), b.size(), internal, btype, cLevel);
  }

  // XBLOCK / XXBLOCK ([MS-PST] 2.2.2.8.3.2): btype 1, cLevel, cEnt u16, lcbTotal u32, rgbid.
  uint64_t WriteTree(const std::vector<uint64_t>& bids, const std::vector<uint64_t>& sizes) {
    if (bids.empty()) return 0;
    if (bids.size() == 1) return bids[0];
    size_t cap = (g.maxBlockData - 8) / g.idSize;
    if (maxData < g.maxBlockData) cap = std::max<size_t>(2, (maxData - 8) / g.idSize);
    auto xblock = [&](uint8_t level, const uint64_t* b, const uint64_t* s, size_t n,
                      uint64_t* total) {
      Bytes x;
      x.push_back(1);
      x.push_back(level);
      App16(x, static_cast<uint32_t>(n));
      uint64_t sum = 0;
      for (size_t i = 0; i < n; ++i) sum += s[i];
      App32(x, static_cast<uint32_t>(sum));
      for (size_t i = 0; i < n; ++i) {
        if (g.wide)
          App64(x, b[i]);
        else
          App32(x, static_cast<uint32_t>(b[i]));
      }
      *total = sum;
      return WriteBlock(x, true, 1, level);
    };
    if (bids.size() <= cap) {
      uint64_t total;
      return xblock(1, bids.data(), sizes.data(), bids.size(), &total);
    }
    std::vector<uint64_t> xb, xs;
    for (size_t i = 0; i < bids.size(); i += cap) {
      uint64_t total;
      xb.push_back(
          xblock(1, bids.data() + i, sizes.data() + i, std::min(cap, bids.size() - i), &total));
      xs.push_back(total);
    }
    if (xb.size() > cap) {
      Fail("data tree too large for an XXBLOCK");
      return 0;
    }
    uint64_t total;
    return xblock(2, xb.data(), xs.data(), xb.size(), &total);
  }

  // A byte stream as a data tree of blocks of maxData bytes.
  uint64_t WriteData(const uint8_t* p, size_t n) {
    std::vector<uint64_t> bids, sizes;
    size_t off = 0;
    do {
      size_t k = std::min<size_t>(maxData, n - off);
      bids.push_back(WriteBlock(p + off, k, false));
      sizes.push_back(k);
      off += k;
    } while (off < n);
    return WriteTree(bids, sizes);
  }

  // Heap blocks as the data tree of a node.
  uint64_t WriteHeap(Heap& h) {
    std::vector<Bytes> blocks = h.Serialize();
    std::vector<uint64_t> bids, sizes;
    for (const Bytes& b : blocks) {
      bids.push_back(WriteBlock(b, false));
      sizes.push_back(b.size());
    }
    return WriteTree(bids, sizes);
  }

  // SLBLOCK / SIBLOCK ([MS-PST] 2.2.2.8.3.3): btype 2, cLevel 0/1, cEnt u16, (Unicode: dwPadding),
  // SLENTRY nid/bidData/bidSub or SIENTRY nid/bid.
  uint64_t WriteSubnodes(std::vector<SubEntry> subs) {
    if (subs.empty()) return 0;
    std::sort(subs.begin(), subs.end(),
              [](const SubEntry& a, const SubEntry& b) { return a.nid < b.nid; });
    size_t hdr = g.wide ? 8 : 4;
    size_t limit = std::min(maxData, g.maxBlockData);
    size_t slCap = (limit - hdr) / (3 * g.idSize);
    size_t siCap = (limit - hdr) / (2 * g.idSize);
    auto putId = [&](Bytes& b, uint64_t v) {
      if (g.wide)
        App64(b, v);
      else
        App32(b, static_cast<uint32_t>(v));
    };
    auto header = [&](Bytes& b, uint8_t level, size_t n) {
      b.push_back(2);
      b.push_back(level);
      App16(b, static_cast<uint32_t>(n));
      if (g.wide) App32(b, 0);
    };
    std::vector<std::pair<uint32_t, uint64_t>> leaves;
    for (size_t i = 0; i < subs.size(); i += slCap) {
      size_t n = std::min(slCap, subs.size() - i);
      Bytes b;
      header(b, 0, n);
      for (size_t k = 0; k < n; ++k) {
        putId(b, subs[i + k].nid);
        putId(b, subs[i + k].bidData);
        putId(b, subs[i + k].bidSub);
      }
      leaves.push_back({subs[i].nid, WriteBlock(b, true, 2, 0)});
    }
    if (leaves.size() == 1) return leaves[0].second;
    if (leaves.size() > siCap) {
      Fail("too many subnodes for one SIBLOCK");
      return 0;
    }
    Bytes b;
    header(b, 1, leaves.size());
    for (auto& l : leaves) {
      putId(b, l.first);
      putId(b, l.second);
    }
    return WriteBlock(b, true, 2, 1);
  }

  // ---- values ----
  bool Wide() const { return g.wide; }
  uint16_t StrType() const { return g.wide ? kPtUnicode : kPtString8; }

  uint16_t EffectiveType(const Prop& p) const {
    uint16_t t = p.tag & 0xFFFF;
    if (!p.keepType) {
      if (t == kPtString8 || t == kPtUnicode) return StrType();
      if (t == kPtMvString8 || t == kPtMvUnicode) return g.wide ? kPtMvUnicode : kPtMvString8;
    }
    return t;
  }
  Bytes Text(const std::string& s, uint16_t type) const {
    return (type & 0xFFF) == kPtUnicode ? Utf16Bytes(s) : Latin1Bytes(s);
  }
  static int FixedSize(uint16_t t) {
    switch (t) {
      case kPtInt16: return 2;
      case kPtInt32:
      case kPtFloat:
      case kPtError: return 4;
      case kPtBool: return 1;
      case kPtDouble:
      case kPtCurrency:
      case kPtAppTime:
      case kPtInt64:
      case kPtTime: return 8;
      default: return 0;
    }
  }
  // Variable-size bytes of a value ([MS-PST] 2.3.3.4 for multi-valued layouts).
  Bytes VarBytes(const Prop& p, uint16_t t) const {
    if (t == kPtString8 || t == kPtUnicode) return Text(p.text, t);
    if (t & 0x1000) {
      uint16_t base = t & 0x0FFF;
      Bytes b;
      int fs = FixedSize(base);
      if (fs) {
        for (uint64_t v : p.nums)
          for (int i = 0; i < fs; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return b;
      }
      if (base == kPtGuid) {
        for (auto& x : p.bins) {
          Bytes y = x;
          y.resize(16);
          b.insert(b.end(), y.begin(), y.end());
        }
        return b;
      }
      std::vector<Bytes> items;
      if (base == kPtString8 || base == kPtUnicode)
        for (auto& s : p.texts) items.push_back(Text(s, base));
      else
        for (auto& x : p.bins) items.push_back(x);
      App32(b, static_cast<uint32_t>(items.size()));
      uint32_t off = 4 + 4 * static_cast<uint32_t>(items.size());
      for (auto& it : items) {
        App32(b, off);
        off += static_cast<uint32_t>(it.size());
      }
      for (auto& it : items) b.insert(b.end(), it.begin(), it.end());
      return b;
    }
    return p.bin;
  }

  // Stores variable bytes as an HNID: a heap allocation, or an LTP subnode when too large.
  uint32_t StoreHnid(Heap& h, std::vector<SubEntry>& subs, uint32_t& subCounter, const Bytes& b) {
    if (b.empty()) return 0;  // an empty value, as Outlook stores it: no allocation
    if (b.size() <= kMaxAlloc) {
      uint32_t hid = h.Alloc(b);
      if (!hid) Fail("heap full");
      return hid;
    }
    uint32_t nid = (subCounter++ << 5) | 0x1F;
    PartScope part(this, trackPart == "properties", "values");
    subs.push_back({nid, WriteData(b.data(), b.size()), 0});
    return nid;
  }

  // Property context ([MS-PST] 2.3.3): heap with client signature 0xBC whose user root is a BTH
  // of 2-byte property ids to (wPropType u16, dwValueHnid u32).
  uint64_t WritePc(std::vector<Prop> props, std::vector<SubEntry>& subs, uint32_t& subCounter,
                   bool keepEmpty = false) {
    uint32_t limit = maxData;
    Heap h(g, 0xBC, limit);
    uint8_t zero[8] = {0};
    uint32_t hdr = h.Alloc(zero, 8);
    h.SetUserRoot(hdr);
    std::stable_sort(props.begin(), props.end(),
                     [](const Prop& a, const Prop& b) { return (a.tag >> 16) < (b.tag >> 16); });
    Bytes recs;
    for (size_t i = 0; i < props.size(); ++i) {
      if (i + 1 < props.size() && (props[i + 1].tag >> 16) == (props[i].tag >> 16))
        continue;  // last wins
      const Prop& p = props[i];
      uint16_t t = EffectiveType(p);
      uint32_t value;
      int fs = FixedSize(t);
      if (fs && fs <= 4) {
        value = static_cast<uint32_t>(p.num & (fs == 4 ? 0xFFFFFFFFull : fs == 2 ? 0xFFFF : 0xFF));
      } else if (fs == 8) {
        uint8_t v[8];
        Put64(v, p.num);
        value = h.Alloc(v, 8);
      } else if (t == kPtObject) {
        // PtypObject: a heap allocation holding the subnode NID and the object's size.
        uint8_t v[8];
        Put32(v, static_cast<uint32_t>(p.num));
        Put32(v + 4, static_cast<uint32_t>(p.nums.empty() ? 0 : p.nums[0]));
        value = h.Alloc(v, 8);
      } else {
        Bytes b = VarBytes(p, t);
        if (b.empty() && !keepEmpty && !p.keepEmpty)
          continue;  // empty values are left out unless asked for
        value = StoreHnid(h, subs, subCounter, b);
      }
      App16(recs, p.tag >> 16);
      App16(recs, t);
      App32(recs, value);
    }
    if (!BuildBth(h, hdr, 2, 6, recs)) Fail("property context too large");
    return WriteHeap(h);
  }

  // ---- table contexts ([MS-PST] 2.3.4) ----
  //   TCINFO: bType 0x7C, cCols, rgib[4] (ends of the 8/4-byte, 2-byte, 1-byte groups and of the
  //   cell-existence bitmap = cbRow), hidRowIndex, hnidRows, hidIndex (0), rgTCOLDESC (tag,
  //   ibData u16, cbData u8, iBit u8).  The row index is a BTH of dwRowID -> row number (u32, or
  //   u16 in ANSI).  Rows live in one heap allocation when they fit, otherwise in a subnode whose
  //   blocks hold whole rows (8176 / 8180 / 65512 bytes divided by cbRow rows each).
  struct Column {
    uint32_t tag;
    uint16_t ib;
    uint8_t cb, iBit;
  };
  struct TableAcc {
    Impl* w;
    std::unique_ptr<Heap> heap;
    std::unique_ptr<Heap> aux;      // 4 KiB contents tables: sender names (subnode 0x541)
    std::unique_ptr<Heap> auxConv;  // 4 KiB contents tables: conversation IDs (subnode 0x521)
    uint32_t auxSenderTag = 0;
    std::vector<Column> cols;  // in tag order
    uint16_t cbRow = 0, end4 = 0, end2 = 0, end1 = 0;
    uint32_t infoHid = 0, indexHdr = 0;
    Bytes rows;
    Bytes index;  // row id u32, row number
    uint32_t rowCount = 0;
    std::vector<SubEntry> subs;
    uint32_t subCounter = 1;
    std::vector<std::pair<uint32_t, uint32_t>> rowIds;

    TableAcc(Impl* writer, std::vector<uint32_t> tags, bool auxSender) : w(writer) {
      heap = std::make_unique<Heap>(w->g, 0x7C, w->maxData);
      // Layout: LtpRowId (0x67F20003) at 0, LtpRowVer (0x67F30003) at 4, then 8-, 4-, 2-, 1-byte.
      std::vector<uint32_t> order = {0x67F20003, 0x67F30003};
      auto sizeOf = [&](uint32_t tag) {
        uint16_t t = tag & 0xFFFF;
        int fs = FixedSize(t);
        return fs ? fs : 4;
      };
      tags.erase(std::remove_if(tags.begin(), tags.end(),
                                [](uint32_t t) { return t == 0x67F20003 || t == 0x67F30003; }),
                 tags.end());
      for (int want : {8, 4, 2, 1})
        for (uint32_t t : tags)
          if (sizeOf(t) == want) order.push_back(t);
      uint16_t off = 0;
      uint8_t bit = 0;
      for (uint32_t t : order) {
        int s = sizeOf(t);
        cols.push_back({t, off, uint8_t(s), bit++});
        off = static_cast<uint16_t>(off + s);
        if (s >= 4) end4 = off;
        if (s >= 2) end2 = off;
        end1 = off;
      }
      if (end2 < end4) end2 = end4;
      if (end1 < end2) end1 = end2;
      cbRow = static_cast<uint16_t>(end1 + (cols.size() + 7) / 8);
      std::sort(cols.begin(), cols.end(),
                [](const Column& a, const Column& b) { return a.tag < b.tag; });
      Bytes info(22 + 8 * cols.size(), 0);
      infoHid = heap->Alloc(info);
      heap->SetUserRoot(infoHid);
      uint8_t z[8] = {0};
      indexHdr = heap->Alloc(z, 8);
      if (auxSender && w->g.k4) {
        // FORMAT-4K.md 8.4 (seen, not documented): two columns resolve in heaps of their own,
        // row r at HID (r + 1) << 5 in both.
        aux = std::make_unique<Heap>(w->g, 0xA5, w->g.maxBlockData);
        auxConv = std::make_unique<Heap>(w->g, 0xA5, w->g.maxBlockData);
        auxSenderTag = (0x0042u << 16) | w->StrType();
      }
    }

    // A row: the values by tag (absent tags leave their cells empty).
    void AddRow(uint32_t rowId, const std::vector<Prop>& values) {
      Bytes row(cbRow, 0);
      Put32(row.data(), rowId);
      uint8_t* bm = row.data() + end1;
      bm[0] |= 0x80;  // LtpRowId present
      if (aux) {
        // Every row takes one allocation in each auxiliary heap, empty when the value is absent.
        for (auto [auxTag, heapOf] :
             {std::pair<uint32_t, Heap*>{auxSenderTag, aux.get()}, {0x30130102u, auxConv.get()}}) {
          const uint32_t tag =
              auxTag;  // (a structured binding cannot be captured before C++20 in clang 14)
          auto it =
              std::find_if(cols.begin(), cols.end(), [&](const Column& c) { return c.tag == tag; });
          Bytes b;
          for (const Prop& p : values)
            if (((p.tag & 0xFFFF0000) | w->EffectiveType(p)) == tag)
              b = w->VarBytes(p, w->EffectiveType(p));
          if (b.size() > kMaxAlloc) b.resize(kMaxAlloc & ~1u);
          uint32_t hid = heapOf->Alloc(b);
          if (it == cols.end()) continue;
          Put32(row.data() + it->ib, hid);
          if (!b.empty()) bm[it->iBit / 8] |= uint8_t(0x80 >> (it->iBit % 8));
        }
      }
      for (const Prop& p : values) {
        uint16_t t = w->EffectiveType(p);
        uint32_t tag = (p.tag & 0xFFFF0000) | t;
        auto it =
            std::find_if(cols.begin(), cols.end(), [&](const Column& c) { return c.tag == tag; });
        if (it == cols.end()) continue;
        uint8_t* cell = row.data() + it->ib;
        int fs = FixedSize(t);
        if (fs) {
          for (int i = 0; i < fs; ++i) cell[i] = uint8_t(p.num >> (8 * i));
        } else if (aux && (tag == auxSenderTag || tag == 0x30130102u)) {
          continue;  // placed above
        } else {
          Bytes b = w->VarBytes(p, t);
          if (b.empty()) continue;
          Put32(cell, w->StoreHnid(*heap, subs, subCounter, b));
        }
        bm[it->iBit / 8] |= uint8_t(0x80 >> (it->iBit % 8));
      }
      rows.insert(rows.end(), row.begin(), row.end());
      rowIds.push_back({rowId, rowCount});
      ++rowCount;
    }

    // Finishes the table and writes its heap; returns bidData, and bidSub in *bidSub.
    uint64_t Finish(uint64_t* bidSub) {
      const Geometry& g = w->g;
      std::sort(rowIds.begin(), rowIds.end());
      Bytes recs;
      for (auto& r : rowIds) {
        App32(recs, r.first);
        if (g.wide)
          App32(recs, r.second);
        else
          App16(recs, r.second);
      }
      if (!BuildBth(*heap, indexHdr, 4, g.wide ? 4 : 2, recs)) w->Fail("row index too large");
      uint32_t hnidRows = 0;
      if (rowCount > 0) {
        if (rows.size() <= kMaxAlloc) {
          hnidRows = heap->Alloc(rows);
        } else {
          uint32_t perBlock = g.maxBlockData / cbRow;
          if (perBlock == 0) {
            w->Fail("row too wide");
            return 0;
          }
          std::vector<uint64_t> bids, sizes;
          for (size_t r = 0; r < rowCount; r += perBlock) {
            size_t n = std::min<size_t>(perBlock, rowCount - r);
            bids.push_back(w->WriteBlock(rows.data() + r * cbRow, n * cbRow, false));
            sizes.push_back(n * cbRow);
          }
          hnidRows = (subCounter++ << 5) | 0x1F;
          subs.push_back({hnidRows, w->WriteTree(bids, sizes), 0});
        }
      }
      uint8_t* info = heap->At(infoHid);
      info[0] = 0x7C;
      info[1] = static_cast<uint8_t>(cols.size());
      Put16(info + 2, end4);
      Put16(info + 4, end2);
      Put16(info + 6, end1);
      Put16(info + 8, cbRow);
      Put32(info + 10, indexHdr);
      Put32(info + 14, hnidRows);
      Put32(info + 18, 0);
      for (size_t i = 0; i < cols.size(); ++i) {
        uint8_t* c = info + 22 + 8 * i;
        Put32(c, cols[i].tag);
        Put16(c + 4, cols[i].ib);
        c[6] = cols[i].cb;
        c[7] = cols[i].iBit;
      }
      if (aux) {
        subs.push_back({0x521, w->WriteHeap(*auxConv), 0});
        subs.push_back({0x541, w->WriteHeap(*aux), 0});
      }
      uint64_t data = w->WriteHeap(*heap);
      *bidSub = w->WriteSubnodes(subs);
      rows.clear();
      rows.shrink_to_fit();
      return data;
    }
  };

  std::vector<uint32_t> ContentsColumns() const {
    uint16_t s = StrType();
    return {0x67F20003,          0x67F30003,          (0x001Au << 16) | s, (0x0037u << 16) | s,
            (0x0042u << 16) | s, (0x0E04u << 16) | s, (0x0E03u << 16) | s, (0x3001u << 16) | s,
            0x0E060040,          0x00480040,          0x30080040,          0x00390040,
            0x0E080003,          0x00170003,          0x00360003,          0x0E170003,
            0x0E070003,          0x0E1B000B,          0x0E300003,          0x00710102,
            0x30130102};
  }
  std::vector<uint32_t> HierarchyColumns() const {
    uint16_t s = StrType();
    return {0x67F20003, 0x67F30003, (0x3001u << 16) | s, 0x36020003,
            0x36030003, 0x360A000B, (0x3613u << 16) | s, 0x0E300003};
  }
  std::vector<uint32_t> RecipientColumns() const {
    uint16_t s = StrType();
    return {0x67F20003,          0x67F30003,          0x0C150003,          0x0E0F000B,
            0x0FFF0102,          (0x3001u << 16) | s, (0x3002u << 16) | s, (0x3003u << 16) | s,
            (0x39FEu << 16) | s, (0x3A20u << 16) | s, 0x3A40000B,          0x0FFE0003,
            0x39000003,          0x30000003};
  }
  std::vector<uint32_t> AttachmentColumns() const {
    uint16_t s = StrType();
    return {0x67F20003, 0x67F30003, 0x0E200003, (0x3704u << 16) | s, 0x37050003, 0x370B0003};
  }

  void AddNode(uint32_t nid, uint64_t data, uint64_t sub, uint32_t parent) {
    nbt.push_back({nid, data, sub, parent});
  }

  // Writes a table node (nid) with no rows from the given columns.
  void WriteEmptyTable(uint32_t nid, const std::vector<uint32_t>& cols) {
    TableAcc t(this, cols, false);
    uint64_t sub;
    uint64_t data = t.Finish(&sub);
    AddNode(nid, data, sub, 0);
  }

  // ---- messages ----
  uint16_t NamedId(const NamedProp& np) {
    NameKey k{np.guid, np.byName, np.byName ? 0 : np.lid, np.byName ? np.name : std::string()};
    auto it = names.find(k);
    if (it != names.end()) return it->second;
    if (names.size() >= 0x7FFE) {
      Fail("too many named properties");
      return 0x8000;
    }
    uint16_t id = static_cast<uint16_t>(0x8000 + names.size());
    names[k] = id;
    nameOrder.push_back(k);
    return id;
  }

  static Bytes OneOffEntryId(const Recipient& r, bool wide, const Impl* w) {
    // [MS-OXCDATA] 2.2.5.1 one-off entry ID: flags, the one-off provider UID, version 0, flags,
    // then display name, address type and address, each terminated.
    static const uint8_t kOneOff[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                        0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
    Bytes b(4, 0);
    b.insert(b.end(), kOneOff, kOneOff + 16);
    App16(b, 0);
    App16(b, wide ? 0x8190 : 0x0190);
    for (const std::string* s : {&r.displayName, &r.addressType, &r.email}) {
      Bytes t = wide ? Utf16Bytes(*s) : Latin1Bytes(*s);
      b.insert(b.end(), t.begin(), t.end());
      b.push_back(0);
      if (wide) b.push_back(0);
    }
    (void)w;
    return b;
  }

  // Attachments left after those deleted from the message.
  static bool HasAttachments(const Message& m) {
    return std::any_of(m.attachments.begin(), m.attachments.end(),
                       [](const Attachment& a) { return !a.deleted; });
  }

  static std::string JoinRecipients(const Message& m, int type) {
    std::string out;
    for (auto& r : m.recipients) {
      if (r.type != type) continue;
      if (!out.empty()) out += "; ";
      out += r.displayName;
    }
    return out;
  }

  std::string SubjectText(const Message& m) const {
    if (!m.markSubject) return m.subject;
    // The length is counted in the characters the store holds (UTF-16 units or bytes).
    size_t units =
        g.wide ? Utf16Bytes(m.subjectPrefix).size() / 2 : Latin1Bytes(m.subjectPrefix).size();
    std::string s;
    s += '\x01';
    s += static_cast<char>(units);
    return s + m.subjectPrefix + m.subject;
  }

  // Compressed RTF ([MS-OXRTFCP] 2.1.3): cbSize (bytes after this field), cbRawSize, dwMagic
  // "LZFu", dwCRC over the compressed content; then runs of a control byte (bits LSB first, 0 =
  // literal, 1 = dictionary reference of 12-bit offset and 4-bit length - 2, big-endian) and up
  // to eight tokens.  Only literals are written, then the end marker: a reference to the
  // dictionary's current write position.  The dictionary starts with a 207-byte preset string,
  // so the write position starts at 207.
  static Bytes RtfCompressed(const std::string& rtf) {
    Bytes body;
    uint32_t writePos = 207;
    size_t i = 0;
    bool done = false;
    while (!done) {
      size_t ctrlAt = body.size();
      body.push_back(0);
      for (int bit = 0; bit < 8; ++bit) {
        if (i < rtf.size()) {
          body.push_back(static_cast<uint8_t>(rtf[i++]));
          writePos = (writePos + 1) % 4096;
        } else {
          body[ctrlAt] |= uint8_t(1 << bit);
          uint16_t ref = static_cast<uint16_t>(writePos << 4);
          body.push_back(uint8_t(ref >> 8));
          body.push_back(uint8_t(ref));
          done = true;
          break;
        }
      }
    }
    Bytes b;
    App32(b, static_cast<uint32_t>(body.size() + 12));
    App32(b, static_cast<uint32_t>(rtf.size()));
    App32(b, 0x75465A4C);
    App32(b, Crc32(body.data(), body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
  }

  // Uncompressed RTF ([MS-OXRTFCP] 2.1.3.1): cbSize, cbRawSize, dwMagic "MELA", dwCRC 0, raw bytes.
  static Bytes RtfUncompressed(const std::string& rtf) {
    Bytes b;
    App32(b, static_cast<uint32_t>(rtf.size() + 12));
    App32(b, static_cast<uint32_t>(rtf.size()));
    App32(b, 0x414C454D);
    App32(b, 0);
    b.insert(b.end(), rtf.begin(), rtf.end());
    return b;
  }

  std::vector<Prop> MessageProps(const Message& m, int32_t* sizeOut) {
    std::vector<Prop> p;
    auto str = [&](uint16_t id, const std::string& s) {
      if (!s.empty()) p.push_back(Prop::String(id, s));
    };
    str(0x001A, m.messageClass);
    str(0x0037, SubjectText(m));
    if (m.markSubject) str(0x003D, m.subjectPrefix);
    str(0x0E1D, m.subject);
    str(0x0070, m.subject);
    str(0x0042, m.senderName);
    str(0x0C1A, m.senderName);
    if (!m.senderEmail.empty()) {
      str(0x0065, m.senderEmail);
      str(0x0C1F, m.senderEmail);
      str(0x0064, "SMTP");
      str(0x0C1E, "SMTP");
    }
    std::string to = m.displayTo.empty() ? JoinRecipients(m, 1) : m.displayTo;
    std::string cc = m.displayCc.empty() ? JoinRecipients(m, 2) : m.displayCc;
    std::string bcc = m.displayBcc.empty() ? JoinRecipients(m, 3) : m.displayBcc;
    p.push_back(Prop::String(0x0E04, to));
    p.push_back(Prop::String(0x0E03, cc));
    p.push_back(Prop::String(0x0E02, bcc));
    str(0x3001, m.displayName);
    if (m.deliveryTime) p.push_back(Prop::Time(0x0E06, m.deliveryTime));
    if (m.submitTime) {
      p.push_back(Prop::Time(0x0048, m.submitTime));
      p.push_back(Prop::Time(0x0039, m.submitTime));
    }
    if (m.modificationTime) p.push_back(Prop::Time(0x3008, m.modificationTime));
    if (m.creationTime) p.push_back(Prop::Time(0x3007, m.creationTime));
    p.push_back(Prop::Int32(0x0E07, m.flags | (HasAttachments(m) ? 0x10 : 0)));
    p.push_back(Prop::Int32(0x0017, m.importance));
    p.push_back(Prop::Int32(0x0036, m.sensitivity));
    p.push_back(Prop::Int32(0x0E17, m.status));
    p.push_back(Prop::Bool(0x0E1B, HasAttachments(m)));
    p.push_back(Prop::Binary(0x3013, ConversationId(m)));
    if (!m.body.empty()) {
      if (m.body8bit)
        p.push_back(Prop::String8(0x1000, m.body));
      else
        p.push_back(Prop::String(0x1000, m.body));
    }
    if (!m.html.empty()) p.push_back(Prop::Binary(0x1013, Bytes(m.html.begin(), m.html.end())));
    if (!m.rtf.empty()) {
      p.push_back(
          Prop::Binary(0x1009, m.rtfUncompressed ? RtfUncompressed(m.rtf) : RtfCompressed(m.rtf)));
      p.push_back(Prop::Bool(0x0E1F, true));
    }
    std::vector<NamedProp> named = m.named;
    if (m.messageClass == "IPM.DistList") {
      // PidLidDistributionListMembers / ...OneOffMembers ([MS-OXOCNTC] 2.2.2.2): one-off entry IDs
      // of the recipients, unless the description gives them.
      bool given = false;
      for (auto& np : named)
        given |= np.guid == PsetidAddress() && (np.lid == 0x8054 || np.lid == 0x8055);
      if (!given) {
        std::vector<std::vector<uint8_t>> ids;
        for (auto& r : m.recipients) ids.push_back(OneOffEntryId(r, g.wide, this));
        for (uint32_t lid : {0x8054u, 0x8055u}) {
          NamedProp np;
          np.guid = PsetidAddress();
          np.lid = lid;
          np.value = Prop::MvBinary(0, ids);
          named.push_back(np);
        }
      }
    }
    for (const NamedProp& np : named) {
      Prop v = np.value;
      v.tag = (uint32_t(NamedId(np)) << 16) | (np.value.tag & 0xFFFF);
      p.push_back(v);
    }
    for (const Prop& e : m.extra) p.push_back(e);
    int64_t size = 200 + (int64_t)m.subject.size() * 2 + (int64_t)m.body.size() * 2 +
                   (int64_t)m.html.size() + (int64_t)m.rtf.size();
    for (auto& a : m.attachments)
      if (!a.deleted) size += 100 + (int64_t)a.data.size();
    int32_t sz = m.size >= 0 ? m.size : static_cast<int32_t>(std::min<int64_t>(size, 0x7FFFFFFF));
    p.push_back(Prop::Int32(0x0E08, sz));
    if (sizeOut) *sizeOut = sz;
    return p;
  }

  // A minimal compound file ([MS-CFB]) with one stream "Contents", for OLE attachments.
  static Bytes SmallCompoundFile() {
    const size_t sec = 512;
    Bytes f(sec * 4, 0);
    uint8_t* h = f.data();
    static const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(h, sig, 8);
    Put16(h + 24, 0x003E);
    Put16(h + 26, 3);
    Put16(h + 28, 0xFFFE);
    Put16(h + 30, 9);
    Put16(h + 32, 6);
    Put32(h + 44, 1);           // FAT sectors
    Put32(h + 48, 1);           // first directory sector
    Put32(h + 56, 0x1000);      // mini stream cutoff
    Put32(h + 60, 0xFFFFFFFE);  // first mini FAT sector: none... set below
    Put32(h + 64, 0);
    Put32(h + 68, 0xFFFFFFFE);
    Put32(h + 72, 0);
    for (int i = 0; i < 109; ++i) Put32(h + 76 + 4 * i, 0xFFFFFFFF);
    Put32(h + 76, 0);  // FAT in sector 0
    // Sector 0: FAT.  Sector 1: directory.  Sector 2: mini FAT.  Sector 3: mini stream.
    uint8_t* fat = f.data() + sec;
    for (size_t i = 0; i < sec / 4; ++i) Put32(fat + 4 * i, 0xFFFFFFFF);
    Put32(fat + 0, 0xFFFFFFFD);
    Put32(fat + 4, 0xFFFFFFFE);
    Put32(fat + 8, 0xFFFFFFFE);
    Put32(fat + 12, 0xFFFFFFFE);
    Put32(h + 60, 2);
    Put32(h + 64, 1);
    // Directory: root entry and "Contents" (a 64-byte stream in the mini stream).
    uint8_t* dir = f.data() + 2 * sec;
    auto entry = [&](uint8_t* e, const char* name, uint8_t type, uint32_t child, uint32_t start,
                     uint32_t size) {
      size_t n = std::strlen(name);
      for (size_t i = 0; i < n; ++i) Put16(e + 2 * i, uint8_t(name[i]));
      Put16(e + 64, static_cast<uint32_t>(2 * (n + 1)));
      e[66] = type;
      e[67] = 1;
      Put32(e + 68, 0xFFFFFFFF);
      Put32(e + 72, 0xFFFFFFFF);
      Put32(e + 76, child);
      Put32(e + 116, start);
      Put32(e + 120, size);
    };
    entry(dir, "Root Entry", 5, 1, 3, 64);
    entry(dir + 128, "Contents", 2, 0xFFFFFFFF, 0, 64);
    // The remaining two directory entries stay empty (type 0) with no siblings.
    for (int k = 2; k < 4; ++k) {
      Put32(dir + 128 * k + 68, 0xFFFFFFFF);
      Put32(dir + 128 * k + 72, 0xFFFFFFFF);
      Put32(dir + 128 * k + 76, 0xFFFFFFFF);
    }
    uint8_t* minifat = f.data() + 3 * sec;
    for (size_t i = 0; i < sec / 4; ++i) Put32(minifat + 4 * i, 0xFFFFFFFF);
    Put32(minifat, 0xFFFFFFFE);
    // Sector order fix: FAT at 0, directory at 1, mini FAT at 2, mini stream at 3 (file sectors
    // start after the header, so sector k is at (k + 1) * 512).
    Bytes out(sec * 5, 0);
    std::memcpy(out.data(), f.data(), sec);           // header
    std::memcpy(out.data() + sec, fat, sec);          // sector 0: FAT
    std::memcpy(out.data() + 2 * sec, dir, sec);      // sector 1: directory
    std::memcpy(out.data() + 3 * sec, minifat, sec);  // sector 2: mini FAT
    const char* text = "OLE attachment written by pststore; sixty-four bytes of content.";
    std::memcpy(out.data() + 4 * sec, text, std::min<size_t>(64, std::strlen(text)));  // sector 3
    return out;
  }

  // Writes a message's PC and subnodes; returns bidData, with bidSub in *bidSub.
  uint64_t WriteMessage(const Message& m, uint64_t* bidSub, int32_t* size, int depth) {
    if (depth > 64) {
      Fail("embedded messages nested too deep");
      return 0;
    }
    std::vector<SubEntry> subs;
    uint32_t counter = 1;
    std::vector<Prop> props = MessageProps(m, size);
    const bool top = depth == 0;  // an embedded message's blocks are its attachment's part
    // Recipients (subnode 0x692) and attachments (0x671 and one subnode per attachment).
    {
      PartScope part(this, top, "recipients");
      // Extra recipient properties become columns of their own.
      std::vector<uint32_t> rcols = RecipientColumns();
      for (auto& r : m.recipients)
        for (auto& e : r.extra) {
          uint32_t tag = (e.tag & 0xFFFF0000) | EffectiveType(e);
          if (std::find(rcols.begin(), rcols.end(), tag) == rcols.end()) rcols.push_back(tag);
        }
      TableAcc rt(this, rcols, false);
      for (size_t i = 0; i < m.recipients.size(); ++i) {
        const Recipient& r = m.recipients[i];
        std::vector<Prop> v = {Prop::Int32(0x0C15, r.type),
                               Prop::Bool(0x0E0F, true),
                               Prop::Binary(0x0FFF, OneOffEntryId(r, g.wide, this)),
                               Prop::String(0x3001, r.displayName),
                               Prop::String(0x3002, r.addressType),
                               Prop::String(0x3003, r.email),
                               Prop::String(0x3A20, r.displayName),
                               Prop::Bool(0x3A40, false),
                               Prop::Int32(0x0FFE, 6),
                               Prop::Int32(0x3900, 0),
                               Prop::Int32(0x3000, static_cast<int32_t>(i))};
        // PidTagSmtpAddress is the address itself only when that is SMTP; an
        // Exchange recipient's SMTP form, when it has one, comes in `extra`.
        // (A converter's store may keep the type with its terminator.)
        if (r.addressType.compare(0, r.addressType.find('\0'), "SMTP") == 0)
          v.push_back(Prop::String(0x39FE, r.email));
        for (auto& e : r.extra) v.push_back(e);
        rt.AddRow(static_cast<uint32_t>(i), v);
      }
      uint64_t rs;
      uint64_t rd = rt.Finish(&rs);
      subs.push_back({0x692, rd, rs});
    }
    if (!m.attachments.empty()) {
      TableAcc at(this, AttachmentColumns(), false);
      for (size_t i = 0; i < m.attachments.size(); ++i) {
        const Attachment& a = m.attachments[i];
        uint32_t anid = (counter++ << 5) | 0x05;
        // An attachment deleted from a live message is written, then deleted.
        const bool gone = top && a.deleted && !track;
        if (gone) {
          RemovedItem r;
          r.kind = "attachment";
          r.nid = anid;
          r.parentNid = curMessageNid;
          r.folder = folderPath[curFolderNid];
          r.name = a.longFilename.empty() ? a.filename : a.longFilename;
          r.message = std::make_shared<Message>(m);
          r.attachmentSize = a.method == Attachment::kByValue ? a.data.size() : 0;
          r.compacted = opt.compact;
          Track(std::move(r));
        }
        PartScope part(this, top, gone ? "attachment" : "attachment " + std::to_string(i));
        std::vector<SubEntry> asubs;
        uint32_t acounter = 1;
        std::vector<Prop> ap;
        int32_t asize = 0;
        ap.push_back(Prop::Int32(0x3705, a.method));
        ap.push_back(Prop::Int32(0x370B, -1));
        ap.push_back(Prop::Int32(0x0E21, static_cast<int32_t>(i)));
        if (!a.filename.empty()) ap.push_back(Prop::String(0x3704, a.filename));
        if (!a.longFilename.empty()) {
          ap.push_back(Prop::String(0x3707, a.longFilename));
          ap.push_back(Prop::String(0x3001, a.longFilename));
        }
        if (!a.mimeType.empty()) ap.push_back(Prop::String(0x370E, a.mimeType));
        if (a.method == Attachment::kEmbedded && a.embedded) {
          uint64_t es;
          int32_t esize = 0;
          uint64_t ed = WriteMessage(*a.embedded, &es, &esize, depth + 1);
          uint32_t enid = (acounter++ << 5) | 0x1F;
          asubs.push_back({enid, ed, es});
          Prop o;
          o.tag = 0x3701000D;
          o.keepType = true;
          o.num = enid;
          o.nums = {uint64_t(uint32_t(esize))};
          ap.push_back(o);
          asize = esize;
          if (a.longFilename.empty()) ap.push_back(Prop::String(0x3001, a.embedded->subject));
        } else if (a.method == Attachment::kOle) {
          Bytes cf = a.data.empty() ? SmallCompoundFile() : a.data;
          uint32_t onid = (acounter++ << 5) | 0x1F;
          asubs.push_back({onid, WriteData(cf.data(), cf.size()), 0});
          Prop o;
          o.tag = 0x3701000D;
          o.keepType = true;
          o.num = onid;
          o.nums = {cf.size()};
          ap.push_back(o);
          ap.push_back(Prop::Int32(0x3714, 0));
          asize = static_cast<int32_t>(cf.size());
        } else {
          ap.push_back(Prop::Binary(0x3701, a.data));
          asize = static_cast<int32_t>(a.data.size());
        }
        asize += 200;
        ap.push_back(Prop::Int32(0x0E20, asize));
        for (auto& e : a.extra) ap.push_back(e);
        uint64_t ad = WritePc(ap, asubs, acounter);
        uint64_t as = WriteSubnodes(asubs);
        if (gone) {
          StopTracking();
          FreeBlocks(removed.back(), a.overwritten ? ~0u : 0u);
          continue;
        }
        subs.push_back({anid, ad, as});
        std::vector<Prop> row = {Prop::Int32(0x0E20, asize), Prop::Int32(0x3705, a.method),
                                 Prop::Int32(0x370B, -1)};
        if (!a.filename.empty()) row.push_back(Prop::String(0x3704, a.filename));
        at.AddRow(anid, row);
      }
      PartScope part(this, top, "attachments");
      uint64_t ts;
      uint64_t td = at.Finish(&ts);
      subs.push_back({0x671, td, ts});
    }
    uint64_t data;
    {
      PartScope part(this, top, "properties");
      data = WritePc(props, subs, counter);
    }
    PartScope part(this, top, "subnodes");
    *bidSub = WriteSubnodes(subs);
    return data;
  }

  // PidTagConversationId: 16 bytes derived from the normalized subject (same subject, same
  // conversation).
  static Bytes ConversationId(const Message& m) {
    Bytes id(16);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m.subject.data());
    for (uint32_t k = 0; k < 4; ++k)
      Put32(id.data() + 4 * k, Crc32(p, m.subject.size(), 0x9E3779B9u * (k + 1)));
    return id;
  }

  std::vector<Prop> ContentsRow(const Message& m, int32_t size) {
    std::vector<Prop> v;
    v.push_back(Prop::Binary(0x3013, ConversationId(m)));
    uint16_t s = StrType();
    (void)s;
    v.push_back(Prop::String(0x001A, m.messageClass));
    v.push_back(Prop::String(0x0037, SubjectText(m)));
    v.push_back(Prop::String(0x0042, m.senderName));
    v.push_back(Prop::String(0x0E04, m.displayTo.empty() ? JoinRecipients(m, 1) : m.displayTo));
    v.push_back(Prop::String(0x0E03, m.displayCc.empty() ? JoinRecipients(m, 2) : m.displayCc));
    if (!m.displayName.empty()) v.push_back(Prop::String(0x3001, m.displayName));
    if (m.deliveryTime) v.push_back(Prop::Time(0x0E06, m.deliveryTime));
    if (m.submitTime) {
      v.push_back(Prop::Time(0x0048, m.submitTime));
      v.push_back(Prop::Time(0x0039, m.submitTime));
    }
    if (m.modificationTime) v.push_back(Prop::Time(0x3008, m.modificationTime));
    v.push_back(Prop::Int32(0x0E08, size));
    v.push_back(Prop::Int32(0x0017, m.importance));
    v.push_back(Prop::Int32(0x0036, m.sensitivity));
    v.push_back(Prop::Int32(0x0E17, m.status));
    v.push_back(Prop::Int32(0x0E07, m.flags | (HasAttachments(m) ? 0x10 : 0)));
    v.push_back(Prop::Bool(0x0E1B, HasAttachments(m)));
    return v;
  }

  // ---- setup and finish ----
  bool Start() {
    maxData =
        opt.maxBlockData ? std::min<uint32_t>(opt.maxBlockData, g.maxBlockData) : g.maxBlockData;
    if (maxData < 256) maxData = 256;
    // Fixed pages: [0, first data offset) is the header, the DList and the first AMap/PMap.
    cur = g.amapFirst;
    uint64_t unused;
    (void)unused;
    cur = g.amapFirst + g.pageSize * (g.k4 ? 1 : 2);
    if (opt.placeAbove > cur) {
      uint64_t to = (opt.placeAbove + g.pageSize - 1) / g.pageSize * g.pageSize;
      gaps.push_back({cur, to});
      cur = to;
    }
    // The root folder and the IPM subtree.
    FolderState root;
    root.nid = 0x122;
    root.parent = 0x122;
    root.nbtParent = 0x122;
    root.contents = std::make_unique<TableAcc>(this, ContentsColumns(), false);
    root.assoc = std::make_unique<TableAcc>(this, ContentsColumns(), false);
    folders.emplace(0x122, std::move(root));
    usedNids.insert(0x122);
    // The name-to-id map always holds PidLidReminderSet (PSETID_Common, LID 0x8503): readers refuse
    // an empty entry stream.
    NamedProp reminder;
    reminder.guid = PsetidCommon();
    reminder.lid = 0x8503;
    NamedId(reminder);
    Folder ipm;
    ipm.name = opt.ipmSubtreeName;
    ipm.nid = 0x8022;
    AddFolderImpl(0x122, ipm);
    return !failed;
  }

  uint32_t AddFolderImpl(uint32_t parent, const Folder& f) {
    if (failed) return 0;
    auto pit = folders.find(parent);
    if (pit == folders.end()) {
      Fail("unknown parent folder");
      return 0;
    }
    uint32_t nid = f.nid;
    if (!nid) nid = (nextFolderIndex++ << 5) | (f.search ? 0x03 : 0x02);
    if ((nid & 0x1F) != 0x02 && (nid & 0x1F) != 0x03) {
      Fail("a folder NID must be of type 0x02 or 0x03");
      return 0;
    }
    if (!usedNids.insert(nid).second) {
      Fail("duplicate NID");
      return 0;
    }
    FolderState st;
    st.nid = nid;
    st.parent = parent;
    st.desc.name = f.name;
    st.desc.containerClass = f.containerClass;
    st.desc.search = (nid & 0x1F) == 0x03;
    st.desc.extra = f.extra;
    st.own = f.removal;
    st.removal = pit->second.removal == Removal::kNone || f.removal == Removal::kOrphan
                     ? f.removal
                     : pit->second.removal;
    st.nbtParent = parent;
    if (f.removal == Removal::kOrphan && pit->second.removal != Removal::kDeleted) {
      // An orphaned folder is one its parent left behind: its NBT parent is a folder that no
      // longer exists (a deleted parent's NID, or here one that no node has).
      do st.nbtParent = (nextFolderIndex++ << 5) | 0x02;
      while (usedNids.count(st.nbtParent));
      usedNids.insert(st.nbtParent);
      removedNids.push_back(st.nbtParent);
    }
    bool aux = opt.auxSenderHeap;
    st.contents = std::make_unique<TableAcc>(this, ContentsColumns(), aux);
    if (!st.desc.search) st.assoc = std::make_unique<TableAcc>(this, ContentsColumns(), false);
    folders.emplace(nid, std::move(st));
    folders[parent].children.push_back(nid);
    std::string path = parent == 0x122 ? f.name : folderPath[parent] + "/" + f.name;
    folderPath[nid] = path;
    folderOrder.push_back({path, nid});
    return nid;
  }

  // A message written, for copies of it: its node's blocks are bbt[first, end).
  struct Written {
    uint32_t nid;
    uint64_t data, sub;
    size_t first, end;
    int32_t size;
    bool deleted;
  };
  std::vector<Written> written;

  // Adds a message, or with copyOf a copy of the message of that NID: a node of its own with the
  // same blocks, each referenced once more (m then describes the original, for the table row).
  uint32_t AddMessageImpl(uint32_t folder, const Message& m, uint32_t copyOf = 0) {
    if (failed) return 0;
    auto fit = folders.find(folder);
    if (fit == folders.end()) {
      Fail("unknown folder");
      return 0;
    }
    uint32_t nid = m.nid;
    if (!nid) {
      do nid = (nextMessageIndex++ << 5) | 0x04;
      while (usedNids.count(nid));
    }
    if ((nid & 0x1F) != 0x04) {
      Fail("a message NID must be of type 0x04");
      return 0;
    }
    if (!usedNids.insert(nid).second) {
      Fail("duplicate NID");
      return 0;
    }
    const Written* src = nullptr;
    if (copyOf) {
      auto w = std::find_if(written.rbegin(), written.rend(),
                            [&](const Written& x) { return x.nid == copyOf; });
      if (w == written.rend() || w->deleted) {
        Fail("a copy needs a message written before it and not deleted");
        return 0;
      }
      src = &*w;
    }
    FolderState& f = fit->second;
    // A deleted folder's messages go with it; an orphaned folder's are out of reach with it.
    Removal removal = f.removal == Removal::kDeleted ? Removal::kDeleted : m.removal;
    if (removal == Removal::kNone && f.removal == Removal::kOrphan) removal = Removal::kOrphan;
    curMessageNid = nid;
    curFolderNid = folder;
    // Starts recording a message removed from this folder, the message as described.
    auto trackMessage = [&](std::shared_ptr<const Message> what, Removal how, bool compacted) {
      RemovedItem r;
      r.kind = "message";
      r.removal = how;
      r.nid = nid;
      r.parentNid = folder;
      r.folder = folderPath[folder];
      r.message = std::move(what);
      r.compacted = compacted;
      return &Track(std::move(r));
    };
    if (m.earlier && removal == Removal::kNone && !src) {
      trackMessage(m.earlier, Removal::kDeleted, opt.compact)->superseded = true;
      uint64_t before, beforeSub;
      int32_t beforeSize = 0;
      before = WriteMessage(*m.earlier, &beforeSub, &beforeSize, 0);
      StopTracking();
      if (!opt.compact) deletedNodes.push_back({nid, before, beforeSub, folder});
      FreeBlocks(removed.back(), m.earlier->overwrite);
    }
    if (removal != Removal::kNone)
      trackMessage(std::make_shared<Message>(m), removal,
                   removal == Removal::kDeleted && opt.compact);
    uint64_t data, sub;
    int32_t size = 0;
    const size_t first = bbt.size();
    if (src) {
      data = src->data;
      sub = src->sub;
      size = src->size;
      for (size_t i = src->first; i < src->end && !discard; ++i) {
        ++bbt[i].refs;
        if (track)
          track->push_back({bbt[i].bid, bbt[i].ib,
                            static_cast<uint32_t>(g.BlockDiskSize(bbt[i].cb)), "shared", true});
      }
    } else {
      data = WriteMessage(m, &sub, &size, 0);
      written.push_back({nid, data, sub, first, bbt.size(), size, removal == Removal::kDeleted});
    }
    StopTracking();
    if (removal == Removal::kDeleted) {
      removedNids.push_back(nid);
      if (!opt.compact) deletedNodes.push_back({nid, data, sub, folder});
      FreeBlocks(removed.back(), m.overwrite);
      return nid;
    }
    AddNode(nid, data, sub, folder);
    if (removal == Removal::kOrphan && m.removal == Removal::kOrphan)
      return nid;  // in the node B-tree, in no contents table
    bool assoc = m.associated || (m.flags & 0x40);
    TableAcc* t = assoc && f.assoc ? f.assoc.get() : f.contents.get();
    t->AddRow(nid, ContentsRow(m, size));
    if (!assoc) {
      ++f.count;
      if (!(m.flags & 1)) ++f.unread;
    }
    ++messageCount;
    messageOrder.push_back(nid);
    return nid;
  }

  static Bytes EntryId(const std::array<uint8_t, 16>& uid, uint32_t nid) {
    Bytes b(4, 0);
    b.insert(b.end(), uid.begin(), uid.end());
    App32(b, nid);
    return b;
  }

  // The subfolders a folder lists (not those deleted or orphaned).
  std::vector<uint32_t> ListedChildren(const FolderState& f) {
    std::vector<uint32_t> out;
    for (uint32_t c : f.children)
      if (folders[c].own == Removal::kNone) out.push_back(c);
    return out;
  }

  void WriteFolders() {
    for (auto& [nid, f] : folders) {
      const bool deleted = f.removal == Removal::kDeleted;
      if (f.removal != Removal::kNone) {
        RemovedItem r;
        r.kind = "folder";
        r.removal = f.removal;
        r.nid = nid;
        r.parentNid = f.parent;
        r.folder = folderPath[nid];
        r.name = f.desc.name;
        r.compacted = deleted && opt.compact;
        Track(std::move(r));
      }
      const std::vector<uint32_t> listed = ListedChildren(f);
      std::vector<SubEntry> subs;
      uint32_t counter = 1;
      std::vector<Prop> p;
      p.push_back(Prop::String(0x3001, nid == 0x122 ? std::string() : f.desc.name));
      p.push_back(Prop::Int32(0x3602, static_cast<int32_t>(f.count)));
      p.push_back(Prop::Int32(0x3603, static_cast<int32_t>(f.unread)));
      p.push_back(Prop::Bool(0x360A, !listed.empty()));
      if (!f.desc.containerClass.empty()) p.push_back(Prop::String(0x3613, f.desc.containerClass));
      for (auto& e : f.desc.extra) p.push_back(e);
      uint64_t data = WritePc(p, subs, counter);
      uint64_t sub = WriteSubnodes(subs);
      std::vector<NodeInfo> nodes = {{nid, data, sub, f.nbtParent}};
      uint32_t base = nid & ~0x1Fu;
      if (f.desc.search) {
        PartScope part(this, true, "contents");
        uint64_t s;
        uint64_t d = f.contents->Finish(&s);
        nodes.push_back({base | 0x10, d, s, 0});
      } else {
        WriteFolderTables(f, listed, base, &nodes);
      }
      StopTracking();
      if (deleted) {
        removedNids.push_back(nid);
        if (!opt.compact) deletedNodes.insert(deletedNodes.end(), nodes.begin(), nodes.end());
        FreeBlocks(removed.back(), 0);
        continue;
      }
      for (const NodeInfo& n : nodes) AddNode(n.nid, n.bidData, n.bidSub, n.nidParent);
    }
  }

  // A folder's hierarchy, contents and associated contents tables.
  void WriteFolderTables(FolderState& f, const std::vector<uint32_t>& listed, uint32_t base,
                         std::vector<NodeInfo>* nodes) {
    {
      PartScope part(this, true, "hierarchy");
      TableAcc h(this, HierarchyColumns(), false);
      for (uint32_t c : listed) {
        FolderState& cf = folders[c];
        std::vector<Prop> row = {Prop::String(0x3001, cf.desc.name),
                                 Prop::Int32(0x3602, static_cast<int32_t>(cf.count)),
                                 Prop::Int32(0x3603, static_cast<int32_t>(cf.unread)),
                                 Prop::Bool(0x360A, !ListedChildren(cf).empty())};
        if (!cf.desc.containerClass.empty())
          row.push_back(Prop::String(0x3613, cf.desc.containerClass));
        h.AddRow(c, row);
      }
      uint64_t s;
      uint64_t d = h.Finish(&s);
      nodes->push_back({base | 0x0D, d, s, 0});
    }
    uint64_t s;
    PartScope contents(this, true, "contents");
    uint64_t d = f.contents->Finish(&s);
    nodes->push_back({base | 0x0E, d, s, 0});
    PartScope assoc(this, true, "associated");
    d = f.assoc->Finish(&s);
    nodes->push_back({base | 0x0F, d, s, 0});
  }

  void WriteStoreNodes() {
    // Message store (NID 0x21).
    std::vector<SubEntry> subs;
    uint32_t counter = 1;
    std::vector<Prop> p;
    p.push_back(Prop::Binary(0x0FF9, Bytes(opt.recordKey.begin(), opt.recordKey.end())));
    p.push_back(Prop::String(0x3001, opt.displayName));
    p.push_back(Prop::Binary(0x35E0, EntryId(opt.recordKey, 0x8022)));
    int32_t mask = 0x1;
    for (auto& [nid, f] : folders) {
      if (f.parent == 0x8022 && f.desc.name == "Deleted Items" && f.removal == Removal::kNone) {
        p.push_back(Prop::Binary(0x35E3, EntryId(opt.recordKey, nid)));
        mask |= 0x8;
        break;
      }
    }
    p.push_back(Prop::Int32(0x35DF, mask));
    if (opt.password) {
      Bytes pw = Latin1Bytes(*opt.password);
      p.push_back(Prop::Int32(0x67FF, static_cast<int32_t>(Crc32(pw.data(), pw.size()))));
    }
    for (const Prop& e : opt.storeProps) p.push_back(e);
    uint64_t data = WritePc(p, subs, counter);
    AddNode(0x21, data, WriteSubnodes(subs), 0);

    // Name-to-id map (NID 0x61, [MS-PST] 2.4.7): GUID, entry and string streams and hash buckets.
    subs.clear();
    counter = 1;
    Bytes guids, entries, strings;
    std::vector<std::array<uint8_t, 16>> guidList;
    const uint32_t kBuckets = 251;
    std::vector<Bytes> buckets(kBuckets);
    for (size_t i = 0; i < nameOrder.size(); ++i) {
      const NameKey& k = nameOrder[i];
      uint32_t gi;
      if (k.guid == PsMapi())
        gi = 1;
      else if (k.guid == PsPublicStrings())
        gi = 2;
      else {
        auto it = std::find(guidList.begin(), guidList.end(), k.guid);
        if (it == guidList.end()) {
          guidList.push_back(k.guid);
          it = guidList.end() - 1;
          guids.insert(guids.end(), k.guid.begin(), k.guid.end());
        }
        gi = 3 + static_cast<uint32_t>(it - guidList.begin());
      }
      uint32_t id;
      uint32_t hash;
      if (k.byName) {
        id = static_cast<uint32_t>(strings.size());
        Bytes u = Utf16Bytes(k.name);
        App32(strings, static_cast<uint32_t>(u.size()));
        strings.insert(strings.end(), u.begin(), u.end());
        while (strings.size() % 4) strings.push_back(0);
        hash = Crc32(u.data(), u.size());
      } else {
        id = k.lid;
        hash = k.lid;
      }
      uint16_t wGuid = static_cast<uint16_t>((gi << 1) | (k.byName ? 1 : 0));
      Bytes e;
      App32(e, id);
      App16(e, wGuid);
      App16(e, static_cast<uint32_t>(i));
      entries.insert(entries.end(), e.begin(), e.end());
      uint32_t b = (hash ^ wGuid) % kBuckets;
      buckets[b].insert(buckets[b].end(), e.begin(), e.end());
    }
    p.clear();
    p.push_back(Prop::Int32(0x0001, kBuckets));
    p.push_back(Prop::Binary(0x0002, guids));
    p.push_back(Prop::Binary(0x0003, entries));
    p.push_back(Prop::Binary(0x0004, strings));
    for (uint32_t b = 0; b < kBuckets; ++b)
      p.push_back(Prop::Binary(static_cast<uint16_t>(0x1000 + b), buckets[b]));
    data = WritePc(p, subs, counter, true);
    AddNode(0x61, data, WriteSubnodes(subs), 0);

    // Table templates.
    WriteEmptyTable(0x60D, HierarchyColumns());
    WriteEmptyTable(0x60E, ContentsColumns());
    WriteEmptyTable(0x60F, ContentsColumns());
    WriteEmptyTable(0x610, ContentsColumns());
    WriteEmptyTable(0x671, AttachmentColumns());
    WriteEmptyTable(0x692, RecipientColumns());
  }

  // Builds one B-tree over sorted leaf entries; returns the root (bid, ib) and the level count.
  struct PageRef {
    uint64_t key, bid, ib;
  };
  bool WriteBTree(uint8_t ptype, const std::vector<Bytes>& leafEntries,
                  const std::vector<uint64_t>& keys, uint32_t leafEnt, PageRef* root,
                  uint32_t* levels) {
    auto cap = [&](uint32_t cbEnt) {
      uint32_t c = g.entryArea / cbEnt;
      if (opt.btreeFanout > 0) c = std::min<uint32_t>(c, std::max(2, opt.btreeFanout));
      return c;
    };
    auto writePage = [&](uint8_t level, uint32_t cbEnt, const std::vector<const uint8_t*>& ents,
                         PageRef* ref) {
      Bytes page(g.pageSize, 0);
      for (size_t i = 0; i < ents.size(); ++i) std::memcpy(page.data() + i * cbEnt, ents[i], cbEnt);
      uint32_t cEntMax = g.entryArea / cbEnt;
      uint8_t* m = page.data() + g.entryArea;
      if (g.k4) {
        Put16(m, static_cast<uint32_t>(ents.size()));
        Put16(m + 2, cEntMax);
        m[4] = static_cast<uint8_t>(cbEnt);
        m[5] = level;
      } else {
        m[0] = static_cast<uint8_t>(ents.size());
        m[1] = static_cast<uint8_t>(cEntMax);
        m[2] = static_cast<uint8_t>(cbEnt);
        m[3] = level;
      }
      uint64_t ib = Allocate(g.pageSize, g.pageSize);
      uint64_t bid = nextPageBid++;
      FinishPage(page, ptype, ib, bid, BlockSig(ib, bid));
      if (!Out(ib, page)) return false;
      std::string kind = ptype == 0x81 ? "nbt-page" : "bbt-page";
      if (stalePages) {
        kind = "stale-" + kind;
        gaps.push_back({ib, ib + g.pageSize});
        freedPages.push_back(ib);
      }
      pages.push_back({kind, ib, g.pageSize, bid, level, 0, 0, 0, 0});
      ref->bid = bid;
      ref->ib = ib;
      return true;
    };
    std::vector<PageRef> refs;
    uint32_t c = cap(leafEnt);
    size_t n = leafEntries.size();
    for (size_t i = 0; i < n || (n == 0 && i == 0); i += c) {
      std::vector<const uint8_t*> ents;
      for (size_t k = i; k < std::min(n, i + c); ++k) ents.push_back(leafEntries[k].data());
      PageRef r{n ? keys[i] : 0, 0, 0};
      if (!writePage(0, leafEnt, ents, &r)) return false;
      refs.push_back(r);
      if (n == 0) break;
    }
    uint8_t level = 0;
    while (refs.size() > 1) {
      ++level;
      uint32_t bc = cap(g.branchEnt);
      std::vector<PageRef> up;
      for (size_t i = 0; i < refs.size(); i += bc) {
        std::vector<Bytes> store;
        for (size_t k = i; k < std::min(refs.size(), i + bc); ++k) {
          Bytes e;
          if (g.wide) {
            App64(e, refs[k].key);
            App64(e, refs[k].bid);
            App64(e, refs[k].ib);
          } else {
            App32(e, uint32_t(refs[k].key));
            App32(e, uint32_t(refs[k].bid));
            App32(e, uint32_t(refs[k].ib));
          }
          store.push_back(e);
        }
        std::vector<const uint8_t*> ents;
        for (auto& e : store) ents.push_back(e.data());
        PageRef r{refs[i].key, 0, 0};
        if (!writePage(level, g.branchEnt, ents, &r)) return false;
        up.push_back(r);
      }
      refs.swap(up);
    }
    *root = refs[0];
    *levels = level + 1u;
    return true;
  }

  // Page trailer ([MS-PST] 2.2.2.7.1; FORMAT-4K.md 3).
  void FinishPage(Bytes& page, uint8_t ptype, uint64_t ib, uint64_t bid, uint16_t sig) {
    (void)ib;
    uint8_t* t = page.data() + g.PageBody();
    t[0] = ptype;
    t[1] = ptype;
    Put16(t + 2, sig);
    uint32_t crc = Crc32(page.data(), g.PageBody());
    if (g.wide) {
      Put32(t + 4, crc);
      Put64(t + 8, bid);
      if (g.k4) Put64(t + 16, 1);  // always 1 in the sample; meaning unknown
    } else {
      Put32(t + 4, static_cast<uint32_t>(bid));
      Put32(t + 8, crc);
    }
  }

  bool WriteNbt(const std::vector<NodeInfo>& nodes, PageRef* root, uint32_t* levels) {
    std::vector<Bytes> ents;
    std::vector<uint64_t> keys;
    for (auto& n : nodes) {
      Bytes e;
      if (g.wide) {
        App64(e, n.nid);
        App64(e, n.bidData);
        App64(e, n.bidSub);
        App32(e, n.nidParent);
        App32(e, 0);
      } else {
        App32(e, n.nid);
        App32(e, uint32_t(n.bidData));
        App32(e, uint32_t(n.bidSub));
        App32(e, n.nidParent);
      }
      ents.push_back(std::move(e));
      keys.push_back(n.nid);
    }
    return WriteBTree(0x81, ents, keys, g.nbtEnt, root, levels);
  }

  // BBT entries: cRef = references + 1.  withFreed: also the blocks freed since, with the count
  // they had (every block the builder writes has one reference).
  bool WriteBbt(bool withFreed, PageRef* root, uint32_t* levels) {
    std::vector<Bytes> ents;
    std::vector<uint64_t> keys;
    for (auto& b : bbt) {
      if (b.refs == 0 && !withFreed) continue;
      const uint32_t cRef = std::max(b.refs, 1u) + 1;
      Bytes e;
      if (g.k4) {
        App64(e, b.bid);
        App64(e, b.ib);
        App16(e, b.cb);
        App16(e, b.cbInflated);
        App16(e, cRef);
        App16(e, 0);
      } else if (g.wide) {
        App64(e, b.bid);
        App64(e, b.ib);
        App16(e, b.cb);
        App16(e, cRef);
        App32(e, 0);
      } else {
        App32(e, uint32_t(b.bid));
        App32(e, uint32_t(b.ib));
        App16(e, b.cb);
        App16(e, cRef);
      }
      ents.push_back(std::move(e));
      keys.push_back(b.bid);
    }
    return WriteBTree(0x80, ents, keys, g.bbtEnt, root, levels);
  }

  bool Finish(BuildInfo* info) {
    if (failed) return false;
    WriteStoreNodes();
    WriteFolders();
    if (failed) return false;
    std::sort(nbt.begin(), nbt.end(),
              [](const NodeInfo& a, const NodeInfo& b) { return a.nid < b.nid; });
    for (size_t i = 1; i < nbt.size(); ++i)
      if (nbt[i].nid == nbt[i - 1].nid) return Fail("duplicate NID in the NBT");
    // The B-trees as they stood before the deletes, in pages freed at once, as a copy-on-write
    // update of the trees leaves them (a compacted store is written afresh and has none).
    if (!deletedNodes.empty()) {
      // A superseded node's earlier entry takes the place of its live one.
      std::map<uint32_t, NodeInfo> byNid;
      for (const NodeInfo& n : nbt) byNid[n.nid] = n;
      for (const NodeInfo& n : deletedNodes) byNid[n.nid] = n;
      std::vector<NodeInfo> before;
      for (auto& [nid, n] : byNid) before.push_back(n);
      PageRef r{};
      uint32_t levels = 0;
      stalePages = true;
      bool ok = WriteNbt(before, &r, &levels) && WriteBbt(true, &r, &levels);
      stalePages = false;
      if (!ok) return false;
    }
    PageRef nbtRoot{}, bbtRoot{};
    uint32_t nbtLevels = 0, bbtLevels = 0;
    if (!WriteNbt(nbt, &nbtRoot, &nbtLevels)) return false;
    // Freed blocks (no reference left) are not in the BBT.
    if (!WriteBbt(false, &bbtRoot, &bbtLevels)) return false;
    if (!g.wide && cur > 0xFFFFFFFFull) return Fail("an ANSI store cannot pass 4 GiB");

    // File end and allocation maps.
    uint64_t eof;
    uint64_t lastAmap =
        g.amapFirst + (cur > g.amapFirst ? (cur - 1 - g.amapFirst) / g.amapReach : 0) * g.amapReach;
    if (opt.growToAMapReach)
      eof = lastAmap + g.amapReach;
    else
      eof = (cur + g.pageSize - 1) / g.pageSize * g.pageSize;
    if (!g.wide && eof > 0xFFFFFFFFull) eof = 0xFFFFFFFFull & ~uint64_t(g.pageSize - 1);
    if (!CheckOverwrites()) return false;
    gaps.insert(gaps.end(), pool.begin(), pool.end());  // freed space no write reused
    pool.clear();
    uint64_t freeTotal = 0;
    size_t gi = 0;
    std::sort(gaps.begin(), gaps.end());
    for (uint64_t a = g.amapFirst; a < eof; a += g.amapReach) {
      Bytes page(g.pageSize, 0);
      // The bitmap is 496 bytes in both 512-byte layouts (ANSI pads 4 bytes before its trailer).
      uint64_t units = g.amapReach / g.amapUnit;
      uint64_t allocEnd = std::min(cur, a + g.amapReach);
      uint64_t setUnits = allocEnd > a ? (allocEnd - a) / g.amapUnit : 0;
      for (uint64_t u = 0; u < setUnits; ++u) page[u / 8] |= uint8_t(0x80 >> (u % 8));
      while (gi < gaps.size() && gaps[gi].second <= a) ++gi;
      for (size_t k = gi; k < gaps.size() && gaps[k].first < a + g.amapReach; ++k) {
        uint64_t s = std::max(gaps[k].first, a), e = std::min(gaps[k].second, a + g.amapReach);
        for (uint64_t off = s; off < e; off += g.amapUnit) {
          uint64_t u = (off - a) / g.amapUnit;
          page[u / 8] &= uint8_t(~(0x80 >> (u % 8)));
        }
      }
      // Its own page and a PMap are allocated whatever the data reach.
      uint64_t own =
          (g.pageSize + (!g.k4 && ((a - g.amapFirst) / g.amapReach) % 8 == 0 ? g.pageSize : 0)) /
          g.amapUnit;
      for (uint64_t u = 0; u < own; ++u) page[u / 8] |= uint8_t(0x80 >> (u % 8));
      uint64_t used = 0;
      for (uint64_t u = 0; u < units; ++u) used += (page[u / 8] >> (7 - u % 8)) & 1;
      freeTotal += (units - used) * g.amapUnit;
      FinishPage(page, 0x84, a, a, 0);
      if (!Out(a, page)) return false;
      pages.push_back({"amap", a, g.pageSize, a, 0, 0, 0, 0, 0});
      if (!g.k4 && ((a - g.amapFirst) / g.amapReach) % 8 == 0) {
        // PMap ([MS-PST] 2.2.2.7.3): deprecated, all bits set but those of freed pages (one bit
        // a page from its AMap's offset on).
        Bytes pm(g.pageSize, 0xFF);
        for (uint64_t f : freedPages)
          if (f >= a && (f - a) / g.pageSize < 496u * 8) {
            uint64_t u = (f - a) / g.pageSize;
            pm[u / 8] &= uint8_t(~(0x80 >> (u % 8)));
          }
        FinishPage(pm, 0x83, a + g.pageSize, a + g.pageSize, 0);
        if (!Out(a + g.pageSize, pm)) return false;
        pages.push_back({"pmap", a + g.pageSize, g.pageSize, a + g.pageSize, 0, 0, 0, 0, 0});
      }
    }
    // DList (Unicode and 4 KiB): an empty density list just before the first AMap.
    if (g.wide) {
      uint64_t at = g.amapFirst - g.pageSize;
      Bytes dl(g.pageSize, 0);
      FinishPage(dl, 0x86, at, nextPageBid, BlockSig(at, nextPageBid));
      if (!Out(at, dl)) return false;
      pages.push_back({"dlist", at, g.pageSize, nextPageBid, 0, 0, 0, 0, 0});
    }
    if (!sink->SetSize(eof)) return Fail("cannot size the store");

    // Header ([MS-PST] 2.2.2.6).
    Bytes h(g.wide ? 564 : 512, 0);
    std::memcpy(h.data(), "!BDN", 4);
    h[8] = 'S';
    h[9] = opt.ostMagic ? 'O' : 'M';
    Put16(h.data() + 10, g.k4 ? 36 : g.wide ? 23 : 14);
    Put16(h.data() + 12, opt.wVerClient);
    h[14] = 1;
    h[15] = 1;
    uint32_t rgnid[32];
    for (uint32_t t = 0; t < 32; ++t) rgnid[t] = 0x400;
    rgnid[0x04] = 0x10000;
    rgnid[0x10] = 0x400;
    for (auto& n : nbt) rgnid[n.nid & 0x1F] = std::max(rgnid[n.nid & 0x1F], (n.nid >> 5) + 1);
    for (uint32_t n : removedNids) rgnid[n & 0x1F] = std::max(rgnid[n & 0x1F], (n >> 5) + 1);
    uint8_t* root;
    if (g.wide) {
      Put64(h.data() + 32, nextPageBid);  // the DList carries the same value
      Put32(h.data() + 40, 0x100);
      for (int t = 0; t < 32; ++t) Put32(h.data() + 44 + 4 * t, rgnid[t]);
      root = h.data() + 180;
      Put64(root + 4, eof);
      Put64(root + 12, lastAmap);
      Put64(root + 20, freeTotal);
      Put64(root + 28, 0);
      Put64(root + 36, nbtRoot.bid);
      Put64(root + 44, nbtRoot.ib);
      Put64(root + 52, bbtRoot.bid);
      Put64(root + 60, bbtRoot.ib);
      root[68] = 2;
      std::memset(h.data() + 256, g.k4 ? 0x00 : 0xFF, 256);
      h[512] = 0x80;
      h[513] = static_cast<uint8_t>(opt.encoding);
      Put64(h.data() + 516, nextBid);
      Put32(h.data() + 4, Crc32(h.data() + 8, 471));
      Put32(h.data() + 524, Crc32(h.data() + 8, 516));
    } else {
      Put32(h.data() + 24, static_cast<uint32_t>(nextBid));
      Put32(h.data() + 28, static_cast<uint32_t>(nextPageBid));
      Put32(h.data() + 32, 0x100);
      for (int t = 0; t < 32; ++t) Put32(h.data() + 36 + 4 * t, rgnid[t]);
      root = h.data() + 164;
      Put32(root + 4, static_cast<uint32_t>(eof));
      Put32(root + 8, static_cast<uint32_t>(lastAmap));
      Put32(root + 12, static_cast<uint32_t>(std::min<uint64_t>(freeTotal, 0xFFFFFFFFu)));
      Put32(root + 16, 0);
      Put32(root + 20, static_cast<uint32_t>(nbtRoot.bid));
      Put32(root + 24, static_cast<uint32_t>(nbtRoot.ib));
      Put32(root + 28, static_cast<uint32_t>(bbtRoot.bid));
      Put32(root + 32, static_cast<uint32_t>(bbtRoot.ib));
      root[36] = 2;
      std::memset(h.data() + 204, 0xFF, 256);
      h[460] = 0x80;
      h[461] = static_cast<uint8_t>(opt.encoding);
      Put32(h.data() + 4, Crc32(h.data() + 8, 471));
    }
    if (!Out(0, h)) return false;
    if (fileSink && !fileSink->Close()) return Fail("cannot close the store");

    if (info) {
      info->variant = opt.variant;
      info->encoding = opt.encoding;
      info->fileSize = eof;
      info->nbtRoot = nbtRoot.ib;
      info->bbtRoot = bbtRoot.ib;
      info->nbtLevels = nbtLevels;
      info->bbtLevels = bbtLevels;
      info->pages = pages;
      info->pages.insert(info->pages.begin(),
                         Landmark{"header", 0, static_cast<uint32_t>(h.size()), 0, 0, 0, 0, 0, 0});
      info->blocks.clear();
      info->blocks.reserve(bbt.size());
      for (auto& b : bbt)
        if (b.refs)
          info->blocks.push_back({"block", b.ib, static_cast<uint32_t>(g.BlockDiskSize(b.cb)),
                                  b.bid, 0, b.cb, b.cbInflated, b.btype, b.cLevel});
      info->nodes = nbt;
      info->messageCount = messageCount;
      info->folders = folderOrder;
      info->messages = messageOrder;
      info->removed.assign(removed.begin(), removed.end());
      info->folderCount = static_cast<uint32_t>(folders.size());
    }
    return true;
  }
};

// ----- public surface --------------------------------------------------------------------------------

StoreWriter::StoreWriter(const StoreOptions& options, const std::string& path,
                         std::vector<uint8_t>* out)
    : impl_(std::make_unique<Impl>()) {
  impl_->opt = options;
  impl_->g = Geometry::For(options.variant);
  if (!path.empty()) {
    auto fs = std::make_unique<FileSink>(path);
    if (!fs->ok()) impl_->Fail("cannot create " + path);
    impl_->fileSink = fs.get();
    impl_->sink = std::move(fs);
  } else if (out) {
    impl_->sink = std::make_unique<VecSink>(out);
  } else {
    impl_->Fail("no output");
  }
  if (!impl_->failed) impl_->Start();
}

StoreWriter::~StoreWriter() = default;
uint32_t StoreWriter::IpmSubtree() const { return 0x8022; }
uint32_t StoreWriter::Root() const { return 0x122; }
uint32_t StoreWriter::AddFolder(uint32_t parent, const Folder& folder) {
  return impl_->AddFolderImpl(parent, folder);
}
uint32_t StoreWriter::AddMessage(uint32_t folder, const Message& message) {
  return impl_->AddMessageImpl(folder, message);
}
uint32_t StoreWriter::AddCopy(uint32_t folder, uint32_t original, const Message& message) {
  return impl_->AddMessageImpl(folder, message, original);
}
bool StoreWriter::Finish(BuildInfo* info) { return impl_->Finish(info); }
const std::string& StoreWriter::Error() const { return impl_->error; }

// Messages added so far by subject, for copies (the first of a subject).
using WrittenBySubject = std::map<std::string, std::pair<uint32_t, const Message*>>;

static bool AddTree(StoreWriter& w, uint32_t parent, const Folder& f, WrittenBySubject* bySubject,
                    std::string* error) {
  uint32_t nid = w.AddFolder(parent, f);
  if (!nid) return false;
  for (const Folder& c : f.subfolders)
    if (!AddTree(w, nid, c, bySubject, error)) return false;
  if (f.search) return true;
  for (const Message& m : f.messages) {
    if (m.copyOf.empty()) {
      uint32_t mid = w.AddMessage(nid, m);
      if (!mid) return false;
      bySubject->insert({m.subject, {mid, &m}});
      continue;
    }
    auto it = bySubject->find(m.copyOf);
    if (it == bySubject->end()) {
      *error = "a copy of \"" + m.copyOf + "\", which no message before it has as subject";
      return false;
    }
    Message copy = *it->second.second;
    copy.removal = m.removal;
    copy.nid = m.nid;
    copy.copyOf = m.copyOf;
    if (!w.AddCopy(nid, it->second.first, copy)) return false;
  }
  return true;
}

static bool BuildWith(StoreWriter& w, const StoreDesc& desc, BuildInfo* info, std::string* error) {
  bool ok = true;
  WrittenBySubject bySubject;
  std::string why;
  for (const Folder& f : desc.folders) ok = ok && AddTree(w, w.IpmSubtree(), f, &bySubject, &why);
  for (const Folder& f : desc.rootFolders) ok = ok && AddTree(w, w.Root(), f, &bySubject, &why);
  ok = ok && w.Finish(info);
  if (!ok && error) *error = w.Error().empty() ? why : w.Error();
  return ok;
}

bool BuildStore(const StoreDesc& desc, std::vector<uint8_t>* out, BuildInfo* info,
                std::string* error) {
  StoreWriter w(desc.options, std::string(), out);
  return BuildWith(w, desc, info, error);
}

bool BuildStoreFile(const StoreDesc& desc, const std::string& path, BuildInfo* info,
                    std::string* error) {
  StoreWriter w(desc.options, path);
  return BuildWith(w, desc, info, error);
}

}  // namespace pstbuild
