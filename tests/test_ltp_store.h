// Small in-memory stores for the table and property tests: blocks by BID,
// nodes by NID, one- or two-level B-trees, and builders for heap blocks,
// property-context and table-context blocks.  Blocks are stored unencoded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frame/instance.h"
#include "streams/host_streams.h"
#include "ltp/ltp.h"
#include "ndb/ndb.h"
#include "platform/heap.h"

namespace ltptest {

using Bytes = std::vector<uint8_t>;

inline void Put(Bytes& b, size_t at, uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put16(Bytes& b, size_t at, uint16_t v) { Put(b, at, v, 2); }
inline void Put32(Bytes& b, size_t at, uint32_t v) { Put(b, at, v, 4); }
inline void Put64(Bytes& b, size_t at, uint64_t v) { Put(b, at, v, 8); }

inline uint32_t Hid(uint32_t block, uint32_t index) { return (block << 16) | (index << 5); }

inline Bytes Utf16(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}
inline Bytes Narrow(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::u16string Units(const uint16_t* p) {
  std::u16string s;
  while (*p) s.push_back(static_cast<char16_t>(*p++));
  return s;
}

// One heap block: allocations laid out after the header, page map after them.
struct HeapBuilder {
  std::vector<Bytes> allocs;
  uint32_t Add(const Bytes& b) {
    allocs.push_back(b);
    return static_cast<uint32_t>(allocs.size());
  }
  // First block (HNHDR) when clientSig is given, else HNPAGEHDR.
  Bytes Build(bool first, uint8_t clientSig = 0, uint32_t userRoot = 0) const {
    Bytes b(first ? 12 : 2, 0);
    std::vector<uint16_t> offsets{static_cast<uint16_t>(b.size())};
    for (const Bytes& a : allocs) {
      b.insert(b.end(), a.begin(), a.end());
      offsets.push_back(static_cast<uint16_t>(b.size()));
    }
    if (b.size() & 1) b.push_back(0);
    Put16(b, 0, static_cast<uint16_t>(b.size()));
    if (first) {
      b[2] = 0xEC;
      b[3] = clientSig;
      Put32(b, 4, userRoot);
    }
    size_t pm = b.size();
    Put16(b, pm, static_cast<uint16_t>(allocs.size()));
    Put16(b, pm + 2, 0);
    for (size_t i = 0; i < offsets.size(); ++i) Put16(b, pm + 4 + 2 * i, offsets[i]);
    return b;
  }
};

// A property context in one heap block: allocation 1 the BTH header,
// 2 the records, values from 3 on.
struct PcBuilder {
  struct Rec {
    uint32_t tag;
    uint32_t value;
    bool heap;
    Bytes bytes;
  };
  std::vector<Rec> recs;
  uint8_t idxLevels = 0;
  PcBuilder& Value(uint32_t tag, uint32_t value) {
    recs.push_back({tag, value, false, {}});
    return *this;
  }
  PcBuilder& Heap(uint32_t tag, const Bytes& bytes) {
    recs.push_back({tag, 0, true, bytes});
    return *this;
  }
  Bytes Build() const {
    HeapBuilder h;
    Bytes bth = {0xB5, 2, 6, idxLevels, 0, 0, 0, 0};
    Put32(bth, 4, Hid(0, 2));
    h.Add(bth);
    h.Add({});
    Bytes records;
    for (const Rec& r : recs) {
      uint32_t v = r.value;
      if (r.heap) v = Hid(0, h.Add(r.bytes));
      size_t at = records.size();
      Put16(records, at, static_cast<uint16_t>(r.tag >> 16));
      Put16(records, at + 2, static_cast<uint16_t>(r.tag));
      Put32(records, at + 4, v);
    }
    h.allocs[1] = records;
    return h.Build(true, 0xBC, Hid(0, 1));
  }
};

struct Column {
  uint32_t tag;
  uint16_t ib;
  uint8_t cb;
  uint8_t bit;
};

// TCINFO bytes with its column descriptors.
inline Bytes TcInfo(const std::vector<Column>& cols, uint16_t cbRow, uint32_t hnidRows) {
  Bytes b(22, 0);
  b[0] = 0x7C;
  b[1] = static_cast<uint8_t>(cols.size());
  Put16(b, 2, cbRow);
  Put16(b, 4, cbRow);
  Put16(b, 6, cbRow);
  Put16(b, 8, cbRow);
  Put32(b, 14, hnidRows);
  for (size_t i = 0; i < cols.size(); ++i) {
    size_t at = 22 + 8 * i;
    Put32(b, at, cols[i].tag);
    Put16(b, at + 4, cols[i].ib);
    b.resize(at + 8);
    b[at + 6] = cols[i].cb;
    b[at + 7] = cols[i].bit;
  }
  return b;
}

// The store: blocks and nodes, laid out into an image and opened.
class MemStore {
 public:
  explicit MemStore(uint16_t format) : format_(format) {}
  ~MemStore() { Close(); }
  MemStore(const MemStore&) = delete;
  MemStore& operator=(const MemStore&) = delete;

  bool Wide() const { return format_ != PST_FORMAT_ANSI; }
  bool Big() const { return format_ == PST_FORMAT_UNICODE4K; }
  int W() const { return Wide() ? 8 : 4; }

  // A data block (bit 1 of the BID clear).
  uint64_t Data(const Bytes& b) {
    uint64_t bid = next_ += 4;
    blocks_[bid] = b;
    return bid;
  }
  // A BID that no block answers to.
  uint64_t Missing() { return next_ += 4; }
  uint64_t XBlock(const std::vector<uint64_t>& bids, uint8_t level = 1) {
    Bytes b = {0x01, level, 0, 0, 0, 0, 0, 0};
    Put16(b, 2, static_cast<uint16_t>(bids.size()));
    for (uint64_t id : bids) Put(b, b.size(), id, W());
    uint64_t bid = (next_ += 4) | 2;
    blocks_[bid] = b;
    return bid;
  }
  struct Sub {
    uint32_t nid;
    uint64_t bidData;
    uint64_t bidSub;
  };
  uint64_t Subnodes(const std::vector<Sub>& subs) {
    Bytes b = {0x02, 0, 0, 0};
    Put16(b, 2, static_cast<uint16_t>(subs.size()));
    if (Wide()) b.resize(8);
    for (const Sub& s : subs) {
      Put(b, b.size(), s.nid, W());
      Put(b, b.size(), s.bidData, W());
      Put(b, b.size(), s.bidSub, W());
    }
    uint64_t bid = (next_ += 4) | 2;
    blocks_[bid] = b;
    return bid;
  }
  void Node(uint32_t nid, uint64_t bidData, uint64_t bidSub = 0) {
    nodes_[nid] = {bidData, bidSub};
  }

  // Lays the image out and opens it; the trees must open.
  void Open() {
    Close();
    image_.assign(0x1000, 0);
    const uint32_t page = Big() ? 4096 : 512;
    const uint32_t area = Big() ? 4056 : (Wide() ? 488 : 496);
    uint64_t at = 0x1000;
    // Blocks first, 64-byte aligned.
    std::vector<std::pair<uint64_t, Bytes>> bbt;  // key, entry bytes
    std::map<uint64_t, uint64_t> ibOf;
    uint64_t blockArea = at + 0x100000;
    uint64_t bat = blockArea;
    for (auto& [bid, bytes] : blocks_) {
      if (image_.size() < bat + bytes.size()) image_.resize(bat + bytes.size());
      if (!bytes.empty()) std::memcpy(image_.data() + bat, bytes.data(), bytes.size());
      Bytes e;
      Put(e, 0, bid, W());
      Put(e, W(), bat, W());
      Put16(e, 2 * W(), static_cast<uint16_t>(bytes.size()));
      Put16(e, 2 * W() + 2, Big() ? static_cast<uint16_t>(bytes.size()) : 1);
      e.resize(Wide() ? 24 : 12);
      bbt.push_back({bid, e});
      bat = (bat + bytes.size() + 63) & ~uint64_t{63};
    }
    std::vector<std::pair<uint64_t, Bytes>> nbt;
    for (auto& [nid, n] : nodes_) {
      Bytes e;
      Put(e, 0, nid, W());
      Put(e, W(), n.first, W());
      Put(e, 2 * W(), n.second, W());
      Put32(e, 3 * W(), 0x122);
      e.resize(Wide() ? 32 : 16);
      nbt.push_back({nid, e});
    }
    uint64_t nbtRoot = Tree(nbt, Wide() ? 32 : 16, page, area, &at);
    uint64_t bbtRoot = Tree(bbt, Wide() ? 24 : 12, page, area, &at);
    Put(image_, Wide() ? 224 : 188, nbtRoot, W());
    Put(image_, Wide() ? 240 : 196, bbtRoot, W());
    stream_ = OpenBufferStream(image_.data(), image_.size());
    inst_ = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
    InstanceBindLayers(inst_);
    HeaderRoots roots = NdbReadHeader(stream_, format_, &inst_->ndb);
    ASSERT_TRUE(NdbOpenTrees(stream_, roots.nbtRootIb, roots.bbtRootIb, &inst_->ndb));
  }
  void Close() {
    if (inst_ != nullptr) {
      PlatformFree(inst_->ltp.namedPropMap);
      PlatformFree(inst_);
    }
    if (stream_ != nullptr) CloseHostStream(stream_);
    inst_ = nullptr;
    stream_ = nullptr;
  }
  HostStream* S() { return stream_; }
  FilterInstance* I() { return inst_; }

 private:
  // Leaf pages of sorted entries and, when more than one, a root above them.
  uint64_t Tree(const std::vector<std::pair<uint64_t, Bytes>>& entries, uint32_t cbEnt,
                uint32_t page, uint32_t area, uint64_t* at) {
    const uint32_t perLeaf = area / cbEnt;
    std::vector<std::pair<uint64_t, uint64_t>> leaves;  // first key, page ib
    for (size_t i = 0; i < entries.size() || leaves.empty(); i += perLeaf) {
      uint64_t ib = *at;
      *at += page;
      size_t n = std::min<size_t>(perLeaf, entries.size() - std::min(i, entries.size()));
      for (size_t k = 0; k < n; ++k) Poke(ib + k * cbEnt, entries[i + k].second);
      Meta(ib, area, static_cast<uint32_t>(n == 0 ? 1 : n), perLeaf, cbEnt, 0);
      leaves.push_back({n ? entries[i].first : 0, ib});
      if (entries.empty()) break;
    }
    if (leaves.size() == 1) return leaves[0].second;
    const uint32_t cbIdx = 3 * W();
    EXPECT_LE(leaves.size(), area / cbIdx);
    uint64_t root = *at;
    *at += page;
    for (size_t k = 0; k < leaves.size(); ++k) {
      Bytes e;
      Put(e, 0, leaves[k].first, W());
      Put(e, W(), 0x1000 + k, W());
      Put(e, 2 * W(), leaves[k].second, W());
      Poke(root + k * cbIdx, e);
    }
    Meta(root, area, static_cast<uint32_t>(leaves.size()), area / cbIdx, cbIdx, 1);
    return root;
  }
  void Poke(uint64_t at, const Bytes& b) {
    if (image_.size() < at + b.size()) image_.resize(at + b.size());
    if (!b.empty()) std::memcpy(image_.data() + at, b.data(), b.size());
  }
  void Meta(uint64_t pageIb, uint32_t area, uint32_t cEnt, uint32_t cEntMax, uint32_t cbEnt,
            uint32_t level) {
    uint64_t m = pageIb + area;
    if (Big()) {
      Put16(image_, m, static_cast<uint16_t>(cEnt));
      Put16(image_, m + 2, static_cast<uint16_t>(cEntMax));
      Put(image_, m + 4, cbEnt, 1);
      Put(image_, m + 5, level, 1);
    } else {
      Put(image_, m, cEnt, 1);
      Put(image_, m + 1, cEntMax, 1);
      Put(image_, m + 2, cbEnt, 1);
      Put(image_, m + 3, level, 1);
    }
    if (image_.size() < pageIb + (Big() ? 4096 : 512)) image_.resize(pageIb + (Big() ? 4096 : 512));
  }

  uint16_t format_;
  uint64_t next_ = 0x100;
  std::map<uint64_t, Bytes> blocks_;
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> nodes_;
  Bytes image_;
  HostStream* stream_ = nullptr;
  FilterInstance* inst_ = nullptr;
};

}  // namespace ltptest
