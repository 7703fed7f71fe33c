// The archive listing: section and field declarations, item records and
// text emission through the host's output callbacks.
#pragma once

#include <cstdint>

#include "ltp/ltp_types.h"
#include "walk/walk_types.h"

struct FilterInstance;

// Declares the section and its twenty fields (65 callback calls).
void DeclareArchiveSection(FilterInstance* inst);

// One archive item; 1 when the host asked to pause after it, and also when
// the listing must stop at once (an abort was reported: the item could not be
// numbered, nothing of it was emitted).
int EmitArchiveItem(MessageSummary* summary, uint32_t levels, FilterInstance* inst);
// A folder that listed no item: its path (levels as BuildFolderPath filled
// them), ended by the folder mark.
void EmitFolderRecord(uint32_t levels, FilterInstance* inst);
void EmitItemFields(const MessageSummary& summary, ItemKind kind, FilterInstance* inst);

void EmitUnits(const uint16_t* units, uint32_t count, FilterInstance* inst);
void EmitTextValue(const uint16_t* text, uint32_t label, FilterInstance* inst);
void EmitNumberValue(uint32_t value, uint32_t label, FilterInstance* inst);
void EmitTimeValue(const TimeRecord* time, uint32_t label, FilterInstance* inst);
void EmitEntryIdValue(uint64_t rowId, FilterInstance* inst);
void EmitEmptyValue(FilterInstance* inst);
