// Damage of built stores at named structures.  Each change keeps the rest of the store intact:
// a page or block that is edited gets its CRC recomputed (unless the CRC is the damage), so a
// reader meets exactly the fault that the test names.
#include <zlib.h>

#include <algorithm>

#include "writer_internal.h"

namespace pstbuild {
namespace {

struct Editor {
  Bytes& f;
  const BuildInfo& info;
  Geometry g;
  std::string error;

  Editor(Bytes& file, const BuildInfo& i) : f(file), info(i), g(Geometry::For(i.variant)) {}

  bool Fail(const std::string& why) {
    error = why;
    return false;
  }
  bool InFile(uint64_t off, uint64_t n) const { return off <= f.size() && n <= f.size() - off; }

  const Landmark* Page(uint64_t off) const {
    for (const Landmark& p : info.pages)
      if (p.offset == off && (p.kind == "nbt-page" || p.kind == "bbt-page")) return &p;
    return nullptr;
  }
  void PageCrc(uint64_t off) {
    uint8_t* p = f.data() + off;
    uint32_t crc = Crc32(p, g.PageBody());
    Put32(p + g.PageBody() + (g.wide ? 4 : 8), crc);
  }
  uint8_t* BlockTrailer(const Landmark& b) { return f.data() + b.offset + b.size - g.blockTrailer; }
  void BlockCrc(const Landmark& b, uint32_t cb) {
    Put32(BlockTrailer(b) + (g.wide ? 4 : 8), Crc32(f.data() + b.offset, cb));
  }

  // Rewrites a block's logical bytes through fn, re-encoding and re-compressing as it was stored.
  template <typename Fn>
  bool EditBlock(uint64_t bid, Fn fn) {
    const Landmark* b = info.FindBlock(bid);
    if (!b) return Fail("no such block");
    if (!InFile(b->offset, b->size)) return Fail("block outside the file");
    bool external = !(b->id & 2);
    Bytes plain(f.begin() + static_cast<long>(b->offset),
                f.begin() + static_cast<long>(b->offset + b->dataSize));
    bool compressed = b->dataSize != b->cbInflated;
    if (compressed) {
      Bytes z(b->cbInflated);
      uLongf n = b->cbInflated;
      if (uncompress(z.data(), &n, plain.data(), plain.size()) != Z_OK)
        return Fail("cannot inflate the block");
      plain.swap(z);
    }
    if (external && info.encoding == Encoding::kPermute) DecodePermute(plain.data(), plain.size());
    if (external && info.encoding == Encoding::kCyclic)
      CryptCyclic(plain.data(), plain.size(), static_cast<uint32_t>(b->id));
    if (!fn(plain)) return false;
    if (external && info.encoding == Encoding::kPermute) EncodePermute(plain.data(), plain.size());
    if (external && info.encoding == Encoding::kCyclic)
      CryptCyclic(plain.data(), plain.size(), static_cast<uint32_t>(b->id));
    if (compressed) {
      uLongf zn = compressBound(static_cast<uLong>(plain.size()));
      Bytes z(zn);
      if (compress2(z.data(), &zn, plain.data(), static_cast<uLong>(plain.size()), 6) != Z_OK ||
          g.BlockDiskSize(static_cast<uint32_t>(zn)) != b->size)
        return Fail("the edited block no longer fits its place");
      z.resize(zn);
      plain.swap(z);
    }
    std::fill(f.begin() + static_cast<long>(b->offset),
              f.begin() + static_cast<long>(b->offset + b->size - g.blockTrailer), 0);
    std::copy(plain.begin(), plain.end(), f.begin() + static_cast<long>(b->offset));
    uint32_t cb = static_cast<uint32_t>(plain.size());
    if (cb != b->dataSize) {
      Put16(BlockTrailer(*b), cb);
      if (!SetBbtCb(b->id, cb)) return Fail("block not found in the BBT");
    }
    BlockCrc(*b, cb);
    return true;
  }

  // Changes the stored size in a block's BBT leaf entry.
  bool SetBbtCb(uint64_t bid, uint32_t cb) {
    for (const Landmark& p : info.pages) {
      if (p.kind != "bbt-page" || p.level != 0 || !InFile(p.offset, g.pageSize)) continue;
      uint8_t* page = f.data() + p.offset;
      uint32_t cEnt = g.k4 ? Get16(page + g.entryArea) : page[g.entryArea];
      for (uint32_t i = 0; i < cEnt; ++i) {
        uint8_t* ent = page + i * g.bbtEnt;
        if ((Id(ent) & ~uint64_t(1)) != (bid & ~uint64_t(1))) continue;
        Put16(ent + 2 * g.idSize, cb);
        PageCrc(p.offset);
        return true;
      }
    }
    return false;
  }

  // The leaf entry of `key` in the NBT or BBT ("nbt-page" / "bbt-page"),
  // through fn(entry); false when there is none.  The page's CRC is redone.
  template <typename Fn>
  bool EditLeafEntry(const char* kind, uint64_t key, uint64_t keyMask, uint32_t entrySize, Fn fn) {
    for (const Landmark& p : info.pages) {
      if (p.kind != kind || p.level != 0 || !InFile(p.offset, g.pageSize)) continue;
      uint8_t* page = f.data() + p.offset;
      uint32_t cEnt = g.k4 ? Get16(page + g.entryArea) : page[g.entryArea];
      for (uint32_t i = 0; i < cEnt; ++i) {
        uint8_t* ent = page + i * entrySize;
        if ((Id(ent) & keyMask) != (key & keyMask)) continue;
        fn(ent);
        PageCrc(p.offset);
        return true;
      }
    }
    return false;
  }

  uint64_t Id(const uint8_t* p) const { return g.wide ? Get64(p) : Get32(p); }
  void SetId(uint8_t* p, uint64_t v) const {
    if (g.wide)
      Put64(p, v);
    else
      Put32(p, static_cast<uint32_t>(v));
  }

  void HeaderCrc() {
    Put32(f.data() + 4, Crc32(f.data() + 8, 471));
    if (g.wide) Put32(f.data() + 524, Crc32(f.data() + 8, 516));
  }
};

}  // namespace

bool ApplyDamage(std::vector<uint8_t>* store, const BuildInfo& info, Damage what, uint64_t target,
                 uint64_t value, std::string* error) {
  Editor e(*store, info);
  const Geometry& g = e.g;
  bool ok = false;
  switch (what) {
    case Damage::kBranchKeyTooHigh:
    case Damage::kLeafEntriesSwapped: {
      const Landmark* p = e.Page(target);
      if (!p || !e.InFile(target, g.pageSize)) {
        e.Fail("no B-tree page at that offset");
        break;
      }
      uint8_t* page = store->data() + target;
      uint8_t* meta = page + g.entryArea;
      uint32_t level = g.k4 ? meta[5] : meta[3];
      uint32_t cEnt = g.k4 ? Get16(meta) : meta[0];
      uint32_t cbEnt = g.k4 ? meta[4] : meta[2];
      if (what == Damage::kBranchKeyTooHigh) {
        if (level == 0 || value >= cEnt) {
          e.Fail("not a branch page, or no such entry");
          break;
        }
        uint64_t key = value + 1 < cEnt ? e.Id(page + (value + 1) * cbEnt) + 1
                                        : (g.wide ? 0xFFFFFFFFull : 0xFFFFFFF0ull);
        e.SetId(page + value * cbEnt, key);
      } else {
        if (level != 0 || value + 1 >= cEnt) {
          e.Fail("not a leaf page, or no such entries");
          break;
        }
        std::swap_ranges(page + value * cbEnt, page + (value + 1) * cbEnt,
                         page + (value + 1) * cbEnt);
      }
      e.PageCrc(target);
      ok = true;
      break;
    }
    case Damage::kPageCEnt:
    case Damage::kPageChildPointsUp:
    case Damage::kPageCrc: {
      const Landmark* p = e.Page(target);
      if (!p || !e.InFile(target, g.pageSize)) {
        e.Fail("no B-tree page at that offset");
        break;
      }
      uint8_t* page = store->data() + target;
      uint8_t* meta = page + g.entryArea;
      if (what == Damage::kPageCrc) {
        page[g.PageBody() + (g.wide ? 4 : 8)] ^= 0x01;
        ok = true;
        break;
      }
      if (what == Damage::kPageCEnt) {
        if (g.k4)
          Put16(meta, static_cast<uint32_t>(value));
        else
          meta[0] = static_cast<uint8_t>(value);
      } else {
        uint32_t level = g.k4 ? meta[5] : meta[3];
        uint32_t cEnt = g.k4 ? Get16(meta) : meta[0];
        if (level == 0 || value >= cEnt) {
          e.Fail("not a branch page, or no such child");
          break;
        }
        uint8_t* ent = page + value * g.branchEnt;
        e.SetId(ent + g.idSize, p->id);
        e.SetId(ent + 2 * g.idSize, target);
      }
      e.PageCrc(target);
      ok = true;
      break;
    }
    case Damage::kBlockCrc: {
      const Landmark* b = info.FindBlock(target);
      if (!b || !e.InFile(b->offset, b->size)) {
        e.Fail("no such block");
        break;
      }
      e.BlockTrailer(*b)[g.wide ? 4 : 8] ^= 0x01;
      ok = true;
      break;
    }
    case Damage::kBlockCb: {
      const Landmark* b = info.FindBlock(target);
      if (!b || !e.InFile(b->offset, b->size)) {
        e.Fail("no such block");
        break;
      }
      Put16(e.BlockTrailer(*b), static_cast<uint32_t>(value));
      ok = true;
      break;
    }
    case Damage::kBlockBtype:
      ok = e.EditBlock(target, [&](Bytes& b) {
        if (b.empty()) return e.Fail("empty block");
        b[0] = static_cast<uint8_t>(value);
        return true;
      });
      break;
    case Damage::kSubnodeLoop:
      ok = e.EditBlock(target, [&](Bytes& b) {
        if (b.size() < 8 || b[0] != 2) return e.Fail("not an SLBLOCK or SIBLOCK");
        size_t hdr = g.wide ? 8 : 4;
        size_t ent = (b[1] == 0 ? 3 : 2) * g.idSize;
        if (value >= Get16(&b[2]) || hdr + (value + 1) * ent > b.size())
          return e.Fail("no such entry");
        uint8_t* p = &b[hdr + value * ent];
        // SIBLOCK: the child is the SIBLOCK itself; SLBLOCK: the subnode's own subnode tree is it.
        e.SetId(p + (b[1] == 0 ? 2 : 1) * g.idSize, target);
        return true;
      });
      break;
    case Damage::kDataTreeLoop:
      ok = e.EditBlock(target, [&](Bytes& b) {
        if (b.size() < 8 || b[0] != 1) return e.Fail("not an XBLOCK or XXBLOCK");
        if (value >= Get16(&b[2]) || 8 + (value + 1) * g.idSize > b.size())
          return e.Fail("no such child");
        e.SetId(&b[8 + value * g.idSize], target);
        return true;
      });
      break;
    case Damage::kHeapPageMapPastBlock:
      ok = e.EditBlock(target, [&](Bytes& b) {
        if (b.size() < 4) return e.Fail("block too small for a heap");
        Put16(b.data(), static_cast<uint32_t>(b.size() + 16));
        return true;
      });
      break;
    case Damage::kNodeDataBid:
      ok = e.EditLeafEntry("nbt-page", target, 0xFFFFFFFFull, g.nbtEnt,
                           [&](uint8_t* ent) { e.SetId(ent + g.idSize, value); });
      if (!ok) e.Fail("no such node");
      break;
    case Damage::kBlockPastEnd:
      ok = e.EditLeafEntry("bbt-page", target, ~uint64_t(1), g.bbtEnt,
                           [&](uint8_t* ent) { e.SetId(ent + g.idSize, store->size() + value); });
      if (!ok) e.Fail("no such block");
      break;
    case Damage::kTruncate:
      if (value > store->size()) {
        e.Fail("the store is shorter than that");
        break;
      }
      store->resize(value);
      ok = true;
      break;
    case Damage::kHeaderCrc:
      if (store->size() < 8) {
        e.Fail("no header");
        break;
      }
      (*store)[4] ^= 0x01;
      ok = true;
      break;
    case Damage::kNbtRootBid:
      if (store->size() < 564) {
        e.Fail("no header");
        break;
      }
      if (g.wide)
        Put64(store->data() + 216, value);
      else
        Put32(store->data() + 184, static_cast<uint32_t>(value));
      e.HeaderCrc();
      ok = true;
      break;
  }
  if (!ok && error) *error = e.error;
  return ok;
}

}  // namespace pstbuild
