// Recovered items (recovered.h): which messages are orphans, deleted or
// superseded, what of each can be read, and their listing.
//
// Contents tables are read for their row ids only (dwRowID, the first four
// bytes of a row, [MS-PST] 2.3.4.4.1).  The parts of a message checked
// ([MS-PST] 2.4.5): the recipient table 0x692, the attachment table 0x671
// and one attachment node (type 0x05) per attachment when PidTagMessageFlags
// has MSGFLAG_HASATTACH (0x10); a property whose HNID is a subnode NID
// (body, RTF, HTML: "body"; any other: "properties").
#include <algorithm>
#include <cstring>

#include "hostcall/host_calls.h"
#include "listing/listing.h"
#include "listing/recovered.h"
#include "ltp/ltp.h"
#include "ndb/ndb.h"
#include "platform/heap.h"
#include "walk/walk.h"

namespace {

constexpr uint32_t kTypeNormalFolder = 0x02;
constexpr uint32_t kTypeNormalMessage = 0x04;
constexpr uint32_t kTypeAttachment = 0x05;
constexpr uint32_t kTypeContentsTable = 0x0E;
constexpr uint32_t kNidRecipientTable = 0x692;
constexpr uint32_t kNidAttachmentTable = 0x671;
constexpr uint32_t kFlagHasAttachments = 0x10;

enum Missing : uint32_t {
  kMissingRecipients = 1,
  kMissingAttachments = 2,
  kMissingBody = 4,
  kMissingProperties = 8,
};

uint32_t NidType(uint32_t nid) { return nid & 0x1F; }

const NodeEntry* FindLive(const RecoveryState* state, uint32_t nid) {
  const NodeEntry* end = state->live + state->liveCount;
  const NodeEntry* at = std::lower_bound(static_cast<const NodeEntry*>(state->live), end, nid,
                                         [](const NodeEntry& e, uint32_t k) { return e.nid < k; });
  return at != end && at->nid == nid ? at : nullptr;
}

// Appends the row ids of a contents table; false on a failed allocation.
bool CollectRowIds(HostStream* stream, const NodeEntry& table, uint32_t** ids, uint32_t* count,
                   uint32_t* capacity, NdbState* ndb) {
  TableContext tc{};
  if (!TcOpen(stream, table.bidData, table.bidSub, &tc, ndb)) {
    TcClose(&tc, ndb);
    return true;
  }
  bool ok = true;
  const bool inSubnodeBlocks = tc.rowBlocks.count > 0;
  for (uint32_t row = 0; ok && tc.rowsPerBlock != 0 && tc.cbRow >= 4; ++row) {
    if (inSubnodeBlocks) {
      const uint32_t b = row / tc.rowsPerBlock;
      if (b >= tc.rowBlocks.count) break;
      const uint64_t bid = tc.rowBlocks.items[b];
      if ((bid & 0x2) != 0 || (bid != tc.loadedBlock && !ReadBlock(stream, bid, &tc.rowData, ndb)))
        break;
      tc.loadedBlock = bid;
    } else if (row >= tc.rowsPerBlock) {
      break;
    }
    const uint64_t at = uint64_t{tc.cbRow} * (row % tc.rowsPerBlock);
    if (tc.rowData.data == nullptr || at + 4 > tc.rowData.length) break;
    const uint8_t* p = tc.rowData.data + at;
    const uint32_t id =
        uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    ok = PlatformAppend(ids, count, capacity, id);
    if (row == ~uint32_t{0}) break;
  }
  TcClose(&tc, ndb);
  return ok;
}

// True when every block of the data tree `bid` can be read (0: no data).
bool TreeReadable(HostStream* stream, uint64_t bid, NdbState* ndb) {
  if (bid == 0) return true;
  BidList list{};
  bool ok = GetDataBlockList(stream, bid, &list, ndb) != 0;
  for (uint32_t i = 0; ok && i < list.count; ++i) {
    BlockEntry e{};
    ok = LookupBlock(stream, list.items[i], &e, ndb) != 0;
  }
  ReleaseBidList(&list);
  return ok;
}

bool SubnodeReadable(HostStream* stream, const SubnodeEntry& e, NdbState* ndb) {
  if (!TreeReadable(stream, e.bidData, ndb)) return false;
  if (e.bidSub == 0) return true;
  BlockEntry root{};
  if (!LookupBlock(stream, e.bidSub, &root, ndb)) return false;
  SubnodeList list{};
  const bool ok = LoadSubnodeList(stream, root.ib, &list, ndb) != 0;
  ReleaseSubnodeList(&list);
  return ok;
}

// The entry of `nid` in a list sorted by NID, or null.
const SubnodeEntry* FindIn(const SubnodeList& list, uint32_t nid) {
  const SubnodeEntry* end = list.items + list.count;
  const SubnodeEntry* at =
      std::lower_bound(static_cast<const SubnodeEntry*>(list.items), end, nid,
                       [](const SubnodeEntry& e, uint32_t k) { return e.nid < k; });
  return at != end && at->nid == nid ? at : nullptr;
}

bool IsBodyTag(uint32_t tag) {
  const uint32_t id = tag >> 16;
  return id == 0x1000 || id == 0x1009 || id == 0x1013;
}

// The parts of a message whose property context opened that cannot be read.
uint32_t MissingParts(HostStream* stream, const NodeEntry& node, PropContext* pc,
                      const MessageSummary& summary, NdbState* ndb) {
  uint32_t missing = 0;
  if (!TreeReadable(stream, node.bidData, ndb)) missing |= kMissingProperties;
  SubnodeList subs{};
  bool subsRead = false;
  if (node.bidSub != 0) {
    BlockEntry root{};
    subsRead = LookupBlock(stream, node.bidSub, &root, ndb) &&
               LoadSubnodeList(stream, root.ib, &subs, ndb);
    // A sound tree gives them in order; a damaged one is sorted here, so
    // that each look-up below is a binary search.
    if (subsRead)
      std::sort(subs.items, subs.items + subs.count,
                [](const SubnodeEntry& a, const SubnodeEntry& b) { return a.nid < b.nid; });
  }
  auto readable = [&](uint32_t nid) {
    if (!subsRead) return false;
    const SubnodeEntry* e = FindIn(subs, nid);
    return e != nullptr && SubnodeReadable(stream, *e, ndb);
  };
  // A table is missing when the subnode tree that holds it cannot be read,
  // or it is in the tree and its blocks cannot be; a readable tree without
  // it is how the message was (a free/busy message has no recipients).
  const bool treeLost = node.bidSub != 0 && !subsRead;
  const auto lost = [&](uint32_t nid) {
    return treeLost || (FindIn(subs, nid) != nullptr && !readable(nid));
  };
  if (lost(kNidRecipientTable)) missing |= kMissingRecipients;
  if ((summary.flags & kFlagHasAttachments) != 0) {
    bool whole = !lost(kNidAttachmentTable);
    for (uint32_t i = 0; whole && i < subs.count; ++i)
      if (NidType(subs.items[i].nid) == kTypeAttachment)
        whole = SubnodeReadable(stream, subs.items[i], ndb);
    if (!whole) missing |= kMissingAttachments;
  }
  for (uint32_t k = 0; pc->records != nullptr && (k + 1) * 8u <= pc->recordsSize; ++k) {
    const uint8_t* rec = pc->records + 8 * k;
    const uint32_t tag = uint32_t{rec[0]} << 16 | uint32_t{rec[1]} << 24 | rec[2] | rec[3] << 8;
    const uint32_t value =
        uint32_t{rec[4]} | uint32_t{rec[5]} << 8 | uint32_t{rec[6]} << 16 | uint32_t{rec[7]} << 24;
    const uint16_t type = static_cast<uint16_t>(tag);
    const bool variable = type == 0x001E || type == 0x001F || type == 0x0102 || type == 0x0048 ||
                          (type & 0x1000) != 0;
    if (!variable || (value & 0x1F) == 0) continue;  // inline or in the heap
    if (!readable(value)) missing |= IsBodyTag(tag) ? kMissingBody : kMissingProperties;
  }
  ReleaseSubnodeList(&subs);
  return missing;
}

// "orphan", "deleted" or "superseded", then ";missing=" and the parts.
void DescribeItem(uint32_t kind, uint32_t missing, char* out, size_t size) {
  out[0] = 0;
  std::strncat(out,
               kind == RecoveredOrphan    ? "orphan"
               : kind == RecoveredDeleted ? "deleted"
                                          : "superseded",
               size - 1);
  if (missing == 0) return;
  static const struct {
    uint32_t bit;
    const char* name;
  } kParts[] = {{kMissingAttachments, "attachments"},
                {kMissingBody, "body"},
                {kMissingProperties, "properties"},
                {kMissingRecipients, "recipients"}};
  std::strncat(out, ";missing=", size - std::strlen(out) - 1);
  bool first = true;
  for (const auto& p : kParts) {
    if ((missing & p.bit) == 0) continue;
    if (!first) std::strncat(out, ",", size - std::strlen(out) - 1);
    std::strncat(out, p.name, size - std::strlen(out) - 1);
    first = false;
  }
}

}  // namespace

int RecoveryBuild(HostStream* stream, RecoveryState* state, WalkState* walk) {
  if (state->built != 0) return state->built == 1 ? 1 : 0;
  state->built = 2;
  NdbState* ndb = walk->ndb;
  const uint64_t saved = StreamTell(stream);
  if (!NdbCollectNodes(stream, &state->live, &state->liveCount, ndb)) return 0;

  // Every row id of every folder's contents table.
  uint32_t* rows = nullptr;
  uint32_t rowCount = 0;
  uint32_t rowCapacity = 0;
  bool ok = true;
  for (uint32_t i = 0; ok && i < state->liveCount && ndb->host->aborted == 0; ++i) {
    const NodeEntry& folder = state->live[i];
    if (NidType(folder.nid) != kTypeNormalFolder) continue;
    const NodeEntry* table = FindLive(state, (folder.nid & ~0x1Fu) | kTypeContentsTable);
    if (table != nullptr) ok = CollectRowIds(stream, *table, &rows, &rowCount, &rowCapacity, ndb);
  }
  std::sort(rows, rows + rowCount);
  for (uint32_t i = 0; ok && i < state->liveCount; ++i) {
    const NodeEntry& n = state->live[i];
    if (NidType(n.nid) != kTypeNormalMessage || std::binary_search(rows, rows + rowCount, n.nid))
      continue;
    ok = PlatformAppend(&state->items, &state->count, &state->capacity,
                        RecoveredItem{n, RecoveredOrphan, 0});
  }
  PlatformFree(rows);

  if (ok) ok = NdbScanForRecovery(stream, &state->index, ndb) != 0;
  // Deleted: the latest version of each NID the live tree lacks.
  for (uint32_t i = 0; ok && i < state->index.nodeCount; ++i) {
    const NodeEntry& n = state->index.nodes[i].entry;
    if (NidType(n.nid) != kTypeNormalMessage || FindLive(state, n.nid) != nullptr) continue;
    if (i > 0 && state->index.nodes[i - 1].entry.nid == n.nid) continue;
    ok = PlatformAppend(&state->items, &state->count, &state->capacity,
                        RecoveredItem{n, RecoveredDeleted, 0});
  }
  // Superseded: every other version of a live message.
  for (uint32_t i = 0; ok && i < state->index.nodeCount; ++i) {
    const NodeEntry& n = state->index.nodes[i].entry;
    if (NidType(n.nid) != kTypeNormalMessage) continue;
    const NodeEntry* live = FindLive(state, n.nid);
    if (live == nullptr || (live->bidData == n.bidData && live->bidSub == n.bidSub)) continue;
    ok = PlatformAppend(&state->items, &state->count, &state->capacity,
                        RecoveredItem{n, RecoveredSuperseded, 0});
  }
  if (state->count >= kRecoveredKeyFlag) ok = false;
  if (saved != ~uint64_t{0}) (void)StreamSeek(stream, HOST_SEEK_SET, saved);
  if (!ok || ndb->host->aborted != 0) return 0;
  state->built = 1;
  return 1;
}

int ListRecoveredItems(HostStream* stream, RecoveryState* state, uint32_t* cursor,
                       ListingState* listing, WalkState* walk) {
  NdbState* ndb = walk->ndb;
  int paused = 0;
  while (*cursor < state->count && paused == 0 && listing->host->aborted == 0) {
    const uint32_t place = (*cursor)++;
    const RecoveredItem& item = state->items[place];
    // Deleted items and the folders they were in are read with the blocks
    // and nodes found outside the B-trees; orphans as the live tree has them.
    ndb->recovered = item.kind != RecoveredOrphan ? &state->index : nullptr;
    PropContext pc{};
    MessageSummary summary;
    if (PcOpen(stream, item.node.bidData, &pc, ndb) &&
        PcReadSummary(stream, &pc, item.node.nid, &summary, ndb)) {
      summary.rowId |= uint64_t{kRecoveredKeyFlag | place} << 32;
      const uint32_t missing = MissingParts(stream, item.node, &pc, summary, ndb);
      char what[96];
      DescribeItem(item.kind, missing, what, sizeof what);
      NodeEntry parent{};
      uint32_t folder = item.node.nidParent;
      if (folder != 0 && !LookupNode(stream, folder, &parent, ndb)) folder = 0;
      const uint32_t levels = BuildFolderPath(stream, &folder, walk);
      paused = EmitRecoveredItem(&summary, levels, what, listing);
    }
    PcClose(&pc, ndb);
    ndb->recovered = nullptr;
  }
  return paused;
}

const RecoveredItem* FindRecoveredItem(const RecoveryState* state, uint32_t keyHigh,
                                       uint32_t keyLow) {
  if ((keyHigh & kRecoveredKeyFlag) == 0) return nullptr;
  const uint32_t place = keyHigh & ~kRecoveredKeyFlag;
  if (place >= state->count || state->items[place].node.nid != keyLow) return nullptr;
  return &state->items[place];
}

void RecoveryRelease(RecoveryState* state) {
  NdbReleaseRecovery(&state->index);
  PlatformFree(state->live);
  PlatformFree(state->items);
  std::memset(state, 0, sizeof *state);
}
