// The code page of an ANSI store's 8-bit text, found by the first rule that
// gives one:
//   1. PidTagMessageCodepage (0x3FFD0003) of the message store, else of the
//      first listed message;
//   2. the ANSI code page of the locale: PidTagMessageLocaleId (0x3FF10003)
//      of that message, else the message store's PidTagLocaleId (0x66A10003)
//      or PidTagMessageLocaleId;
//   3. the Windows code page of the family of that message's
//      PidTagInternetCodepage (0x3FDE0003);
//   4. none (the host reads the text as Windows-1252).
// Outlook writes an ANSI store in the ANSI code page of the Windows it runs
// on and often states no code page, while it does state the locale and
// the code page it sends mail in.
//
// The tables are data, in pst_codepage_tables.h (the host reads .msg files by them).
#include <cstdint>

#include "pst_codepage_tables.h"
#include "ltp/ltp.h"
#include "ndb/ndb.h"
#include "walk/walk.h"

namespace {

constexpr uint32_t kTagMessageCodepage = 0x3FFD0003;
constexpr uint32_t kTagMessageLocaleId = 0x3FF10003;
constexpr uint32_t kTagLocaleId = 0x66A10003;
constexpr uint32_t kTagInternetCodepage = 0x3FDE0003;

void Settle(uint32_t codepage, uint32_t tag, uint32_t value, uint32_t holder, WalkState* walk) {
  walk->storeCodepage = codepage;
  walk->storeCodepageTag = tag;
  walk->storeCodepageValue = value;
  walk->storeCodepageHolder = holder;
  walk->storeCodepageKnown = 1;
}

}  // namespace

uint32_t AnsiCodepageOfLocale(uint32_t lcid) { return pst_codepages::AnsiCodepageOfLocale(lcid); }

uint32_t WindowsCodepageOfInternet(uint32_t internetCodepage) {
  return pst_codepages::WindowsCodepageOfInternet(internetCodepage);
}

void NoteStoreCodepageAtOpen(PropContext* storePc, WalkState* walk) {
  if (walk->ndb->variant.wideIds != 0) return;
  uint32_t value = 0;
  if (PcGetSelected(kTagMessageCodepage, storePc, &value) && value != 0) {
    Settle(value, kTagMessageCodepage, value, PST_CODEPAGE_HOLDER_STORE, walk);
    return;
  }
  static constexpr uint32_t kLocaleTags[] = {kTagLocaleId, kTagMessageLocaleId};
  for (const uint32_t tag : kLocaleTags) {
    if (PcGetSelected(tag, storePc, &value) && AnsiCodepageOfLocale(value) != 0) {
      walk->storeLocaleTag = tag;
      walk->storeLocale = value;
      return;
    }
  }
}

void WalkNoteStoreCodepage(HostStream* stream, uint32_t nid, WalkState* walk) {
  if (walk->storeCodepageKnown != 0) return;
  walk->storeCodepageKnown = 1;  // whatever comes of it: asked once
  NodeEntry node{};
  PropContext pc{};
  const bool opened =
      LookupNode(stream, nid, &node, walk->ndb) && PcOpen(stream, node.bidData, &pc, walk->ndb);
  uint32_t value = 0;
  if (opened && PcGetSelected(kTagMessageCodepage, &pc, &value) && value != 0) {
    Settle(value, kTagMessageCodepage, value, PST_CODEPAGE_HOLDER_MESSAGE, walk);
  } else if (opened && PcGetSelected(kTagMessageLocaleId, &pc, &value) &&
             AnsiCodepageOfLocale(value) != 0) {
    Settle(AnsiCodepageOfLocale(value), kTagMessageLocaleId, value, PST_CODEPAGE_HOLDER_MESSAGE,
           walk);
  } else if (walk->storeLocaleTag != 0) {
    Settle(AnsiCodepageOfLocale(walk->storeLocale), walk->storeLocaleTag, walk->storeLocale,
           PST_CODEPAGE_HOLDER_STORE, walk);
  } else if (opened && PcGetSelected(kTagInternetCodepage, &pc, &value) &&
             WindowsCodepageOfInternet(value) != 0) {
    Settle(WindowsCodepageOfInternet(value), kTagInternetCodepage, value,
           PST_CODEPAGE_HOLDER_MESSAGE, walk);
  }
  if (opened) PcClose(&pc, walk->ndb);
}
