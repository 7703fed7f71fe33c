// Hand-made store images for the node-database tests: a header, B-tree
// pages and blocks written byte by byte at chosen offsets, in any of the
// three variants.  Only the fields the node database reads are written.
#pragma once

#include <cstdint>
#include <vector>

#include "pstfilter.h"

struct NbtRow {
  uint64_t nid;  // the whole 8-byte slot in the 64-bit variants
  uint64_t bidData;
  uint64_t bidSub;
  uint32_t nidParent;
};
struct BbtRow {
  uint64_t bid;
  uint64_t ib;
  uint16_t cb;
  uint16_t cbInflated;  // 4 KiB variant only
};
struct BranchRow {
  uint64_t btkey;
  uint64_t childIb;
};

class Image {
 public:
  explicit Image(uint16_t format, size_t size = 0x10000) : format_(format), bytes_(size, 0) {}

  uint16_t format() const { return format_; }
  bool wide() const { return format_ == PST_FORMAT_UNICODE || format_ == PST_FORMAT_UNICODE4K; }
  bool large() const { return format_ == PST_FORMAT_UNICODE4K; }
  uint32_t id() const { return wide() ? 8 : 4; }
  uint32_t area() const { return large() ? 4056 : wide() ? 488 : 496; }
  uint32_t pageSize() const { return large() ? 4096 : 512; }
  std::vector<uint8_t>& bytes() { return bytes_; }

  void Put(uint64_t at, uint64_t value, uint32_t width) {
    if (at + width > bytes_.size()) bytes_.resize(at + width, 0);
    for (uint32_t i = 0; i < width; ++i) bytes_[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  void PutId(uint64_t at, uint64_t value) { Put(at, value, id()); }
  void PutBytes(uint64_t at, const std::vector<uint8_t>& b) {
    if (at + b.size() > bytes_.size()) bytes_.resize(at + b.size(), 0);
    for (size_t i = 0; i < b.size(); ++i) bytes_[at + i] = b[i];
  }

  // Root offsets and the encoding byte at the variant's header offsets.
  void Header(uint64_t nbtRoot, uint64_t bbtRoot, uint8_t crypt = 0) {
    PutId(wide() ? 224 : 188, nbtRoot);
    PutId(wide() ? 240 : 196, bbtRoot);
    Put(wide() ? 513 : 461, crypt, 1);
  }
  void Meta(uint64_t ib, uint32_t cEnt, uint32_t cEntMax, uint32_t cbEnt, uint32_t cLevel) {
    const uint64_t m = ib + area();
    if (large()) {
      Put(m, cEnt, 2);
      Put(m + 2, cEntMax, 2);
      Put(m + 4, cbEnt, 1);
      Put(m + 5, cLevel, 1);
    } else {
      Put(m, cEnt, 1);
      Put(m + 1, cEntMax, 1);
      Put(m + 2, cbEnt, 1);
      Put(m + 3, cLevel, 1);
    }
    if (bytes_.size() < ib + pageSize()) bytes_.resize(ib + pageSize(), 0);
  }
  void Branch(uint64_t ib, uint32_t level, const std::vector<BranchRow>& rows) {
    const uint32_t cb = 3 * id();
    for (size_t i = 0; i < rows.size(); ++i) {
      PutId(ib + i * cb, rows[i].btkey);
      PutId(ib + i * cb + id(), 0x1000 + i);  // page BID, not read
      PutId(ib + i * cb + 2 * id(), rows[i].childIb);
    }
    Meta(ib, static_cast<uint32_t>(rows.size()), area() / cb, cb, level);
  }
  void NbtLeaf(uint64_t ib, const std::vector<NbtRow>& rows) {
    const uint32_t cb = wide() ? 32 : 16;
    for (size_t i = 0; i < rows.size(); ++i) {
      const uint64_t e = ib + i * cb;
      PutId(e, rows[i].nid);
      PutId(e + id(), rows[i].bidData);
      PutId(e + 2 * id(), rows[i].bidSub);
      Put(e + 3 * id(), rows[i].nidParent, 4);
    }
    Meta(ib, static_cast<uint32_t>(rows.size()), area() / cb, cb, 0);
  }
  void BbtLeaf(uint64_t ib, const std::vector<BbtRow>& rows) {
    const uint32_t cb = wide() ? 24 : 12;
    for (size_t i = 0; i < rows.size(); ++i) {
      const uint64_t e = ib + i * cb;
      PutId(e, rows[i].bid);
      PutId(e + id(), rows[i].ib);
      Put(e + 2 * id(), rows[i].cb, 2);
      Put(e + 2 * id() + 2, large() ? rows[i].cbInflated : 2, 2);  // cbInflated / cRef
    }
    Meta(ib, static_cast<uint32_t>(rows.size()), area() / cb, cb, 0);
  }
  // XBLOCK / XXBLOCK (btype 1) or SLBLOCK / SIBLOCK (btype 2) headers.
  void DataTree(uint64_t ib, uint8_t level, const std::vector<uint64_t>& bids) {
    Put(ib, 0x01, 1);
    Put(ib + 1, level, 1);
    Put(ib + 2, bids.size(), 2);
    Put(ib + 4, 0, 4);
    for (size_t i = 0; i < bids.size(); ++i) PutId(ib + 8 + i * id(), bids[i]);
  }
  // Returns the block's size.
  uint32_t SubnodeLeaf(uint64_t ib, const std::vector<NbtRow>& rows) {
    const uint64_t e0 = SubnodeHead(ib, 0, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      PutId(e0 + i * 3 * id(), rows[i].nid);
      PutId(e0 + i * 3 * id() + id(), rows[i].bidData);
      PutId(e0 + i * 3 * id() + 2 * id(), rows[i].bidSub);
    }
    return static_cast<uint32_t>(e0 - ib + rows.size() * 3 * id());
  }
  uint32_t SubnodeBranch(uint64_t ib, const std::vector<std::pair<uint64_t, uint64_t>>& rows) {
    const uint64_t e0 = SubnodeHead(ib, 1, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      PutId(e0 + i * 2 * id(), rows[i].first);
      PutId(e0 + i * 2 * id() + id(), rows[i].second);
    }
    return static_cast<uint32_t>(e0 - ib + rows.size() * 2 * id());
  }

 private:
  uint64_t SubnodeHead(uint64_t ib, uint8_t level, size_t count) {
    Put(ib, 0x02, 1);
    Put(ib + 1, level, 1);
    Put(ib + 2, count, 2);
    if (wide()) Put(ib + 4, 0xDEADBEEF, 4);  // padding, skipped
    return ib + (wide() ? 8 : 4);
  }

  uint16_t format_;
  std::vector<uint8_t> bytes_;
};
