// The message-file writer's record, held in the instance: what it is bound
// to (the lower layers' records and the open's settings), then the
// per-extraction state.  One instance carries at most one extraction at a
// time; the per-extraction state is cleared when the extraction ends, on
// every path.
#pragma once

#include <cstdint>

#include "ltp/ltp_types.h"
#include "ndb/ndb_types.h"
#include "walk/walk_types.h"

struct HostCalls;

// Embedded messages nest at most this deep below the top-level message.
// Real stores nest a handful of levels; a damaged store may nest without end
// or in a cycle.
constexpr uint16_t kMaxEmbedDepth = 32;
constexpr int kBucketCount = 31;
constexpr int kPropertySetCount = 7;

// A numbered named property of the message file, by output index.  With the
// known names only: lid and setIndex (0-6 PropertySetGuidTable, 7 and 8 the
// string name "Keywords", lid 0).  With the store's whole map: lid is the
// LID or the name's offset in the store's string stream, guidIndex the
// store's GUID index.
struct NamedSlot {
  uint32_t lid;
  uint32_t setIndex;
  uint16_t guidIndex;
  uint16_t isString;
};

struct BucketStream {
  void* handle;
  uint32_t open;
};

// One level of the chain of messages being written (top-level first): an
// embedded message whose data or subnode tree repeats a level above it is a
// cycle and is not followed.
struct EmbedLevel {
  uint64_t bidData;
  uint64_t bidSub;
};

struct ExtractState {
  // Set by ExtractBind, kept across extractions: the lower layers' records,
  // the walk's (the store's code page), the store's whole name-to-id map
  // and the open's output character set.
  NdbState* ndb;
  LtpState* ltp;
  HostCalls* host;
  const WalkState* walk;
  StoreNameMap* storeNames;
  const uint32_t* outputCharset;
  uint32_t messageKind;  // the kind of the message being written
  // Set while a subject (its marker stripped) or an ANSI store's UTF-16 text
  // narrowed to 8 bits is written.
  uint16_t subjectMarkerMode;
  uint32_t narrowToAnsi;
  uint32_t bodySeen;       // the current message's body (id 0x1000) was written
  uint32_t rtfSeen;        // its compressed RTF (id 0x1009) was written
  uint32_t rtfInSyncSeen;  // PidTagRtfInSync or its placeholder was written
  uint32_t noRtfPlaceholder;  // the request's bit 1: no RTF made for a message without one
  uint16_t embedDepth;     // 0 for the top-level message
  uint32_t progressMode;   // 0, 33 or 50
  uint32_t progressBase;   // 0, 33, 50 or 66
  // Named properties numbered in this extraction: a heap array grown in
  // steps, at most kMaxNamedSlots (the ids 0x8000 to 0xFFFE).
  NamedSlot* assignedNamed;
  uint32_t assignedCapacity;
  uint32_t assignedCount;
  uint32_t usedSets[kPropertySetCount];
  uint8_t usedSetCount;
  // 1: only the well-known LIDs and "Keywords" are carried (host option);
  // 0: every named property of the store's map.
  uint32_t knownNamedOnly;
  // The store's whole map: the GUIDs used, in the order first met (16 bytes
  // each), and the string stream as written so far.
  uint8_t* usedGuids;
  uint32_t usedGuidCount;
  uint32_t usedGuidCapacity;
  void* stringStream;
  uint32_t stringBytes;
  BucketStream bucketStreams[kBucketCount];
  void* nameIdStorage;
  void* guidStream;
  void* entryStream;
  // Set when something the message holds could not be written (a nesting
  // bound or cycle met, the work budget spent): the extraction is reported
  // as failed.
  uint32_t failed;
  // Storages and streams that this extraction may still create: linear in
  // the store's size, so that a damaged store whose objects share or repeat
  // subtrees ends in bounded work.
  uint64_t objectBudget;
  // Bytes one value may come to: what the store can hold (its size; for the
  // 4 KiB variant, whose blocks are compressed, a multiple of it).
  uint64_t valueByteLimit;
  EmbedLevel chain[kMaxEmbedDepth + 1];
};

constexpr uint32_t kMaxNamedSlots = 0x7FFF;

// Points the writer at the records and settings it reads; done whenever the
// record that holds them is cleared.
inline void ExtractBind(ExtractState* ex, NdbState* ndb, LtpState* ltp, HostCalls* host,
                        const WalkState* walk, StoreNameMap* storeNames,
                        const uint32_t* outputCharset) {
  ex->ndb = ndb;
  ex->ltp = ltp;
  ex->host = host;
  ex->walk = walk;
  ex->storeNames = storeNames;
  ex->outputCharset = outputCharset;
}
