// The host's output sink: registers every callback number the filter calls,
// records each call with its arguments, and builds the listing model (the
// section, its field declarations and every item with its twenty values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/filter_loader.h"
#include "pstfilter.h"

struct SinkCall {
  int number = 0;
  uint64_t args[4] = {};       // integer arguments in order (pointers excluded)
  std::vector<uint8_t> value;  // SOEmitValue: the bytes of the value
  std::string text;            // SOSectionTitle
};

struct FieldDecl {
  uint32_t width, caption, third, display, flags, valueType;
};

struct FieldValue {
  enum Kind { Empty, Text, Number, Time, Key } kind = Empty;
  std::u16string text;
  uint32_t number = 0;
  double time = 0;
  ItemKey key{};
  bool labelled = false;
  uint32_t label = 0;
  uint32_t run = 0;
};

constexpr int kFieldCount = 20;

struct ListedItem {
  // Field 1 split at its zero units: the path levels, store name first, then
  // the message name ending ".msg".
  std::vector<std::u16string> nameParts;
  FieldValue fields[kFieldCount];  // fields[0] is the item name (no value kind)
  // A recovered item (the session's listRecovered): "orphan" or "deleted",
  // then ";missing=" and the parts that could not be read; "" for the rest.
  std::string recovered;
};

class RecordingSink {
 public:
  RecordingSink() = default;
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  // Registers every callback with the instance (after VwLocalUp) and sets
  // the user values to this sink.
  void Attach(const FilterApi& api, FilterHandle instance);

  // Answer 1 to the item mark after every `n` items (0 = never pause).
  uint32_t pauseEvery = 0;
  bool recordCalls = true;
  bool keepItems = true;
  std::function<void(const ListedItem&)> onItem;
  // A folder record (the session's listEmptyFolders): nameParts are the
  // folder's path, the store's name first and the folder's own name last,
  // then one empty part; no field has a value.
  std::function<void(const ListedItem&)> onFolder;
  // The store's stream: an item finished after its store changed (see
  // StreamChanged) is dropped, and the read is asked to pause.
  HostStream* guardStream = nullptr;

  std::vector<SinkCall> calls;
  std::string sectionTitle;
  std::vector<FieldDecl> fields;
  std::vector<ListedItem> items;
  uint64_t itemCount = 0;
  uint64_t folderCount = 0;  // folder records
  int endMarks = 0;
  int abortCalls = 0;
  uint32_t lastAbortCode = 0;

  // Starts the count of items before the next pause afresh.
  void ResetPauseCount() { sinceItemPause_ = 0; }

  // One unit of text, without a call record (the listing path's most
  // frequent callback).
  void OnUnit(uint16_t unit) {
    if (!AppendUnit(unit)) OnUnitSlow(unit);
  }
  // The common case inline: a unit of a field's text with room for it.  The
  // zero units that end the item name's path levels are kept with the rest
  // and split off when the field ends.
  bool AppendUnit(uint16_t unit) {
    if (unitEnd_ == unitLimit_) return false;
    *unitEnd_++ = static_cast<char16_t>(unit);
    return true;
  }
  // A unit that needs more room.
  void OnUnitSlow(uint16_t unit);

  // Called by the static trampolines: records the call (when recordCalls is
  // set) and passes it on to the handlers below.
  int32_t OnCall(int number, const uint64_t* args, int nargs, const void* ptr, const char* text);

  // The listing's callbacks, one handler each; the trampolines call them
  // straight when no call record is kept.
  void OnTextValueStart() { textStarted_ = true; }
  void OnLabelOpen(uint32_t run, uint32_t label) {
    pending_.labelled = true;
    pending_.run = run;
    pending_.label = label;
  }
  void OnControl(uint32_t code) {
    if (code == 13) FinishField();
  }
  // The bytes of the value are read by the declared type of the field;
  // returns how many were read.
  size_t OnValue(const void* value);
  int32_t OnMark(uint32_t kind);

 private:
  void FinishField();
  // Field 0: every part of the item name up to its last zero unit becomes a
  // name part; the units after it are left as the field's text.
  void SplitNameParts();
  void AddNamePart(const char16_t* units, size_t count);
  void ResetCurrent();
  void CompleteCurrent();
  ListedItem current_;
  // With keepItems off, the strings of the finished item's name parts wait
  // here to be filled again, so that a listing allocates nothing per item.
  std::vector<std::u16string> spareParts_;
  size_t partsUsed_ = 0;  // name parts of the current item filled so far
  int fieldIndex_ = 0;
  // The units of the field being read: units_.data() up to unitEnd_ (a
  // buffer that only grows, so that a unit costs a store and a compare).
  std::vector<char16_t> units_;
  char16_t* unitEnd_ = nullptr;
  char16_t* unitLimit_ = nullptr;
  size_t UnitCount() const {
    return unitEnd_ == nullptr ? 0 : static_cast<size_t>(unitEnd_ - units_.data());
  }
  bool textStarted_ = false;
  bool valueSet_ = false;
  FieldValue pending_;
  std::string pendingRecovered_;  // the recovered record before the current item
  uint32_t sinceItemPause_ = 0;
  FieldDecl decl_{};
};
