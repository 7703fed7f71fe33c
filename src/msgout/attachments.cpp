// Attachments: the message's subnodes of NID type 0x05, each written from
// its own property context into "__attach_version1.0_#NNNNNNNN" (N counting
// from 0 in the order written) with an 8-byte property header, the entry
// PidTagAttachNumber first, then the context's properties, value streams
// and object storages.  Attach methods 0 (none) and 4 (reference only) and
// attachments without a method are not written.
#include "ltp/ltp.h"
#include "msgout/msgout.h"
#include "msgout/msgout_internal.h"
#include "ndb/ndb.h"

namespace {

constexpr uint32_t kNidTypeAttachment = 0x05;
constexpr uint32_t kTagAttachNumber = 0x0E210003;
constexpr uint32_t kManyUnits = 10;  // phases this large report progress

uint32_t CountAttachmentSubnodes(const SubnodeList* subnodes) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < subnodes->count; ++i)
    if ((subnodes->items[i].nid & 0x1F) == kNidTypeAttachment) ++n;
  return n;
}

}  // namespace

int32_t WriteAttachments(HostStream* stream, void* storage, const SubnodeList* subnodes,
                         uint32_t* count, ProgressFn progress, void* progressArgument,
                         ExtractState* ex) {
  ExtractState& x = *ex;
  *count = 0;
  const uint32_t listed = progress != nullptr ? CountAttachmentSubnodes(subnodes) : 0;
  const bool reports = listed >= kManyUnits;
  if (reports) x.progressMode = 33;

  int32_t result = ExtractWritten;
  SubnodeList own{};  // one list buffer, emptied between attachments
  for (uint32_t i = 0; i < subnodes->count && result == ExtractWritten; ++i) {
    const SubnodeEntry& e = subnodes->items[i];
    if ((e.nid & 0x1F) != kNidTypeAttachment) continue;
    if (ex->host->aborted != 0 || !msgout::TakeWork(ex, 1)) break;
    PropContext pc{};
    if (!PcOpen(stream, e.bidData, &pc, ex->ndb)) continue;
    bool present = false;
    const uint32_t method = msgout::FindRecordValue(&pc, msgout::kTagAttachMethod, &present);
    if (!present || method == 0 || method == 4) {
      PcClose(&pc, ex->ndb);
      continue;
    }
    // The attachment's own subnodes (its data, an embedded message) are read
    // before its storage is made.  When they cannot be read the attachment
    // is still written from its properties: the storage is then counted like
    // every other, and the header's count stays equal to the storages.
    own.count = 0;
    if (e.bidSub != 0) {
      BlockEntry root{};
      if (!LookupBlock(stream, e.bidSub, &root, ex->ndb) ||
          !LoadSubnodeList(stream, root.ib, &own, ex->ndb))
        own.count = 0;
    }
    void* attachment = nullptr;
    if (CreateIndexedStorage(storage, "__attach_version1.0_#", *count, &attachment) != 0) {
      PcClose(&pc, ex->ndb);
      break;
    }
    void* props = nullptr;
    if (WritePropertiesHeader(attachment, &props, kNoCount, kNoCount, ex) != 0) {
      ReleaseHandle(&attachment);
      PcClose(&pc, ex->ndb);
      break;
    }
    WriteFixedEntry(props, kTagAttachNumber, *count, ex);
    (void)WriteMessageProperties(stream, attachment, props, &pc, &own, nullptr, nullptr, ex,
                                 OwnTags{{kTagAttachNumber, 0}});
    ++*count;
    if (reports && progressArgument != nullptr &&
        ReportProgress(stream, *count, listed, x.progressMode, x.progressBase, progress,
                       progressArgument) != 0)
      result = ExtractCancelled;
    ReleaseHandle(&props);
    ReleaseHandle(&attachment);
    PcClose(&pc, ex->ndb);
  }
  ReleaseSubnodeList(&own);
  if (reports) x.progressBase = 33;
  return result;
}
