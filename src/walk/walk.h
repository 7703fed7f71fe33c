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

// ANSI stores: the code page of the 8-bit text (store_codepage.cpp gives the
// rules).  At the open, from the message store's context: settled by its
// PidTagMessageCodepage, else its locale is kept for messages without one.
void NoteStoreCodepageAtOpen(PropContext* storePc, FilterInstance* inst);
// At the first listed message `nid`, once per open, when the open did not
// settle it.
void WalkNoteStoreCodepage(HostStream* stream, uint32_t nid, FilterInstance* inst);
// The default ANSI code page of a locale (LCID), 0 for a locale without one.
uint32_t AnsiCodepageOfLocale(uint32_t lcid);
// The Windows code page of an internet code page's script, 0 when it names none.
uint32_t WindowsCodepageOfInternet(uint32_t internetCodepage);

FolderRecord ReadFolderName(FolderRecord* record, HostStream* stream, uint32_t nid,
                            FilterInstance* inst);
// Levels filled (1 or more) in pathLevels / extraPathLevels.
uint32_t BuildFolderPath(HostStream* stream, const uint32_t* folderNid, FilterInstance* inst);
ItemKind ClassifyMessageClass(const uint16_t* messageClass);
