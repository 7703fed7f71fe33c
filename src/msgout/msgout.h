// The message-file writer: one message of the store written as an Outlook
// message file ([MS-OXMSG]) into storages and streams that the host makes.
//
// Layout of the file, per object (message, recipient, attachment, embedded
// message):
//   __properties_version1.0          header, then one 16-byte entry per property
//   __substg1.0_TTTTTTTT             value stream of tag T (variable-size values)
//   __substg1.0_TTTTTTTT-NNNNNNNN    value N of a multi-valued string or binary
//   __recip_version1.0_#NNNNNNNN     storage of recipient N (message only)
//   __attach_version1.0_#NNNNNNNN    storage of attachment N (message only)
//   __substg1.0_3701000D             embedded message or OLE storage (attachment)
//   __nameid_version1.0              named-property mapping (top-level only)
//
// Handles are host objects from IOCreate; each begins with the host stream's
// table of operations (close at 0, write at 16).  Functions answering int
// return non-zero for success unless stated.
#pragma once

#include <cstdint>

#include "ltp/ltp_types.h"
#include "msgout/msgout_types.h"
#include "ndb/ndb_types.h"
#include "pstfilter.h"

struct HostStream;

// Results of the driver and of the message writer.
enum ExtractResult : int32_t {
  ExtractWritten = 0,
  ExtractNoStorage = 1,     // the root storage or the property stream cannot be made
  ExtractNoProperties = 9,  // the node holds no readable property context
  ExtractCancelled = 20,    // the progress function asked to stop
};

// ---- driver and message storage ----
int32_t ExtractMessageItem(HostStream* stream, uint64_t hostObject, const NodeEntry* node,
                           ProgressFn progress, void* progressArgument, ExtractState* ex);
int32_t WriteMessageStorage(HostStream* stream, void* storage, const NodeEntry* node,
                            ProgressFn progress, void* progressArgument, ExtractState* ex);
// 0 on success (the host's answer otherwise).
int32_t CreateSubStorage(const uint16_t* name, void* parent, void** out);
int32_t CreateSubStream(const uint16_t* name, void* parent, void** out);
int32_t CreateIndexedStorage(void* parent, const char* prefix, uint32_t number, void** out);
void ReleaseHandle(void** handle);

// ---- names ----
constexpr int kStreamNameUnits = 32;  // a compound-file name: 31 units and a terminator
// "__substg1.0_" + 8 uppercase hex digits of the tag.
void MakeValueStreamName(uint32_t tag, uint16_t* name);
// Appends "-" + 8 uppercase hex digits of the index.
void AppendIndexSuffix(uint16_t* name, uint32_t index);
// ASCII text widened into name (at most kStreamNameUnits - 1 units).
void MakeFixedName(const char* text, uint16_t* name);

// ---- property stream and values ----
constexpr uint32_t kNoCount = 0xFFFFFFFF;  // recipients and attachments: 8-byte header
int32_t WritePropertiesHeader(void* storage, void** stream, uint32_t recipients,
                              uint32_t attachments, ExtractState* ex);
void WriteFixedEntry(void* propStream, uint32_t tag, uint64_t value, ExtractState* ex);
// Tags that the caller enters itself (fixed entries); the context's records
// of these tags are left out, so that no tag is entered twice.
struct OwnTags {
  uint32_t tags[2];
};
int32_t WriteMessageProperties(HostStream* stream, void* storage, void* propStream, PropContext* pc,
                               const SubnodeList* subnodes, ProgressFn progress,
                               void* progressArgument, ExtractState* ex,
                               const OwnTags& own = OwnTags{});
uint32_t WriteValueStream(HostStream* stream, void* storage, PropContext* pc,
                          const SubnodeList* subnodes, uint32_t tag, uint32_t hnid,
                          ExtractState* ex);
// The body and RTF a message without them is given (the RTF encapsulates
// the plain body, see rtf_body.cpp).
void WriteBodyPlaceholders(HostStream* stream, void* storage, void* propStream, PropContext* pc,
                           const SubnodeList* subnodes, ExtractState* ex);

// ---- recipients and attachments ----
int32_t WriteAttachments(HostStream* stream, void* storage, const SubnodeList* subnodes,
                         uint32_t* count, ProgressFn progress, void* progressArgument,
                         ExtractState* ex);
int32_t WriteRecipients(HostStream* stream, void* storage, const SubnodeList* subnodes,
                        uint32_t* count, ProgressFn progress, void* progressArgument,
                        ExtractState* ex);
int WriteRecipient(HostStream* stream, void* storage, uint32_t row, TableContext* tc,
                   const uint8_t* data, uint32_t length, ExtractState* ex);

// ---- embedded objects and progress ----
void WriteEmbeddedObject(HostStream* stream, void* storage, uint32_t tag, const uint8_t* item,
                         const SubnodeList* subnodes, ExtractState* ex);
int32_t ReportProgress(HostStream* stream, uint32_t done, uint32_t all, uint32_t mode,
                       uint32_t base, ProgressFn progress, void* progressArgument);

// ---- named-property mapping ----
// Replaces *tag (id 0x8000 and up) by its number in the message file, or by
// 0 when the property is not carried.
void MapNamedPropertyTag(uint32_t* tag, ExtractState* ex);
void WriteNameIdStorage(void* storage, ExtractState* ex);
int OpenNameIdStorage(void* storage, ExtractState* ex);
void WriteNameIdEntry(const NamedSlot* slot, uint32_t index, ExtractState* ex);
int AppendBucketEntry(void* storage, uint32_t id, uint16_t kind, uint16_t index, uint32_t bucket,
                      ExtractState* ex);
void WriteNameIdGuids(ExtractState* ex);
// Closes the mapping's storage and streams and clears every numbering.
void EndNamedPropertyState(ExtractState* ex);
