// Archive items: one per contents-table row.
//
// An item is its name (field 1: the folder path from the store's display
// name down to the message's folder, each level ended by a zero unit, then
// the message's name and ".msg", then code 13), the values of fields 2 to 17
// by the kind of the message, the display kind (18), the item kind code (19)
// and the 16-byte item key (20), which the item mark SOEmitMark(5) ends.
//
// With UT_OPTION_LIST_EMPTY_FOLDERS, a folder that lists no item is given a
// folder record instead (pstfilter.h): its path alone, unnumbered.
//
// Every numbered item records its message NID in itemIndex, by item number,
// so that an extraction request can name the item by its number.
#include <cstring>

#include "hostcall/host_calls.h"
#include "listing/listing.h"
#include "listing/listing_internal.h"
#include "platform/heap.h"
#include "platform/wide_text.h"
#include "walk/walk.h"

namespace {

constexpr uint32_t kEndOfValue = 13;
constexpr uint16_t kMarkItem = 5;
constexpr uint32_t kAbortNoMemory = 461;
constexpr uint32_t kUnnumbered = 0xFFFFFFFF;
constexpr uint32_t kIndexSlack = 256;  // entries kept beyond the highest number
constexpr uint64_t kAllocLimit = uint64_t{1} << 32;

// Labels of fields 2 to 17.
enum : uint32_t {
  kLabelSender = 79484,
  kLabelTo = 79466,
  kLabelCc = 79467,
  kLabelSubject = 79469,
  kLabelSize = 79488,
  kLabelDelivered = 79487,
  kLabelSubmitted = 79491,
  kLabelModified = 79489,
  kLabelImportance = 79474,
  kLabelSensitivity = 79475,
  kLabelStatus = 79471,
  kLabelFlags = 79470,
  kLabelOtherTo = 79564,
  kLabelContactName = 79477,
  kLabelOtherSender = 79645,
};

constexpr uint16_t kNoName[] = {'N', 'o', ' ', 'N', 'a', 'm', 'e'};
constexpr char kExtension[] = ".msg";
constexpr char kRecoveredFolder[] = "Recovered";

uint32_t KindCode(ItemKind kind) {
  switch (kind) {
    case ItemKindContact: return 0x00040000;
    case ItemKindAppointment: return 0x00050000;
    case ItemKindSticky: return 0x00060000;
    case ItemKindTask: return 0x00070000;
    case ItemKindActivity: return 0x00080000;
    default: return 0x00030000;
  }
}

uint32_t DisplayKind(ItemKind kind, uint32_t readState) {
  if (kind == ItemKindNote) return readState != 0 ? readState : ItemKindNote;
  return kind;
}

// Stores the row ID under the next item number.  The index is kept at the
// highest number + 256 entries; its size is worked out in 64 bits, and a
// size the heap cannot give (a restored nextItemNumber near 2^32 would wrap a
// 32-bit n x 8 + 2,048) is refused like a failed allocation: SOAbort(461)
// and nothing written.
[[nodiscard]] int RecordItemNumber(uint64_t rowId, ListingState* listing) {
  if (*listing->nextItemNumber == kUnnumbered) return 1;
  uint32_t n = *listing->nextItemNumber;
  if (listing->itemIndex == nullptr || n >= listing->itemIndexTop) {
    uint64_t entries = uint64_t{n} + kIndexSlack;
    uint64_t bytes = entries * sizeof(uint64_t);
    if (bytes >= kAllocLimit) {
      SoAbort(listing->host, kAbortNoMemory);
      return 0;
    }
    uint64_t oldEntries =
        listing->itemIndex == nullptr ? 0 : uint64_t{listing->itemIndexTop} + kIndexSlack;
    auto* grown = static_cast<uint64_t*>(PlatformAlloc(listing->itemIndex, bytes));
    if (grown == nullptr) {  // the old array is gone with the failed reallocation
      listing->itemIndex = nullptr;
      listing->itemIndexTop = 0;
      SoAbort(listing->host, kAbortNoMemory);
      return 0;
    }
    // A reallocation leaves the new tail as it was; clear it so that numbers
    // skipped by a restored position never name a stray NID.
    if (oldEntries != 0 && oldEntries < entries)
      std::memset(grown + oldEntries, 0, (entries - oldEntries) * sizeof(uint64_t));
    listing->itemIndex = grown;
    listing->itemIndexTop = n;
  }
  listing->itemIndex[n] = rowId;
  *listing->nextItemNumber = n + 1;
  return 1;
}

void EmitNameText(const uint16_t* units, uint32_t count, ListingState* listing) {
  if (count == 0)
    EmitUnits(kNoName, sizeof(kNoName) / sizeof(kNoName[0]), listing);
  else
    EmitUnits(units, count, listing);
  SoEmitUnit(listing->host, 0);
}

// Field 1.  Levels run from L - 1 (the store) down to 0 (the message's
// folder); 0 to 9 are inline, 10 and up in extraPathLevels.  `below` (ASCII,
// may be null) is one more level under the store's.
void EmitPathLevels(uint32_t levels, ListingState* listing, const char* below = nullptr) {
  const WalkState* walk = listing->walk;
  uint32_t available = kPathLevelsInline;
  if (walk->extraPathLevels != nullptr) available += walk->extraPathCapacity;
  if (levels > available) levels = available;

  for (uint32_t level = levels; level-- > 0;) {
    const PathLevel& p = level < kPathLevelsInline
                             ? walk->pathLevels[level]
                             : walk->extraPathLevels[level - kPathLevelsInline];
    uint32_t length = p.length < kPathLevelUnits ? p.length : kPathLevelUnits;
    EmitNameText(p.name, length, listing);
    if (below != nullptr && level + 1 == levels) {
      for (const char* c = below; *c != 0; ++c) SoEmitUnit(listing->host, static_cast<uint8_t>(*c));
      SoEmitUnit(listing->host, 0);
    }
  }
}

void EmitItemName(const uint16_t* name, uint32_t nameLength, uint32_t levels, const char* below,
                  ListingState* listing) {
  const HostCalls* host = listing->host;
  SoTextValueStart(host);
  EmitPathLevels(levels, listing, below);
  EmitUnits(name, nameLength, listing);
  for (const char* c = kExtension; *c != 0; ++c) SoEmitUnit(host, static_cast<uint8_t>(*c));
  SoEmitControl(host, kEndOfValue);
}

}  // namespace

void EmitFolderRecord(uint32_t levels, ListingState* listing) {
  if (listing->host->aborted != 0) return;
  SoTextValueStart(listing->host);
  EmitPathLevels(levels, listing);
  SoEmitControl(listing->host, kEndOfValue);
  (void)SoEmitMark(listing->host, PST_MARK_FOLDER);
}

int EmitArchiveItem(MessageSummary* summary, uint32_t levels, ListingState* listing) {
  if (listing->host->aborted != 0) return 1;
  ItemKind kind = ClassifyMessageClass(summary->messageClass);
  if (kind == ItemKindIpm) return 0;
  return EmitItemOfKind(summary, kind, levels, nullptr, listing);
}

int EmitRecoveredItem(MessageSummary* summary, uint32_t levels, const char* what,
                      ListingState* listing) {
  if (listing->host->aborted != 0) return 1;
  const HostCalls* host = listing->host;
  SoTextValueStart(host);
  for (const char* c = what; *c != 0; ++c) SoEmitUnit(host, static_cast<uint8_t>(*c));
  SoEmitControl(host, kEndOfValue);
  (void)SoEmitMark(host, PST_MARK_RECOVERED);
  ItemKind kind = ClassifyMessageClass(summary->messageClass);
  if (kind == ItemKindIpm) kind = ItemKindNote;  // listed all the same: nothing else shows it
  return EmitItemOfKind(summary, kind, levels, kRecoveredFolder, listing);
}

int EmitItemOfKind(MessageSummary* summary, ItemKind kind, uint32_t levels, const char* below,
                   ListingState* listing) {
  if (kind == ItemKindReport) kind = ItemKindNote;

  if (!RecordItemNumber(summary->rowId, listing)) return 1;

  uint32_t displayKind = DisplayKind(kind, summary->readState);
  uint32_t kindCode = KindCode(kind);

  // The message's name: a contact's display name (its subject when it has
  // none), any other item's subject; without its marker; the class when
  // nothing is left.
  const uint16_t* name = summary->subject;
  if (kind == ItemKindContact) {
    uint32_t n = static_cast<uint32_t>(WideLength(summary->displayName, kSummaryTextUnits));
    summary->displayNameLength = static_cast<uint16_t>(n);
    if (n != 0) name = summary->displayName;
  }
  uint32_t nameLength = static_cast<uint32_t>(WideLength(name, kSummaryTextUnits));
  uint32_t skip = SubjectMarkerUnits(name);
  name += skip;
  nameLength -= skip;
  if (nameLength == 0) {
    name = summary->messageClass;
    nameLength = static_cast<uint32_t>(WideLength(name, kSummaryTextUnits));
  }

  EmitItemName(name, nameLength, levels, below, listing);
  EmitItemFields(*summary, kind, listing);

  const HostCalls* host = listing->host;
  SoEmitValue(host, &displayKind);
  SoEmitControl(host, kEndOfValue);
  SoEmitValue(host, &kindCode);
  SoEmitControl(host, kEndOfValue);
  ItemKey key{16, static_cast<uint32_t>(summary->rowId >> 32),
              static_cast<uint32_t>(summary->rowId)};
  SoEmitValue(host, &key);

  int32_t answer = SoEmitMark(host, kMarkItem);
  return (answer & 0xFFFF) == 1 ? 1 : 0;
}

// Fields 2 to 17.  Notes carry sender and To in fields 2 and 3; contacts
// and appointments their To in 14 and every kind but notes its sender in 16.
void EmitItemFields(const MessageSummary& s, ItemKind kind, ListingState* listing) {
  bool note = kind != ItemKindContact && kind != ItemKindAppointment && kind != ItemKindSticky &&
              kind != ItemKindTask && kind != ItemKindActivity;
  bool contact = kind == ItemKindContact;
  bool otherTo = contact || kind == ItemKindAppointment;

  auto textOrEmpty = [listing](bool filled, const uint16_t* text, uint32_t label) {
    if (filled)
      EmitTextValue(text, label, listing);
    else
      EmitEmptyValue(listing);
  };

  textOrEmpty(note, s.senderName, kLabelSender);                // 2
  textOrEmpty(!otherTo, s.displayTo, kLabelTo);                 // 3
  EmitTextValue(s.displayCc, kLabelCc, listing);                // 4
  textOrEmpty(!contact, s.subject, kLabelSubject);              // 5
  EmitNumberValue(s.messageSize, kLabelSize, listing);          // 6
  EmitTimeValue(&s.deliveryTime, kLabelDelivered, listing);     // 7
  EmitTimeValue(&s.submitTime, kLabelSubmitted, listing);       // 8
  EmitTimeValue(&s.modificationTime, kLabelModified, listing);  // 9
  EmitNumberValue(s.importance, kLabelImportance, listing);     // 10
  EmitNumberValue(s.sensitivity, kLabelSensitivity, listing);   // 11
  EmitNumberValue(s.status, kLabelStatus, listing);             // 12
  EmitNumberValue(s.flags, kLabelFlags, listing);               // 13
  textOrEmpty(otherTo, s.displayTo, kLabelOtherTo);             // 14
  textOrEmpty(contact, s.displayNameLength != 0 ? s.displayName : s.subject,
              kLabelContactName);                       // 15
  textOrEmpty(!note, s.senderName, kLabelOtherSender);  // 16
  EmitEntryIdValue(s.rowId, listing);                   // 17
}
