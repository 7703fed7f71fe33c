// The stream entry points that drive one store: open (with the store
// password test), the section declaration, the chunked read loop and close.
//
// HostOpenRecord (pstfilter.h): 0-3 out stream kind 5; 4-7 out character
// set of the emitted text; 8-11 in the character set asked for; 16-23 in the
// host context; 24- out the format name, 8-bit, zero-terminated.
//
// PidTagPstPassword (0x67FF0003, [MS-PST] 2.4.8.1 / 5.3) in the message
// store's property context holds the CRC-32 of the 8-bit password.
#include <cstring>

#include "hostcall/host_calls.h"
#include "frame/instance.h"
#include "kestut.h"
#include "listing/listing.h"
#include "ltp/ltp.h"
#include "ndb/ndb.h"
#include "platform/crc32.h"
#include "platform/heap.h"
#include "pstfilter.h"
#include "walk/walk.h"

namespace {

constexpr char kFormatName[] = "Microsoft PST/OST 97-XP";
constexpr uint32_t kStreamKind = 5;
constexpr uint32_t kTagRecordKey = 0x0FF90102;
constexpr uint32_t kTagPstPassword = 0x67FF0003;
constexpr uint32_t kNidMessageStore = 0x21;
constexpr uint32_t kPasswordAnswerBytes = 512;
constexpr uint16_t kAccessCancelled = 20;

static_assert(sizeof kFormatName <= sizeof(HostOpenRecord::formatName));

FilterInstance* AsInstance(FilterHandle h) { return static_cast<FilterInstance*>(h); }

uint32_t OutputCharsetFor(uint16_t format, uint32_t requested) {
  if (format == PST_FORMAT_UNICODE || format == PST_FORMAT_UNICODE4K) return PST_CHARSET_UNICODE;
  if (requested == 0 || requested == 0x000B000B || requested == 0x000B000C)
    return PST_CHARSET_UNICODE;
  return requested;
}

// Clears a buffer that held a password, in a way the compiler keeps.
void SecureZero(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n-- > 0) *b++ = 0;
}

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The value of the first PidTagPstPassword record; false when there is none.
bool FindPasswordChecksum(const PropContext& pc, uint32_t* value) {
  if (pc.records == nullptr) return false;
  for (uint32_t off = 0; off <= pc.recordsSize && pc.recordsSize - off >= 8; off += 8) {
    const uint8_t* rec = pc.records + off;
    const uint32_t tag = (uint32_t{rec[0]} | uint32_t{rec[1]} << 8) << 16 |
                         (uint32_t{rec[2]} | uint32_t{rec[3]} << 8);
    if (tag == kTagPstPassword) {
      *value = ReadU32(rec + 4);
      return true;
    }
  }
  return false;
}

// The walk's item callback: each row goes to the archive listing.
int EmitItem(MessageSummary* summary, uint32_t levels, void* context) {
  return EmitArchiveItem(summary, levels, static_cast<ListingState*>(context));
}

}  // namespace

// Asks the host for the store password until its checksum is `expected`, the
// host cancels (3328) or refuses (11).
int32_t TestStorePassword(HostStream* stream, uint32_t expected, FilterInstance* inst) {
  PasswordRequest request;
  std::memset(&request, 0, sizeof request);
  request.size = sizeof request;
  if (stream->getInfo != nullptr) (void)stream->getInfo(stream, HOST_INFO_FILE_ID, request.fileId);

  HostPathRecord path{};
  if (IOFillDPathName(stream, &path) == -3) return StatusNoStreamPath;
  request.path = path.path;

  uint16_t answer[kPasswordAnswerBytes / 2];
  std::memset(answer, 0, sizeof answer);
  int32_t status = StatusOk;
  for (;;) {
    const uint16_t result =
        UTGetFileAccess(1, &request, answer, kPasswordAnswerBytes, inst->hostContext);
    if (result == kAccessCancelled) {
      status = StatusPasswordCancelled;
      break;
    }
    if (result != 0) {
      status = StatusPasswordRefused;
      break;
    }
    answer[kPasswordAnswerBytes / 2 - 1] = 0;  // a host may fill the buffer unterminated
    char narrow[kPasswordAnswerBytes / 2];
    UTswstrcpy(narrow, answer);
    const bool right = StoreCrc32(narrow, std::strlen(narrow)) == expected;
    SecureZero(narrow, sizeof narrow);
    if (right) break;
  }
  SecureZero(answer, sizeof answer);  // the password stays nowhere after the test
  PlatformFree(path.path);
  return status;
}

// The second half of the open: the message store node, its record key and
// the password test.
int32_t OpenStore(HostStream* stream, FilterInstance* inst) {
  FolderRecord record;
  NodeEntry storeNode{};
  WalkNextFolder(&record, stream, &storeNode, &inst->walk);
  inst->currentFolder = record;
  if (inst->host.aborted != 0) return StatusStoreUnreadable;

  PropContext pc{};
  if (!PcOpen(stream, storeNode.bidData, &pc, &inst->ndb)) return StatusNoStoreNode;
  (void)PcGetSelected(kTagRecordKey, &pc, inst->listing.storeRecordKey);
  // The code page of an ANSI store's 8-bit text, for the host to decode it
  // by; when the store does not say, the first listed message is asked.
  NoteStoreCodepageAtOpen(&pc, &inst->walk);

  if (inst->skipPasswordTest == 0) {
    uint32_t checksum = 0;
    if (FindPasswordChecksum(pc, &checksum) && checksum != 0 && checksum != 0xFFFFFFFFu) {
      const int32_t status = TestStorePassword(stream, checksum, inst);
      if (status != StatusOk) {
        PcClose(&pc, &inst->ndb);
        return status;
      }
    }
  }
  PcClose(&pc, &inst->ndb);
  return StatusOk;
}

extern "C" {

int32_t VwStreamOpen(HostStream* stream, uint16_t format, uint32_t, HostOpenRecord* record,
                     FilterHandle h) {
  FilterInstance* inst = AsInstance(h);
  if (inst == nullptr) return StatusStoreUnreadable;
  // An open that was never closed still holds its heap arrays: release them
  // before the stream data area is cleared.
  VwStreamClose(stream, inst);
  std::memset(static_cast<void*>(inst), 0, kStreamDataSize);
  InstanceBindLayers(inst);
  if (record != nullptr) inst->hostContext = record->hostContext;

  if (stream == nullptr || StreamSeek(stream, HOST_SEEK_END, 0) != 0) return StatusNotSeekable;

  const uint64_t fileSize = StreamTell(stream);
  const HeaderRoots roots = NdbReadHeader(stream, format, &inst->ndb);
  // No walk of a sound tree visits more leaf pages than the file holds pages.
  const uint64_t pageSize = inst->ndb.variant.pageSize;
  inst->walk.leafMoveBudgetFull =
      fileSize == ~uint64_t{0} ? (uint64_t{1} << 24) : fileSize / pageSize + 16;
  inst->walk.leafMoveBudget = inst->walk.leafMoveBudgetFull;

  const uint32_t charset =
      OutputCharsetFor(format, record != nullptr ? record->requestedCharset : 0);
  inst->outputCharset = charset;
  if (record != nullptr) {
    record->streamKind = kStreamKind;
    record->outputCharset = charset;
    std::memcpy(record->formatName, kFormatName, sizeof kFormatName);
  }

  if (!NdbOpenTrees(stream, roots.nbtRootIb, roots.bbtRootIb, &inst->ndb) ||
      inst->host.aborted != 0) {
    VwStreamClose(stream, inst);
    return StatusStoreUnreadable;
  }

  uint32_t skip = 0;
  uint32_t size = sizeof skip;
  if (UTGetGlobalOption(UT_OPTION_SKIP_PASSWORD, &skip, &size) != 0 || skip != 0)
    inst->skipPasswordTest = 1;
  uint32_t emptyFolders = 0;
  size = sizeof emptyFolders;
  if (UTGetGlobalOption(UT_OPTION_LIST_EMPTY_FOLDERS, &emptyFolders, &size) != 0 &&
      emptyFolders != 0)
    inst->listEmptyFolders = 1;
  uint32_t recovered = 0;
  size = sizeof recovered;
  if (UTGetGlobalOption(UT_OPTION_LIST_RECOVERED, &recovered, &size) != 0 && recovered != 0)
    inst->listRecovered = 1;

  const int32_t status = OpenStore(stream, inst);
  if (status != StatusOk || inst->host.aborted != 0) {
    VwStreamClose(stream, inst);
    return status != StatusOk ? status : StatusStoreUnreadable;
  }
  inst->nextRow = 0;
  return StatusOk;
}

int32_t VwStreamSection(HostStream*, FilterHandle h) {
  FilterInstance* inst = AsInstance(h);
  if (inst == nullptr) return 0;
  inst->host.aborted = 0;
  DeclareArchiveSection(&inst->listing);
  return 0;
}

int32_t VwStreamRead(HostStream* stream, FilterHandle h) {
  FilterInstance* inst = AsInstance(h);
  if (inst == nullptr || stream == nullptr) return 0;
  inst->host.aborted = 0;

  // leafPage is not part of the position record: read it again from the
  // saved leaf path, so that a position restored by VwSetData is usable.
  (void)ReadBTreePage(stream, inst->leafPath[0].pageIb, &inst->ndb.leafPage, &inst->ndb);
  if (inst->host.aborted != 0) return 0;

  FolderRecord folder;
  WalkCurrentFolder(&folder, stream, &inst->walk);
  while (folder.folderNid != 0 && inst->host.aborted == 0) {
    // A read pauses only after an item, so a folder resumed past its first
    // row has listed one.
    const bool listedBefore = inst->nextRow != 0;
    const uint32_t numberBefore = inst->nextItemNumber;
    TableContext tc{};
    if (TcOpen(stream, folder.contentsTable.bidData, folder.contentsTable.bidSub, &tc,
               &inst->ndb)) {
      const int paused = ListFolderMessages(stream, &folder, &tc, inst->nextRow, &EmitItem,
                                            &inst->listing, &inst->walk);
      TcClose(&tc, &inst->ndb);
      // currentFolder, nextRow, leafPath, nextItemNumber and labelRun hold
      // the point where the next call goes on.
      if (paused != 0) return 0;
    } else if (folder.folderNid != kNidMessageStore && tc.withoutRows == 0) {
      // The message store's record carries the root folder's node, which
      // is no table; an empty table is no damage.
      WalkNoteSkip(WalkSkip::kFolder, 1, &inst->walk);
    }
    if (inst->host.aborted != 0) return 0;
    if (inst->listEmptyFolders != 0 && folder.folderNid != kNidMessageStore && !listedBefore &&
        inst->nextItemNumber == numberBefore && numberBefore != ~uint32_t{0}) {
      const uint32_t levels = BuildFolderPath(stream, &folder.folderNid, &inst->walk);
      EmitFolderRecord(levels, &inst->listing);
      if (inst->host.aborted != 0) return 0;
    }
    std::memset(&inst->currentFolder, 0, sizeof inst->currentFolder);
    inst->nextRow = 0;
    WalkCurrentFolder(&folder, stream, &inst->walk);
  }
  if (inst->host.aborted != 0) return 0;

  // After the folders: what can be recovered, numbered after the live items.
  if (inst->listRecovered != 0 && inst->nextItemNumber != ~uint32_t{0} &&
      RecoveryBuild(stream, &inst->recovery, &inst->walk)) {
    if (ListRecoveredItems(stream, &inst->recovery, &inst->recoveredNext, &inst->listing,
                           &inst->walk) != 0 ||
        inst->host.aborted != 0)
      return 0;
  }
  if (inst->host.aborted != 0) return 0;

  inst->nextItemNumber = ~uint32_t{0};
  (void)SoEmitMark(&inst->host, 2);
  return 0;
}

void VwStreamClose(HostStream*, FilterHandle h) {
  FilterInstance* inst = AsInstance(h);
  if (inst == nullptr) return;
  inst->host.aborted = 0;
  if (inst->listing.itemIndex != nullptr) PlatformFree(inst->listing.itemIndex);
  inst->listing.itemIndex = nullptr;
  inst->listing.itemIndexTop = 0;
  if (inst->ltp.namedPropMap != nullptr) PlatformFree(inst->ltp.namedPropMap);
  inst->ltp.namedPropMap = nullptr;
  inst->ltp.namedPropCount = 0;
  NameMapRelease(&inst->storeNames);
  RecoveryRelease(&inst->recovery);
  if (inst->walk.extraPathLevels != nullptr) PlatformFree(inst->walk.extraPathLevels);
  inst->walk.extraPathLevels = nullptr;
  inst->walk.extraPathCapacity = 0;
}

}  // extern "C"
