// Folder paths: a folder's display name and the names of all its ancestors,
// level 0 the folder itself, the last level the store's display name.
//
// The root folder (NID 0x122) and NID 0 are read through the message store
// node (NID 0x21), whose nidParent is 0: every path ends with the store's
// display name ([MS-PST] 2.4.3 for the special NIDs).
#include <cstring>

#include "hostcall/host_calls.h"
#include "ltp/ltp.h"
#include "ndb/ndb.h"
#include "platform/heap.h"
#include "platform/wide_text.h"
#include "walk/walk.h"

namespace {

constexpr uint32_t kNidMessageStore = 0x21;
constexpr uint32_t kNidRootFolder = 0x122;
constexpr uint32_t kTagDisplayName8 = 0x3001001E;  // + wideIds gives the UTF-16 tag
constexpr uint32_t kPathLevelCopyUnits = 258;
constexpr uint32_t kExtraLevelsStep = 10;
// Bound on the levels of one path: a parent chain read from the file that
// never reaches the top ends here.
constexpr uint32_t kMaxPathLevels = 1024;

uint32_t NameNid(uint32_t nid) {
  return nid == 0 || nid == kNidRootFolder ? kNidMessageStore : nid;
}

// The slot of `level`, growing extraPathLevels for levels 10 and up; null
// when the array cannot grow (reported through SOAbort with code 9).
PathLevel* LevelSlot(uint32_t level, WalkState* walk) {
  if (level < kPathLevelsInline) return &walk->pathLevels[level];
  const uint32_t j = level - kPathLevelsInline;
  if (j >= walk->extraPathCapacity || walk->extraPathLevels == nullptr) {
    const uint32_t capacity = walk->extraPathCapacity + kExtraLevelsStep;
    void* grown = PlatformAlloc(walk->extraPathLevels, uint64_t{capacity} * sizeof(PathLevel));
    if (grown == nullptr) {
      // PlatformAlloc released the old array.
      walk->extraPathLevels = nullptr;
      walk->extraPathCapacity = 0;
      SoAbort(walk->host, 9);
      return nullptr;
    }
    walk->extraPathLevels = static_cast<PathLevel*>(grown);
    walk->extraPathCapacity = capacity;
  }
  return &walk->extraPathLevels[j];
}

}  // namespace

FolderRecord ReadFolderName(FolderRecord* record, HostStream* stream, uint32_t nid,
                            WalkState* walk) {
  std::memset(record, 0, sizeof *record);
  NodeEntry node{};
  if (!LookupNode(stream, NameNid(nid), &node, walk->ndb)) return *record;
  // A folder whose name cannot be read keeps its place under its parent:
  // its level is empty (listed as "No Name") and the chain goes on.
  record->folderNid = node.nid;
  record->parentNid = node.nidParent;
  PropContext pc{};
  if (!PcOpen(stream, node.bidData, &pc, walk->ndb)) return *record;
  record->name[0] = kFolderNameUnits;  // capacity in units
  if (PcGetSelected(kTagDisplayName8 + walk->ndb->variant.wideIds, &pc, record->name))
    record->name[kFolderNameUnits - 1] = 0;
  else
    record->name[0] = 0;
  PcClose(&pc, walk->ndb);
  return *record;
}

uint32_t BuildFolderPath(HostStream* stream, const uint32_t* folderNid, WalkState* walk) {
  // The lookups below move the stream (through searchPage, leaving the
  // walk's leafPage alone); the position is put back at the end.
  const uint64_t saved = StreamTell(stream);

  // NIDs already on the path, to end a parent chain that loops.
  uint32_t onPath[kMaxPathLevels];
  FolderRecord r;
  ReadFolderName(&r, stream, *folderNid, walk);
  uint32_t levels = 0;
  while (walk->host->aborted == 0) {
    PathLevel* slot = LevelSlot(levels, walk);
    if (slot == nullptr) break;
    const uint32_t length = static_cast<uint32_t>(WideLength(r.name, kFolderNameUnits));
    const uint32_t copy = length < kPathLevelCopyUnits ? length : kPathLevelCopyUnits;
    std::memcpy(slot->name, r.name, copy * sizeof(uint16_t));
    slot->length = length;
    onPath[levels] = r.folderNid;
    ++levels;
    if (r.parentNid == 0 || r.parentNid == r.folderNid) break;
    if (levels >= kMaxPathLevels) break;
    const uint32_t parent = NameNid(r.parentNid);
    bool seen = false;
    for (uint32_t i = 0; i < levels && !seen; ++i) seen = onPath[i] == parent;
    if (seen) break;  // the chain loops: the path ends at the last new folder
    ReadFolderName(&r, stream, parent, walk);
  }
  if (levels == 0) {
    // Only when growing failed at level 0, which cannot happen (level 0 is
    // inline); keep the promise of at least one level.
    walk->pathLevels[0].length = 0;
    levels = 1;
  }
  if (saved != ~uint64_t{0}) (void)StreamSeek(stream, HOST_SEEK_SET, saved);
  return levels;
}
