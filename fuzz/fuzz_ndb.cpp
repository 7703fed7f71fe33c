// Fuzz target: the node-database layer alone over arbitrary bytes: header,
// B-tree lookups, the leaf walk, block reads, data trees and subnode trees.
#include <cstring>

#include "frame/instance.h"
#include "streams/host_streams.h"
#include "ndb/ndb.h"
#include "platform/heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint16_t kFormats[3] = {PST_FORMAT_ANSI, PST_FORMAT_UNICODE, PST_FORMAT_UNICODE4K};
  uint16_t format = kFormats[data[0] % 3];
  HostStream* s = OpenBufferStream(data + 1, size - 1);
  auto* inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
  InstanceBindLayers(inst);
  HeaderRoots roots = NdbReadHeader(s, format, &inst->ndb);
  if (NdbOpenTrees(s, roots.nbtRootIb, roots.bbtRootIb, &inst->ndb)) {
    BlockBuffer buf{};
    for (int page = 0; page < 64 && !inst->host.aborted; ++page) {
      const BTreePage& leaf = inst->ndb.leafPage;
      uint32_t n = leaf.cEnt < leaf.cEntMax ? leaf.cEnt : leaf.cEntMax;
      for (uint32_t i = 0; i < n && i < 64; ++i) {
        if (leaf.cbEnt == 0 || (i + 1) * uint32_t{leaf.cbEnt} > inst->ndb.variant.entryAreaSize)
          break;
        NodeEntry e = ReadNodeEntry(&leaf, i, &inst->ndb);
        NodeEntry found{};
        (void)LookupNode(s, e.nid, &found, &inst->ndb);
        BidList list{};
        if (GetDataBlockList(s, e.bidData, &list, &inst->ndb))
          for (uint32_t k = 0; k < list.count && k < 16; ++k)
            (void)ReadBlock(s, list.items[k], &buf, &inst->ndb);
        ReleaseBidList(&list);
        BlockEntry sub{};
        if (LookupBlock(s, e.bidSub, &sub, &inst->ndb)) {
          SubnodeList subs{};
          (void)LoadSubnodeList(s, sub.ib, &subs, &inst->ndb);
          SubnodeEntry one{};
          (void)FindSubnode(s, sub.ib, 0x692, &one, &inst->ndb);
          ReleaseSubnodeList(&subs);
        }
      }
      if (!NextLeafPage(s, &inst->ndb)) break;
    }
    ReleaseBlockBuffer(&buf);
  }
  PlatformFree(inst);
  CloseHostStream(s);
  return 0;
}
