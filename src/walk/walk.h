// The store walk: folders in NID order with their contents tables, folder
// paths and item kinds.
#pragma once

#include <cstdint>

#include "ltp/ltp_types.h"
#include "walk/walk_types.h"

struct FilterInstance;
struct HostStream;

// Receives each row and the number of path levels; non-zero asks to pause.
using ItemEmitter = int (*)(MessageSummary* summary, uint32_t levels, FilterInstance* inst);

FolderRecord WalkNextFolder(FolderRecord* record, HostStream* stream, NodeEntry* entry,
                            FilterInstance* inst);
FolderRecord WalkCurrentFolder(FolderRecord* record, HostStream* stream, FilterInstance* inst);
// 1 when the emitter asked to pause, 0 when the table is exhausted or a row
// block cannot be read.
int ListFolderMessages(HostStream* stream, const FolderRecord* folder, TableContext* tc,
                       uint32_t firstRow, ItemEmitter emit, FilterInstance* inst);

// Counts what the walk passed over into inst->skipped.  Nothing is counted
// once the store has been exhausted (a read after the end walks nothing new).
enum class WalkSkip { kFolder, kRows, kSubtree };
void WalkNoteSkip(WalkSkip what, uint32_t count, FilterInstance* inst);

// ANSI stores: looks up PidTagMessageCodepage of message `nid` for
// inst->storeCodepage, once per open (the message store's own value, read
// at the open, comes first).
void WalkNoteStoreCodepage(HostStream* stream, uint32_t nid, FilterInstance* inst);

FolderRecord ReadFolderName(FolderRecord* record, HostStream* stream, uint32_t nid,
                            FilterInstance* inst);
// Levels filled (1 or more) in pathLevels / extraPathLevels.
uint32_t BuildFolderPath(HostStream* stream, const uint32_t* folderNid, FilterInstance* inst);
ItemKind ClassifyMessageClass(const uint16_t* messageClass);
