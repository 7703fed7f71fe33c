// The exported entry points that manage instances and callbacks, and the
// table of routines handed to the host.
#include <cstring>

#include "frame/instance.h"
#include "platform/heap.h"
#include "pstfilter.h"

namespace {

FilterInstance* AsInstance(FilterHandle h) { return static_cast<FilterInstance*>(h); }

template <typename F>
void (*AsRoutine(F f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

void ResetRoutines(FilterInstance* inst) {
  for (auto& r : inst->host.routines) r = &SODummy;
}

}  // namespace

extern "C" {

void VwGetRtns(void (**table)(void), uint16_t version) {
  if (table == nullptr) return;
  if (version != 0) {
    table[RTN_STREAM_OPEN] = AsRoutine(&VwStreamOpen);
    table[RTN_STREAM_SECTION] = AsRoutine(&VwStreamSection);
    table[RTN_STREAM_READ] = AsRoutine(&VwStreamRead);
    table[RTN_STREAM_SEEK] = AsRoutine(&VwStreamSeek);
    table[RTN_STREAM_TELL] = AsRoutine(&VwStreamTell);
    table[RTN_GET_INFO] = AsRoutine(&VwGetInfo);
    table[RTN_GET_DATA] = AsRoutine(&VwGetData);
    table[RTN_SET_DATA] = AsRoutine(&VwSetData);
    table[RTN_LOCAL_UP] = AsRoutine(&VwLocalUp);
    table[RTN_LOCAL_DOWN] = AsRoutine(&VwLocalDown);
    table[RTN_ALLOC_PROC] = AsRoutine(&VwAllocProc);
    table[RTN_FREE_PROC] = AsRoutine(&VwFreeProc);
    table[RTN_SET_USER] = AsRoutine(&VwSetUser);
    table[RTN_SET_SO_RTN] = AsRoutine(&VwSetSoRtn);
    table[RTN_STREAM_CLOSE] = AsRoutine(&VwStreamClose);
    table[15] = nullptr;
    table[16] = nullptr;
    table[RTN_DUMMY] = &SODummy;
  }
  if (version >= 19) table[RTN_DO_SPECIAL] = AsRoutine(&VwDoSpecial);
  if (version >= 23)
    for (int i = 19; i <= 22; ++i) table[i] = nullptr;
  if (version >= 30)
    for (int i = 23; i <= 33; ++i) table[i] = nullptr;
  table[34] = nullptr;
  table[35] = nullptr;
}

int32_t VwGetInfo(void* out, uint16_t code) {
  if (out == nullptr) return 0;
  auto put16 = [out](uint16_t v) { std::memcpy(out, &v, 2); };
  auto put32 = [out](uint32_t v) { std::memcpy(out, &v, 4); };
  switch (code) {
    case 1: put16(static_cast<uint16_t>(kPositionRecordSize)); return 1;
    case 2: put16(static_cast<uint16_t>(kStreamDataSize)); return 1;
    case 3: put16(10984); return 1;
    case 4: put16(400); return 1;
    case 5: put16(440); return 1;
    case 6: put16(2); return 1;
    case 7: {
      const uint16_t ids[2] = {PST_FORMAT_ANSI, PST_FORMAT_UNICODE};
      std::memcpy(out, ids, sizeof ids);
      return 1;
    }
    case 8: std::memcpy(out, __DATE__, 12); return 1;  // "Mmm dd yyyy" and its zero
    case 9: std::memcpy(out, __TIME__, 9); return 1;   // "hh:mm:ss" and its zero
    case 10:
    case 11: put16(0); return 1;
    case 12: put32(0x12345678); return 1;
    case 13: put32(0); return 1;
    case PST_INFO_WALK_SKIPS:
    case PST_INFO_STORE_CODEPAGE:
    case PST_INFO_CODEPAGE_SOURCE: {
      // The record names the instance it asks about in its first field.
      FilterHandle h = nullptr;
      std::memcpy(&h, out, sizeof h);
      const FilterInstance* inst = AsInstance(h);
      if (inst == nullptr || inst->self != inst) return 0;
      if (code == PST_INFO_WALK_SKIPS) {
        PstWalkSkips r{h, inst->skipped.folders, inst->skipped.rows, inst->skipped.subtrees, 0};
        std::memcpy(out, &r, sizeof r);
      } else if (code == PST_INFO_STORE_CODEPAGE) {
        PstStoreCodepage r{h, inst->walk.storeCodepage, inst->walk.storeCodepageKnown};
        std::memcpy(out, &r, sizeof r);
      } else {
        PstCodepageSource r{h, inst->walk.storeCodepageTag, inst->walk.storeCodepageValue,
                            inst->walk.storeCodepageHolder, 0};
        std::memcpy(out, &r, sizeof r);
      }
      return 1;
    }
    default: return 0;
  }
}

FilterHandle VwAllocProc(void) {
  auto* inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
  if (inst == nullptr) return nullptr;
  std::memset(static_cast<void*>(inst), 0, sizeof(FilterInstance));
  ResetRoutines(inst);
  InstanceBindLayers(inst);
  inst->self = inst;
  return inst;
}

void VwFreeProc(FilterHandle h) {
  FilterInstance* inst = AsInstance(h);
  if (inst == nullptr || inst->self == nullptr) return;
  PlatformFree(inst->self);
}

void VwSetUser(uint64_t user1, uint64_t user2, FilterHandle h) {
  FilterInstance* inst = AsInstance(h);
  if (inst == nullptr) return;
  inst->host.userValue1 = user1;
  inst->host.userValue2 = user2;
}

void VwSetSoRtn(int16_t number, void (*routine)(void), FilterHandle h) {
  FilterInstance* inst = AsInstance(h);
  if (inst == nullptr || number < 1 || number > SO_MAX_NUMBER) return;
  if (number == SO_IGNORED_119 || number == SO_IGNORED_120) return;
  if (routine == nullptr) routine = &SODummy;
  inst->host.routines[number] = routine;
  if (number == SO_REPLACES_4) inst->host.routines[SO_EMIT_MARK_ALIAS] = routine;
}

void VwLocalUp(uint64_t value, uint64_t* where, FilterHandle h) {
  if (where != nullptr) *where = value;
  FilterInstance* inst = AsInstance(h);
  if (inst != nullptr) ResetRoutines(inst);
}

void VwLocalDown(uint64_t value, uint64_t* where) {
  if (where != nullptr) *where = value;
}

void VwGetData(void* buffer, FilterHandle h) {
  if (buffer == nullptr || h == nullptr) return;
  std::memcpy(buffer, h, kPositionRecordSize);
}

void VwSetData(const void* buffer, FilterHandle h) {
  if (buffer == nullptr || h == nullptr) return;
  std::memcpy(h, buffer, kPositionRecordSize);
  // A restored position starts a fresh walk budget (see leafMoveBudget).
  FilterInstance* inst = AsInstance(h);
  inst->walk.leafMoveBudget = inst->walk.leafMoveBudgetFull;
}

// VwStreamTell is the same routine as VwStreamSeek; SODummy is exported
// under three further names.
int32_t VwStreamSeek(void) { return 0; }
int32_t VwStreamTell(void) __attribute__((alias("VwStreamSeek")));

void SODummy(void) {}
void VwStreamReadRecord(void) __attribute__((alias("SODummy")));
void VwGetSectionDataFunc(void) __attribute__((alias("SODummy")));
void VwSetSectionDataFunc(void) __attribute__((alias("SODummy")));

}  // extern "C"
