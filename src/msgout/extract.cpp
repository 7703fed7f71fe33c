// The extraction driver and the message writer: one message (top-level or
// embedded) written into a storage of the message file, in this order:
// attachments, recipients, the property stream with the message's own
// properties, the fixed entries and placeholders, and (top-level only) the
// named-property mapping.
//
// Root storage: IOCreate type 35 (flags 0x1012) with a parameter block that
// begins with the host object's u64 handle and holds the u32 value 1 at byte
// 520; its class identifier {00020D0B-0000-0000-C000-000000000046} is set
// with IOSetInfo(root, 35, 1, GUID bytes).
#include <cstring>

#include "hostcall/host_calls.h"
#include "kestut.h"
#include "ltp/ltp.h"
#include "msgout/msgout.h"
#include "msgout/msgout_internal.h"
#include "ndb/ndb.h"
#include "platform/heap.h"
#include "walk/walk.h"

namespace {

constexpr uint32_t kRootFlags = 0x1012;
constexpr uint32_t kRootParamsSize = 528;
const uint8_t kMessageClassId[16] = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kTagStoreSupportMask = 0x340D0003;
constexpr uint32_t kTagHasAttachments = 0x0E1B000B;
constexpr int kClassUnits = 256;
constexpr uint32_t kTagMessageCodepage = 0x3FFD0003;
constexpr uint32_t kTagInternetCodepage = 0x3FDE0003;
constexpr uint32_t kCodepageTags[] = {kTagMessageCodepage, kTagInternetCodepage};

uint64_t StoreSizeOf(HostStream* stream) {
  if (StreamSeek(stream, HOST_SEEK_END, 0) != 0) return 0;
  const uint64_t size = StreamTell(stream);
  return size == ~uint64_t{0} ? 0 : size;
}

// The message's subnode list, or an empty one when the message has none or
// its subnode tree cannot be read.
void LoadMessageSubnodes(HostStream* stream, uint64_t bidSub, SubnodeList* list, ExtractState* ex) {
  if (bidSub == 0) return;
  BlockEntry root{};
  if (!LookupBlock(stream, bidSub, &root, ex->ndb) ||
      !LoadSubnodeList(stream, root.ib, list, ex->ndb))
    ReleaseSubnodeList(list);
}

void ReadMessageKind(PropContext* pc, ExtractState* ex) {
  uint16_t cls[kClassUnits] = {};
  cls[0] = kClassUnits;
  const uint32_t tag = ex->ndb->variant.wideIds ? 0x001A001F : 0x001A001E;
  ex->messageKind = PcGetSelected(tag, pc, cls) ? ClassifyMessageClass(cls) : ItemKindNote;
}

// An ANSI store's 8-bit texts are written as the store holds them.  When the
// host named their code page, a message that does not say its own gets
// PidTagMessageCodepage and PidTagInternetCodepage, so that readers decode
// the texts with it; otherwise, when a property of the store gave its code
// page (walk/store_codepage.cpp), PidTagMessageCodepage with that one.
void WriteCodepageEntries(const PropContext* pc, void* props, ExtractState* ex) {
  if (ex->ndb->variant.wideIds != 0) return;
  const uint32_t asked = *ex->outputCharset == PST_CHARSET_UNICODE
                             ? 0
                             : KESTUT_CODEPAGE_OF_CHARSET(*ex->outputCharset);
  if (asked == 0) {
    bool present = false;
    (void)msgout::FindRecordValue(pc, kTagMessageCodepage, &present);
    if (!present && ex->walk->storeCodepageTag != 0 && ex->walk->storeCodepage != 0)
      WriteFixedEntry(props, kTagMessageCodepage, ex->walk->storeCodepage, ex);
    return;
  }
  const uint32_t codepage = asked;
  for (const uint32_t tag : kCodepageTags) {
    bool present = false;
    (void)msgout::FindRecordValue(pc, tag, &present);
    if (!present) WriteFixedEntry(props, tag, codepage, ex);
  }
}

}  // namespace

int32_t ExtractMessageItem(HostStream* stream, uint64_t hostObject, const NodeEntry* node,
                           ProgressFn progress, void* progressArgument, ExtractState* ex) {
  ExtractState& x = *ex;
  // A message whose data block is not in the store cannot be written: that
  // is a failure, not an empty success.
  BlockEntry data{};
  if (!LookupBlock(stream, node->bidData, &data, ex->ndb)) return ExtractNoProperties;

  uint8_t params[kRootParamsSize] = {};
  std::memcpy(params, &hostObject, 8);
  msgout::PutLe32(params + 520, 1);
  void* root = nullptr;
  if (IOCreate(&root, IO_CREATE_ROOTSTORAGE, params, kRootFlags) != 0 || root == nullptr)
    return ExtractNoStorage;
  (void)IOSetInfo(root, IO_CREATE_ROOTSTORAGE, 1, kMessageClassId);

  const uint64_t size = StoreSizeOf(stream);
  x.progressMode = 0;
  x.progressBase = 0;
  x.embedDepth = 0;
  x.failed = 0;
  // A sound message visits each of its records and blocks once: fewer than
  // the store's size / 8, plus room for small stores.
  x.objectBudget = size / 8 + 65536;
  x.valueByteLimit = ex->ndb->variant.compressedBlocks ? size * 1024 : size + (uint64_t{1} << 20);
  if (x.valueByteLimit > UINT32_MAX) x.valueByteLimit = UINT32_MAX;
  x.chain[0] = EmbedLevel{node->bidData, node->bidSub};

  const int32_t result = WriteMessageStorage(stream, root, node, progress, progressArgument, ex);
  ReleaseHandle(&root);
  return result;
}

int32_t WriteMessageStorage(HostStream* stream, void* storage, const NodeEntry* node,
                            ProgressFn progress, void* progressArgument, ExtractState* ex) {
  ExtractState& x = *ex;
  const bool topLevel = x.embedDepth == 0;
  const uint32_t savedBody = x.bodySeen, savedRtf = x.rtfSeen, savedInSync = x.rtfInSyncSeen;

  PropContext pc{};
  if (!PcOpen(stream, node->bidData, &pc, ex->ndb)) {
    if (topLevel) EndNamedPropertyState(ex);
    return ExtractNoProperties;
  }
  // The kind is read before the attachments: the placeholders of embedded
  // messages follow the top-level message's kind, and an extraction must
  // not depend on the one before it.
  if (topLevel) ReadMessageKind(&pc, ex);
  SubnodeList subnodes{};
  LoadMessageSubnodes(stream, node->bidSub, &subnodes, ex);

  uint32_t attachments = 0, recipients = 0;
  int32_t result = ExtractWritten;
  if (subnodes.count != 0) {
    result =
        WriteAttachments(stream, storage, &subnodes, &attachments, progress, progressArgument, ex);
    if (result == ExtractWritten)
      result =
          WriteRecipients(stream, storage, &subnodes, &recipients, progress, progressArgument, ex);
  }

  void* props = nullptr;
  if (result == ExtractWritten) {
    if (WritePropertiesHeader(storage, &props, recipients, attachments, ex) != 0) {
      result = ExtractNoStorage;
    } else {
      if (topLevel) (void)msgout::WriteZeros(props, 8);  // the header's trailing reserved field
      // The writer's own entries stand for the store's: the support mask
      // says how this file holds its strings, and the attachment flag what it
      // holds.
      const OwnTags own{{kTagStoreSupportMask, attachments != 0 ? kTagHasAttachments : 0}};
      result = WriteMessageProperties(stream, storage, props, &pc, &subnodes, progress,
                                      progressArgument, ex, own);
      WriteFixedEntry(props, kTagStoreSupportMask,
                      ex->ndb->variant.wideIds ? 0x00040A60 : 0x00020A60, ex);
      if (attachments != 0) WriteFixedEntry(props, kTagHasAttachments, 1, ex);
      WriteCodepageEntries(&pc, props, ex);
      if (ex->messageKind != ItemKindReport)
        WriteBodyPlaceholders(stream, storage, props, &pc, &subnodes, ex);
      if (topLevel) WriteNameIdStorage(storage, ex);
    }
  }

  PcClose(&pc, ex->ndb);
  ReleaseHandle(&props);
  ReleaseSubnodeList(&subnodes);
  if (topLevel) {
    EndNamedPropertyState(ex);
  } else {
    x.bodySeen = savedBody;
    x.rtfSeen = savedRtf;
    x.rtfInSyncSeen = savedInSync;
  }
  return result;
}
