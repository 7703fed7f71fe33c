// Node database operations: header and variants, B-tree pages and lookups,
// blocks and data trees, subnode trees.  All return non-zero for success and
// 0 for failure unless stated; failures are silent to the host.
#pragma once

#include <cstdint>

#include "ndb/ndb_types.h"

struct FilterInstance;
struct HostStream;

// ---- header and variants ----
struct HeaderRoots {
  uint64_t nbtRootIb;
  uint64_t bbtRootIb;
};
// Sets the variant fields of the instance from the format id and reads the
// encoding byte and the two B-tree root offsets.  Reports no failure.
HeaderRoots NdbReadHeader(HostStream* stream, uint16_t format, FilterInstance* inst);
// The variant a format id names, as far as the id alone fixes it (laterClient
// also depends on the header's client version).
StoreVariant NdbVariantFor(uint16_t format);
uint64_t ReadId32(HostStream* stream);
uint64_t ReadId64(HostStream* stream);

// ---- B-tree pages and lookups ----
enum BTreeKind : int { TreeNbt = 0, TreeBbt = 1 };

[[nodiscard]] int ReadPageMeta(HostStream* stream, BTreePage* page, FilterInstance* inst);
[[nodiscard]] int ReadBTreePage(HostStream* stream, uint64_t ib, BTreePage* page,
                                FilterInstance* inst);
[[nodiscard]] int NdbOpenTrees(HostStream* stream, uint64_t nbtRootIb, uint64_t bbtRootIb,
                               FilterInstance* inst);

// Outcome of FindLeafPage.
struct LeafSearch {
  enum Outcome { Failed, RootIsLeaf, LeafAt } outcome;
  uint64_t leafIb;
};
LeafSearch FindLeafPage(HostStream* stream, uint64_t key, int tree, FilterInstance* inst);
[[nodiscard]] int SearchBTree(HostStream* stream, uint64_t key, int tree, BTreePage* page,
                              FilterInstance* inst);
[[nodiscard]] int LookupNode(HostStream* stream, uint32_t nid, NodeEntry* out,
                             FilterInstance* inst);
[[nodiscard]] int LookupBlock(HostStream* stream, uint64_t bid, BlockEntry* out,
                              FilterInstance* inst);
[[nodiscard]] int BuildLeafPath(HostStream* stream, uint64_t nbtRootIb, FilterInstance* inst);
// Moves the leaf path to the next leaf page; 0 when no leaf is left.
[[nodiscard]] int NextLeafPage(HostStream* stream, FilterInstance* inst);
// The NBTENTRY at `index` of a leaf page, per the variant.
NodeEntry ReadNodeEntry(const BTreePage* page, uint32_t index, const FilterInstance* inst);

// ---- blocks and data trees ----
[[nodiscard]] int ReadBlock(HostStream* stream, uint64_t bid, BlockBuffer* buffer,
                            FilterInstance* inst);
[[nodiscard]] int InflateBlock(HostStream* stream, const BlockEntry* entry, BlockBuffer* buffer);
[[nodiscard]] int GetDataBlockList(HostStream* stream, uint64_t bid, BidList* list,
                                   FilterInstance* inst);
[[nodiscard]] int ExpandDataTree(HostStream* stream, const BlockEntry* entry, BidList* list,
                                 FilterInstance* inst);
void ReleaseBlockBuffer(BlockBuffer* buffer);
void ReleaseBidList(BidList* list);

// ---- subnode trees ----
[[nodiscard]] int LoadSubnodeList(HostStream* stream, uint64_t ib, SubnodeList* list,
                                  FilterInstance* inst);
[[nodiscard]] int FindSubnode(HostStream* stream, uint64_t ib, uint32_t nid, SubnodeEntry* out,
                              FilterInstance* inst);
void ReleaseSubnodeList(SubnodeList* list);
