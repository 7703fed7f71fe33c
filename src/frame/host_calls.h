// Calls from the filter into the host: the seek/tell rule of the store
// stream, and the output callbacks by number.
//
// Seek and tell use the 64-bit slots when the stream answers 0 to get-info
// code 24 and the slot is present, else the 32-bit slots with the offset cut
// to 32 bits.  A failed tell yields all ones.
//
// Callbacks: every call passes userValue1 and userValue2 last.  A slot that
// still holds SODummy is not called (it would do nothing and return nothing).
#pragma once

#include <cstdint>

#include "frame/instance.h"
#include "pstfilter.h"

inline bool StreamHasSeek64(HostStream* s) {
  uint32_t ignored = 0;
  return s->getInfo != nullptr && s->getInfo(s, HOST_INFO_HAS_SEEK64, &ignored) == 0;
}

// 0 when done, -1 otherwise.
inline int StreamSeek(HostStream* s, uint32_t whence, uint64_t offset) {
  if (s->seek64 != nullptr && StreamHasSeek64(s))
    return s->seek64(s, whence, static_cast<int64_t>(offset)) == 0 ? 0 : -1;
  if (s->seek == nullptr) return -1;
  return s->seek(s, whence, static_cast<uint32_t>(offset)) == 0 ? 0 : -1;
}

// The position, or all ones when it cannot be told.
inline uint64_t StreamTell(HostStream* s) {
  if (s->tell64 != nullptr && StreamHasSeek64(s)) {
    uint64_t p = 0;
    return s->tell64(s, &p) == 0 ? p : ~uint64_t{0};
  }
  uint32_t p = 0;
  if (s->tell == nullptr || s->tell(s, &p) != 0) return ~uint64_t{0};
  return p;
}

// Bytes delivered (0 on any failure).
inline uint32_t StreamRead(HostStream* s, void* buffer, uint32_t count) {
  uint32_t got = 0;
  if (s->read == nullptr || s->read(s, buffer, count, &got) != 0) return 0;
  return got > count ? count : got;
}

inline HostRoutine HostRoutineFor(const FilterInstance* inst, int number) {
  HostRoutine r = inst->routines[number];
  return r == reinterpret_cast<HostRoutine>(&SODummy) || r == nullptr ? nullptr : r;
}

template <typename Fn, typename... Args>
inline int32_t CallHost(const FilterInstance* inst, int number, Args... args) {
  HostRoutine r = HostRoutineFor(inst, number);
  if (r == nullptr) return 0;
  return reinterpret_cast<Fn>(r)(args..., inst->userValue1, inst->userValue2);
}

inline void SoEmitUnit(const FilterInstance* inst, uint16_t unit) {
  CallHost<SOEmitUnitFn>(inst, SO_EMIT_UNIT, unit);
}
inline void SoEmitControl(const FilterInstance* inst, uint32_t code) {
  CallHost<SOEmitControlFn>(inst, SO_EMIT_CONTROL, code);
}
inline int32_t SoEmitMark(const FilterInstance* inst, uint16_t kind) {
  return CallHost<SOEmitMarkFn>(inst, SO_EMIT_MARK, kind, uint32_t{0});
}
inline void SoEmitValue(const FilterInstance* inst, const void* value) {
  CallHost<SOEmitValueFn>(inst, SO_EMIT_VALUE, value);
}
inline void SoFieldListStart(const FilterInstance* inst) {
  CallHost<SOPlainFn>(inst, SO_FIELD_LIST_START);
}
inline void SoFieldListEnd(const FilterInstance* inst) {
  CallHost<SOPlainFn>(inst, SO_FIELD_LIST_END);
}
inline void SoSectionKind(const FilterInstance* inst, uint32_t kind) {
  CallHost<SOSectionKindFn>(inst, SO_SECTION_KIND, kind, uint32_t{0}, uint32_t{0});
}
inline void SoSectionTitle(const FilterInstance* inst, const char* title) {
  CallHost<SOSectionTitleFn>(inst, SO_SECTION_TITLE, title);
}
// Reports a fatal condition.  The host's routine should not return; when it
// does, the instance is marked aborted and the current entry point ends.
inline void SoAbort(FilterInstance* inst, uint32_t code) {
  inst->aborted = 1;
  CallHost<SOAbortFn>(inst, SO_ABORT, code);
}
inline void SoLabelOpen(const FilterInstance* inst, uint32_t run, const uint32_t* label) {
  CallHost<SOLabelOpenFn>(inst, SO_LABEL_OPEN, PST_LABEL_KIND, run, label);
}
inline void SoLabelClose(const FilterInstance* inst, uint32_t run) {
  CallHost<SOLabelCloseFn>(inst, SO_LABEL_CLOSE, PST_LABEL_KIND, run);
}
inline void SoSetInfoValue(const FilterInstance* inst, uint32_t code, uint32_t value) {
  CallHost<SOSetInfoValueFn>(inst, SO_SET_INFO_VALUE, code, value, uint32_t{0}, uint32_t{0});
}
inline void SoFieldHead(const FilterInstance* inst, uint32_t width, uint32_t caption,
                        uint32_t third) {
  CallHost<SOFieldHeadFn>(inst, SO_FIELD_HEAD, width, caption, third);
}
inline void SoFieldTraits(const FilterInstance* inst, uint32_t display, uint32_t flags,
                          uint32_t valueType) {
  CallHost<SOFieldTraitsFn>(inst, SO_FIELD_TRAITS, display, flags, valueType);
}
inline void SoTextValueStart(const FilterInstance* inst) {
  CallHost<SOPlainFn>(inst, SO_TEXT_VALUE_START);
}
