// Helpers of the node-database tests: an instance over a host stream, and a
// walk of every NBT leaf entry through NextLeafPage.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/instance.h"
#include "streams/host_streams.h"
#include "ndb/ndb.h"
#include "platform/heap.h"

// One open store: the stream, the instance and the roots from its header.
struct NdbStore {
  HostStream* stream = nullptr;
  FilterInstance* inst = nullptr;
  HeaderRoots roots{0, 0};
  int opened = 0;

  NdbStore() = default;
  NdbStore(const NdbStore&) = delete;
  NdbStore& operator=(const NdbStore&) = delete;
  ~NdbStore() { Close(); }

  void Attach(HostStream* s, uint16_t format) {
    Close();
    stream = s;
    inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
    InstanceBindLayers(inst);
    roots = NdbReadHeader(stream, format, &inst->ndb);
    opened = NdbOpenTrees(stream, roots.nbtRootIb, roots.bbtRootIb, &inst->ndb);
  }
  bool OpenFile(const std::string& path, uint16_t format) {
    HostStream* s = OpenFileStream(path.c_str(), nullptr);
    if (s == nullptr) return false;
    Attach(s, format);
    return true;
  }
  void OpenBuffer(const std::vector<uint8_t>& bytes, uint16_t format) {
    Attach(OpenBufferStream(bytes.data(), bytes.size()), format);
  }
  void Close() {
    if (inst != nullptr) PlatformFree(inst);
    if (stream != nullptr) CloseHostStream(stream);
    inst = nullptr;
    stream = nullptr;
  }
};

// Every entry of every NBT leaf, left to right, as the store walk meets them.
inline std::vector<NodeEntry> WalkNbt(NdbStore& s, uint32_t maxLeaves = 100000) {
  std::vector<NodeEntry> nodes;
  for (uint32_t leaf = 0; leaf < maxLeaves; ++leaf) {
    const BTreePage& page = s.inst->ndb.leafPage;
    for (uint32_t i = 0; i < page.cEnt && i < page.cEntMax; ++i)
      nodes.push_back(ReadNodeEntry(&page, i, &s.inst->ndb));
    if (!NextLeafPage(s.stream, &s.inst->ndb)) break;
  }
  return nodes;
}

// Every BBT leaf entry, by a depth-first walk over the pages (test-only).
inline void WalkBbtPage(NdbStore& s, const BTreePage& page, int depth,
                        std::vector<BlockEntry>* out) {
  const bool wide = s.inst->ndb.variant.wideIds != 0;
  const uint32_t n = page.cEnt < page.cEntMax ? page.cEnt : page.cEntMax;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = page.entries + i * page.cbEnt;
    auto id = [&](uint32_t off) {
      uint64_t v = 0;
      std::memcpy(&v, e + off, wide ? 8 : 4);
      return v;
    };
    if (page.cLevel == 0) {
      BlockEntry b{};
      b.bid = id(0);
      b.ib = id(wide ? 8 : 4);
      std::memcpy(&b.cb, e + (wide ? 16 : 8), 2);
      b.cbInflated = b.cb;
      if (s.inst->ndb.variant.compressedBlocks) std::memcpy(&b.cbInflated, e + 18, 2);
      out->push_back(b);
    } else if (depth < 8) {
      auto* child = static_cast<BTreePage*>(PlatformAlloc(nullptr, sizeof(BTreePage)));
      if (ReadBTreePage(s.stream, id(wide ? 16 : 8), child, &s.inst->ndb))
        WalkBbtPage(s, *child, depth + 1, out);
      PlatformFree(child);
    }
  }
}

inline std::vector<BlockEntry> WalkBbt(NdbStore& s) {
  std::vector<BlockEntry> out;
  WalkBbtPage(s, s.inst->ndb.bbtRootPage, 0, &out);
  return out;
}
