// Calls from the filter into the host: the seek/tell rule of the store
// stream, and the output callbacks by number, through HostCalls (the routine
// table the host set, its two user values and the abort flag).  Every layer
// of the filter reaches the host only through this room; it knows nothing of
// the instance that holds the record.
//
// Seek and tell use the 64-bit slots when the stream answers 0 to get-info
// code 24 and the slot is present, else the 32-bit slots with the offset cut
// to 32 bits.  A failed tell yields all ones.
//
// Callbacks: every call passes userValue1 and userValue2 last.  A slot that
// still holds SODummy is not called (it would do nothing and return nothing).
#pragma once

#include <cstdint>

#include "pstfilter.h"

using HostRoutine = void (*)(void);

// The abort flag comes first: in the instance it closes the stream data area
// that every open clears, while the routine table and the user values after
// it outlive opens.
struct HostCalls {
  // Set when SOAbort was called and returned: the current entry-point call
  // ends at once; every layer fails fast while it is set.  Cleared on entry.
  uint32_t aborted;
  uint32_t reserved;
  HostRoutine routines[SO_MAX_NUMBER + 1];  // index = callback number
  uint64_t userValue1;
  uint64_t userValue2;
};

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

inline HostRoutine HostRoutineFor(const HostCalls* host, int number) {
  HostRoutine r = host->routines[number];
  return r == reinterpret_cast<HostRoutine>(&SODummy) || r == nullptr ? nullptr : r;
}

template <typename Fn, typename... Args>
inline int32_t CallHost(const HostCalls* host, int number, Args... args) {
  HostRoutine r = HostRoutineFor(host, number);
  if (r == nullptr) return 0;
  return reinterpret_cast<Fn>(r)(args..., host->userValue1, host->userValue2);
}

inline void SoEmitUnit(const HostCalls* host, uint16_t unit) {
  CallHost<SOEmitUnitFn>(host, SO_EMIT_UNIT, unit);
}
inline void SoEmitControl(const HostCalls* host, uint32_t code) {
  CallHost<SOEmitControlFn>(host, SO_EMIT_CONTROL, code);
}
inline int32_t SoEmitMark(const HostCalls* host, uint16_t kind) {
  return CallHost<SOEmitMarkFn>(host, SO_EMIT_MARK, kind, uint32_t{0});
}
inline void SoEmitValue(const HostCalls* host, const void* value) {
  CallHost<SOEmitValueFn>(host, SO_EMIT_VALUE, value);
}
inline void SoFieldListStart(const HostCalls* host) {
  CallHost<SOPlainFn>(host, SO_FIELD_LIST_START);
}
inline void SoFieldListEnd(const HostCalls* host) { CallHost<SOPlainFn>(host, SO_FIELD_LIST_END); }
inline void SoSectionKind(const HostCalls* host, uint32_t kind) {
  CallHost<SOSectionKindFn>(host, SO_SECTION_KIND, kind, uint32_t{0}, uint32_t{0});
}
inline void SoSectionTitle(const HostCalls* host, const char* title) {
  CallHost<SOSectionTitleFn>(host, SO_SECTION_TITLE, title);
}
// Reports a fatal condition.  The host's routine should not return; when it
// does, the record is marked aborted and the current entry point ends.
inline void SoAbort(HostCalls* host, uint32_t code) {
  host->aborted = 1;
  CallHost<SOAbortFn>(host, SO_ABORT, code);
}
inline void SoLabelOpen(const HostCalls* host, uint32_t run, const uint32_t* label) {
  CallHost<SOLabelOpenFn>(host, SO_LABEL_OPEN, PST_LABEL_KIND, run, label);
}
inline void SoLabelClose(const HostCalls* host, uint32_t run) {
  CallHost<SOLabelCloseFn>(host, SO_LABEL_CLOSE, PST_LABEL_KIND, run);
}
inline void SoSetInfoValue(const HostCalls* host, uint32_t code, uint32_t value) {
  CallHost<SOSetInfoValueFn>(host, SO_SET_INFO_VALUE, code, value, uint32_t{0}, uint32_t{0});
}
inline void SoFieldHead(const HostCalls* host, uint32_t width, uint32_t caption, uint32_t third) {
  CallHost<SOFieldHeadFn>(host, SO_FIELD_HEAD, width, caption, third);
}
inline void SoFieldTraits(const HostCalls* host, uint32_t display, uint32_t flags,
                          uint32_t valueType) {
  CallHost<SOFieldTraitsFn>(host, SO_FIELD_TRAITS, display, flags, valueType);
}
inline void SoTextValueStart(const HostCalls* host) {
  CallHost<SOPlainFn>(host, SO_TEXT_VALUE_START);
}
