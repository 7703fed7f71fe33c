// The archive listing: section and field declarations, item records and
// text emission through the host's output callbacks.
#pragma once

#include <cstdint>

#include "ltp/ltp_types.h"
#include "walk/walk_types.h"

struct HostCalls;

// What the listing keeps of an open store: the message NID of every numbered
// item by its number, and the store's record key (the first half of every
// item key).  The item number and labelled-run count it moves live in the
// position record that the host copies, and the output character set is the
// open's; those are reached through the pointers that ListingBind sets, with
// the walk's record (the path levels it filled) and the host calls.
struct ListingState {
  uint32_t* nextItemNumber;
  uint32_t* labelRun;
  const uint32_t* outputCharset;
  const WalkState* walk;
  HostCalls* host;
  uint64_t* itemIndex;
  uint32_t itemIndexTop;
  uint8_t storeRecordKey[16];
};

inline void ListingBind(ListingState* listing, uint32_t* nextItemNumber, uint32_t* labelRun,
                        const uint32_t* outputCharset, const WalkState* walk, HostCalls* host) {
  listing->nextItemNumber = nextItemNumber;
  listing->labelRun = labelRun;
  listing->outputCharset = outputCharset;
  listing->walk = walk;
  listing->host = host;
}

// Declares the section and its twenty fields (65 callback calls).
void DeclareArchiveSection(ListingState* listing);

// One archive item; 1 when the host asked to pause after it, and also when
// the listing must stop at once (an abort was reported: the item could not be
// numbered, nothing of it was emitted).
int EmitArchiveItem(MessageSummary* summary, uint32_t levels, ListingState* listing);
// A recovered message (a node no folder lists, or one found outside the
// B-trees): the recovered record (pstfilter.h, PST_MARK_RECOVERED) with
// `what`, then the item, named under "Recovered" below the store's level.
int EmitRecoveredItem(MessageSummary* summary, uint32_t levels, const char* what,
                      ListingState* listing);
// An item of a kind already settled; `below` (may be null) is a path level
// put under the store's.
int EmitItemOfKind(MessageSummary* summary, ItemKind kind, uint32_t levels, const char* below,
                   ListingState* listing);
// A folder that listed no item: its path (levels as BuildFolderPath filled
// them), ended by the folder mark.
void EmitFolderRecord(uint32_t levels, ListingState* listing);
void EmitItemFields(const MessageSummary& summary, ItemKind kind, ListingState* listing);

void EmitUnits(const uint16_t* units, uint32_t count, ListingState* listing);
void EmitTextValue(const uint16_t* text, uint32_t label, ListingState* listing);
void EmitNumberValue(uint32_t value, uint32_t label, ListingState* listing);
void EmitTimeValue(const TimeRecord* time, uint32_t label, ListingState* listing);
void EmitEntryIdValue(uint64_t rowId, ListingState* listing);
void EmitEmptyValue(ListingState* listing);
