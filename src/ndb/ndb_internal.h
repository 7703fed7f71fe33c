// Helpers shared by the node-database sources: little-endian loads from
// pages already in memory, identifier reads whose short delivery is seen,
// bounded entry access and the derived streams of compressed blocks.
//
// Bounds on walks over identifiers read from the file, and why:
//   * B-tree descent (FindLeafPage): every page read below the root must
//     have a lower cLevel than its parent (and not 0), so a child IB that
//     points back up fails the lookup after at most root cLevel - 1 reads.
//     The leaf path has 16 levels; a root of level 16 or more is not walked.
//   * Entry access: an entry is read only when its fields lie inside the
//     entry area (EntryAt), whatever cbEnt says; scans stop at cEntMax.
//   * Data trees: an XXBLOCK is followed only as the node's root (depth 1);
//     the BID list stays below 0x1FFFFFFF entries and its sums cannot wrap.
//   * Subnode trees: at most two SIBLOCK levels above an SLBLOCK (valid files
//     have one); the list's byte size must fit 32 bits.
//   * Both kinds of tree: the identifiers read in one call are bounded by the
//     store's size (ReadBudget below), so shared or looping children cannot
//     multiply the work within those depths.
//   * Inflated blocks: larger than 0xFFFF bytes (what a BBT entry can
//     describe) fail before anything is allocated.
//   * Identifiers and headers read short at the end of the file fail the
//     read (ReadId yields 0, which no lookup accepts).
#pragma once

#include <cstdint>
#include <cstring>

#include "ndb/ndb_types.h"

struct HostStream;

inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t LoadLe64(const uint8_t* p) {
  return uint64_t{LoadLe32(p)} | (uint64_t{LoadLe32(p + 4)} << 32);
}
// An identifier of the variant's width (4 or 8 bytes), zero-extended.
inline uint64_t LoadId(const uint8_t* p, bool wide) { return wide ? LoadLe64(p) : LoadLe32(p); }

inline uint32_t IdWidth(const NdbState* ndb) { return ndb->variant.wideIds != 0 ? 8u : 4u; }

// The entry area actually filled for the variant, never beyond the record.
inline uint32_t EntryArea(const NdbState* ndb) {
  return ndb->variant.entryAreaSize < kMaxEntryArea ? ndb->variant.entryAreaSize : kMaxEntryArea;
}

// Entry `index` of a page when its first `width` bytes lie inside the entry
// area, else nullptr (a damaged cbEnt cannot lead a read off the page).
inline const uint8_t* EntryAt(const BTreePage* page, uint32_t index, uint32_t width,
                              const NdbState* ndb) {
  const uint32_t area = EntryArea(ndb);
  const uint64_t offset = uint64_t{index} * page->cbEnt;
  if (width > area || offset > area - width) return nullptr;
  return page->entries + offset;
}

// Reads one identifier of the variant's width; 0 when fewer bytes came.
[[nodiscard]] int ReadIdChecked(HostStream* stream, const NdbState* ndb, uint64_t* out);

// A kind 8 window over [ib, ib + cb) of the store stream and a kind 19
// inflating stream over it.  Either both are made or neither.
struct InflatedSource {
  HostStream* window;
  HostStream* inflated;
};
[[nodiscard]] int OpenInflatedSource(HostStream* stream, const BlockEntry* entry,
                                     InflatedSource* out);
// Closes the inflating stream, then the window.
void CloseInflatedSource(InflatedSource* source);

// Valid data trees hold an XXBLOCK only as the node's root: an XXBLOCK met
// below the root fails the expansion.
constexpr int kMaxDataTreeDepth = 1;
// Valid subnode trees have one SIBLOCK level above the SLBLOCKs; one more
// nested SIBLOCK level is followed, a block deeper than that fails the load.
constexpr int kMaxSubnodeDepth = 2;
// Identifiers one data-tree expansion or subnode load may read, from the
// size of the store file (seek to its end and tell, on the store stream).
// Sound trees never come near it: every BID of a data tree names a block of
// its own and blocks take at least 64 bytes of file, so an expansion reads at
// most 2 x size / 64 BIDs; a subnode entry takes at least 8 bytes of file
// unless its block is stored compressed (4 KiB variant), for which up to 2^20
// entries more are allowed.  Shared or looping children in a damaged tree use
// the budget up and fail the call instead of multiplying the work.
struct ReadBudget {
  uint64_t left;
  // Takes `n` identifiers from the budget; 0 once it is used up.
  [[nodiscard]] int Take(uint64_t n) {
    if (n > left) {
      left = 0;
      return 0;
    }
    left -= n;
    return 1;
  }
};
ReadBudget DataTreeBudget(HostStream* stream);
ReadBudget SubnodeBudget(HostStream* stream, const NdbState* ndb);

// Children of data-tree and subnode blocks are expanded in batches of this
// many BIDs between which the source position is remembered and restored.
constexpr uint32_t kChildBatch = 256;
