// The store walk: folders in NID order with their contents tables, folder
// paths and item kinds.
#pragma once

#include <cstdint>

#include "ltp/ltp_types.h"
#include "walk/walk_types.h"

struct HostStream;

// Points the walk at the position record fields it moves and at the lower
// layers' records; done whenever the record that holds them is cleared.
inline void WalkBind(WalkState* walk, const WalkPositionFields& at, NdbState* ndb, LtpState* ltp,
                     HostCalls* host) {
  walk->nextRow = at.nextRow;
  walk->nextItemNumber = at.nextItemNumber;
  walk->leafPath = at.leafPath;
  walk->currentFolder = at.currentFolder;
  walk->skipped = at.skipped;
  walk->nameMapEntry = at.nameMapEntry;
  walk->ndb = ndb;
  walk->ltp = ltp;
  walk->host = host;
}

// Receives each row, the number of path levels and the context given to
// ListFolderMessages; non-zero asks to pause.
using ItemEmitter = int (*)(MessageSummary* summary, uint32_t levels, void* context);

FolderRecord WalkNextFolder(FolderRecord* record, HostStream* stream, NodeEntry* entry,
                            WalkState* walk);
FolderRecord WalkCurrentFolder(FolderRecord* record, HostStream* stream, WalkState* walk);
// 1 when the emitter asked to pause, 0 when the table is exhausted or a row
// block cannot be read.
int ListFolderMessages(HostStream* stream, const FolderRecord* folder, TableContext* tc,
                       uint32_t firstRow, ItemEmitter emit, void* context, WalkState* walk);

// Counts what the walk passed over into walk->skipped.  Nothing is counted
// once the store has been exhausted (a read after the end walks nothing new).
enum class WalkSkip { kFolder, kRows, kSubtree };
void WalkNoteSkip(WalkSkip what, uint32_t count, WalkState* walk);

// ANSI stores: the code page of the 8-bit text (store_codepage.cpp gives the
// rules).  At the open, from the message store's context: settled by its
// PidTagMessageCodepage, else its locale is kept for messages without one.
void NoteStoreCodepageAtOpen(PropContext* storePc, WalkState* walk);
// At the first listed message `nid`, once per open, when the open did not
// settle it.
void WalkNoteStoreCodepage(HostStream* stream, uint32_t nid, WalkState* walk);
// The default ANSI code page of a locale (LCID), 0 for a locale without one.
uint32_t AnsiCodepageOfLocale(uint32_t lcid);
// The Windows code page of an internet code page's script, 0 when it names none.
uint32_t WindowsCodepageOfInternet(uint32_t internetCodepage);

FolderRecord ReadFolderName(FolderRecord* record, HostStream* stream, uint32_t nid,
                            WalkState* walk);
// Levels filled (1 or more) in pathLevels / extraPathLevels.
uint32_t BuildFolderPath(HostStream* stream, const uint32_t* folderNid, WalkState* walk);
ItemKind ClassifyMessageClass(const uint16_t* messageClass);
