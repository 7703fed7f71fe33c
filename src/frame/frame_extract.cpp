// VwDoSpecial: one listed item written out as a message file.
//
// ExtractRequest (pstfilter.h): bytes 0-7 the host object to make the file
// on; byte 20 bit 0 set when the item is named by its key (bytes 40-47, the
// low half the message NID), else by its item number (bytes 24-27).
//
// Results: 0 written; 15 no such item (status word 2); 20 the progress
// function asked to stop; 9 the message could not be written whole (status
// word 2): the root storage or the property stream could not be made, the
// node holds no readable property context or data block, or a bound of the
// writer was met on a damaged store, or an allocation failed.  The host
// discards the file then.
//
// The listing position (nextRow, nextItemNumber, labelRun, leafPath,
// currentFolder) is not touched: lookups use their own page buffer.
#include "hostcall/host_calls.h"
#include "frame/instance.h"
#include "kestut.h"
#include "listing/recovered.h"
#include "ltp/ltp.h"
#include "msgout/msgout.h"
#include "ndb/ndb.h"
#include "platform/heap.h"
#include "pstfilter.h"

namespace {

constexpr uint32_t kAbortNoRequest = 461;
constexpr uint16_t kStatusNotFound = 2;

constexpr uint32_t kNidTypeNormalMessage = 0x04;  // [MS-PST] 2.2.2.1 nidType
constexpr uint32_t kNidTypeAssociatedMessage = 0x08;

}  // namespace

extern "C" int32_t VwDoSpecial(HostStream* stream, ExtractRequest* request, ProgressFn progress,
                               void* progressArgument, uint16_t* statusWord, uint32_t,
                               FilterHandle h) {
  auto* inst = static_cast<FilterInstance*>(h);
  if (inst == nullptr) return StatusItemNotFound;
  inst->host.aborted = 0;
  if (request == nullptr) {
    SoAbort(&inst->host, kAbortNoRequest);
    return StatusExtractFailed;
  }
  uint16_t ignored = 0;
  if (statusWord == nullptr) statusWord = &ignored;
  *statusWord = 0;
  const auto notFound = [statusWord]() {
    *statusWord = kStatusNotFound;
    return StatusItemNotFound;
  };
  if (stream == nullptr || inst->ndb.variant.readId == nullptr) return notFound();  // no store open

  uint32_t nid = 0;
  uint32_t keyHigh = 0;
  if ((request->flags & 1) != 0) {
    nid = request->keyLow;
    keyHigh = request->keyHigh;
    // Only a message node makes a message file (not the store, the name
    // map, a folder or a table).
    const uint32_t type = nid & 0x1F;
    if (type != kNidTypeNormalMessage && type != kNidTypeAssociatedMessage) return notFound();
  } else {
    const uint32_t n = request->itemNumber;
    if (inst->listing.itemIndex == nullptr || n > inst->listing.itemIndexTop) return notFound();
    nid = static_cast<uint32_t>(inst->listing.itemIndex[n]);
    keyHigh = static_cast<uint32_t>(inst->listing.itemIndex[n] >> 32);
  }
  NodeEntry node{};
  if (nid == 0) return notFound();
  // A recovered item is named by its own key (recovered.h); a deleted or
  // superseded one is read with the nodes and blocks that the recovery scan
  // found outside the B-trees, and only then: a live item never is.
  bool outsideTrees = false;
  if ((keyHigh & kRecoveredKeyFlag) != 0) {
    if (inst->listRecovered == 0 || !RecoveryBuild(stream, &inst->recovery, &inst->walk))
      return notFound();
    const RecoveredItem* item = FindRecoveredItem(&inst->recovery, keyHigh, nid);
    if (item == nullptr) return notFound();
    node = item->node;
    outsideTrees = item->kind != RecoveredOrphan;
  } else if (!LookupNode(stream, nid, &node, &inst->ndb)) {
    return notFound();
  }

  ExtractState& x = inst->extract;
  uint32_t knownOnly = 0;
  uint32_t size = sizeof knownOnly;
  x.knownNamedOnly = UTGetGlobalOption(UT_OPTION_KNOWN_NAMED_ONLY, &knownOnly, &size) != 0 ? 1 : 0;
  if (x.knownNamedOnly == 0 && inst->storeNames.state == 0)
    NameMapLoadAll(stream, &inst->nameMapEntry, &inst->storeNames, &inst->ndb);
  x.bodySeen = 0;
  x.rtfSeen = 0;
  x.rtfInSyncSeen = 0;
  // A value, attachment or table left out because the heap was full makes
  // the file incomplete: the extraction has failed then.
  const uint64_t heapFailures = PlatformAllocationFailures();
  if (outsideTrees) inst->ndb.recovered = &inst->recovery.index;
  const int32_t r = ExtractMessageItem(stream, request->hostObject, &node, progress,
                                       progressArgument, &inst->extract);
  inst->ndb.recovered = nullptr;
  const bool failed =
      x.failed != 0 || inst->host.aborted != 0 || PlatformAllocationFailures() != heapFailures;
  x.failed = 0;
  if (r == ExtractCancelled) return StatusCancelled;
  if (r == ExtractWritten && !failed) return StatusOk;
  *statusWord = kStatusNotFound;
  return StatusExtractFailed;
}
