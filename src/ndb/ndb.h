// Node database operations: header and variants, B-tree pages and lookups,
// blocks and data trees, subnode trees.  All return non-zero for success and
// 0 for failure unless stated; failures are silent to the host.
#pragma once

#include <cstdint>

#include "ndb/ndb_types.h"

struct NdbState;
struct HostStream;

// ---- header and variants ----
struct HeaderRoots {
  uint64_t nbtRootIb;
  uint64_t bbtRootIb;
};
// Points the record at the leaf path it moves and at the host calls; done
// whenever the record was cleared.
void NdbBind(NdbState* ndb, LeafPathLevel* leafPath, HostCalls* host);
// Sets the variant fields of the record from the format id and reads the
// encoding byte and the two B-tree root offsets.  Reports no failure.
HeaderRoots NdbReadHeader(HostStream* stream, uint16_t format, NdbState* ndb);
// The variant a format id names, as far as the id alone fixes it (laterClient
// also depends on the header's client version).
StoreVariant NdbVariantFor(uint16_t format);
uint64_t ReadId32(HostStream* stream);
uint64_t ReadId64(HostStream* stream);

// ---- B-tree pages and lookups ----
enum BTreeKind : int { TreeNbt = 0, TreeBbt = 1 };

[[nodiscard]] int ReadPageMeta(HostStream* stream, BTreePage* page, NdbState* ndb);
[[nodiscard]] int ReadBTreePage(HostStream* stream, uint64_t ib, BTreePage* page, NdbState* ndb);
[[nodiscard]] int NdbOpenTrees(HostStream* stream, uint64_t nbtRootIb, uint64_t bbtRootIb,
                               NdbState* ndb);

// Outcome of FindLeafPage.
struct LeafSearch {
  enum Outcome { Failed, RootIsLeaf, LeafAt } outcome;
  uint64_t leafIb;
};
LeafSearch FindLeafPage(HostStream* stream, uint64_t key, int tree, NdbState* ndb);
[[nodiscard]] int SearchBTree(HostStream* stream, uint64_t key, int tree, BTreePage* page,
                              NdbState* ndb);
[[nodiscard]] int LookupNode(HostStream* stream, uint32_t nid, NodeEntry* out, NdbState* ndb);
[[nodiscard]] int LookupBlock(HostStream* stream, uint64_t bid, BlockEntry* out, NdbState* ndb);
[[nodiscard]] int BuildLeafPath(HostStream* stream, uint64_t nbtRootIb, NdbState* ndb);
// Moves the leaf path to the next leaf page; 0 when no leaf is left.
[[nodiscard]] int NextLeafPage(HostStream* stream, NdbState* ndb);
// The NBTENTRY at `index` of a leaf page, per the variant.
NodeEntry ReadNodeEntry(const BTreePage* page, uint32_t index, const NdbState* ndb);

// ---- blocks and data trees ----
[[nodiscard]] int ReadBlock(HostStream* stream, uint64_t bid, BlockBuffer* buffer, NdbState* ndb);
[[nodiscard]] int InflateBlock(HostStream* stream, const BlockEntry* entry, BlockBuffer* buffer);
[[nodiscard]] int GetDataBlockList(HostStream* stream, uint64_t bid, BidList* list, NdbState* ndb);
[[nodiscard]] int ExpandDataTree(HostStream* stream, const BlockEntry* entry, BidList* list,
                                 NdbState* ndb);
void ReleaseBlockBuffer(BlockBuffer* buffer);
void ReleaseBidList(BidList* list);

// ---- subnode trees ----
[[nodiscard]] int LoadSubnodeList(HostStream* stream, uint64_t ib, SubnodeList* list,
                                  NdbState* ndb);
[[nodiscard]] int FindSubnode(HostStream* stream, uint64_t ib, uint32_t nid, SubnodeEntry* out,
                              NdbState* ndb);
void ReleaseSubnodeList(SubnodeList* list);
