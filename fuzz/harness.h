// Drives the filter's entry points over bytes in memory, with a counting
// sink that records nothing: shared by the fuzz targets and the mutation test.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "streams/host_streams.h"
#include "pstfilter.h"

extern "C" void VwGetRtns(void (**table)(void), uint16_t version);

namespace harness {

struct Counts {
  uint64_t units = 0;
  uint64_t controls = 0;
  uint64_t items = 0;
  uint64_t values = 0;
  uint64_t recovered = 0;  // recovered records (each one before its item)
  int endMarks = 0;
  int aborts = 0;
  uint32_t pauseEvery = 0;  // answer 1 to the item mark after every N items
  uint32_t sincePause = 0;
};

inline int32_t Unit(uint16_t, uint64_t u1, uint64_t) {
  ++reinterpret_cast<Counts*>(u1)->units;
  return 0;
}
inline int32_t Control(uint32_t, uint64_t u1, uint64_t) {
  ++reinterpret_cast<Counts*>(u1)->controls;
  return 0;
}
inline int32_t Mark(uint16_t kind, uint32_t, uint64_t u1, uint64_t) {
  auto* c = reinterpret_cast<Counts*>(u1);
  if (kind == 2) {
    ++c->endMarks;
    return 0;
  }
  if (kind == PST_MARK_RECOVERED) {
    ++c->recovered;
    return 0;
  }
  ++c->items;
  if (c->pauseEvery != 0 && ++c->sincePause >= c->pauseEvery) {
    c->sincePause = 0;
    return 1;
  }
  return 0;
}
inline int32_t Value(const void* v, uint64_t u1, uint64_t) {
  // Touch the first bytes of the value so that a bad address shows.
  volatile uint8_t first = *static_cast<const uint8_t*>(v);
  (void)first;
  ++reinterpret_cast<Counts*>(u1)->values;
  return 0;
}
inline int32_t Abort(uint32_t, uint64_t u1, uint64_t) {
  ++reinterpret_cast<Counts*>(u1)->aborts;
  return 0;
}
inline int32_t LabelOpen(uint32_t, uint32_t, const uint32_t* label, uint64_t, uint64_t) {
  volatile uint32_t l = *label;
  (void)l;
  return 0;
}

template <typename F>
void (*R(F f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

struct Api {
  VwStreamOpenFn open;
  VwStreamSectionFn section;
  VwStreamReadFn read;
  VwStreamCloseFn close;
  VwAllocProcFn alloc;
  VwFreeProcFn free;
  VwSetSoRtnFn setSoRtn;
  VwSetUserFn setUser;
  VwGetDataFn getData;
  VwSetDataFn setData;
  VwGetInfoFn getInfo;
};

inline Api InProcessApi() {
  void (*t[RTN_COUNT])(void) = {};
  VwGetRtns(t, 30);
  return Api{reinterpret_cast<VwStreamOpenFn>(t[RTN_STREAM_OPEN]),
             reinterpret_cast<VwStreamSectionFn>(t[RTN_STREAM_SECTION]),
             reinterpret_cast<VwStreamReadFn>(t[RTN_STREAM_READ]),
             reinterpret_cast<VwStreamCloseFn>(t[RTN_STREAM_CLOSE]),
             reinterpret_cast<VwAllocProcFn>(t[RTN_ALLOC_PROC]),
             reinterpret_cast<VwFreeProcFn>(t[RTN_FREE_PROC]),
             reinterpret_cast<VwSetSoRtnFn>(t[RTN_SET_SO_RTN]),
             reinterpret_cast<VwSetUserFn>(t[RTN_SET_USER]),
             reinterpret_cast<VwGetDataFn>(t[RTN_GET_DATA]),
             reinterpret_cast<VwSetDataFn>(t[RTN_SET_DATA]),
             reinterpret_cast<VwGetInfoFn>(t[RTN_GET_INFO])};
}

inline void Register(const Api& api, FilterHandle h, Counts* c) {
  api.setUser(reinterpret_cast<uint64_t>(c), 0, h);
  api.setSoRtn(SO_EMIT_UNIT, R(&Unit), h);
  api.setSoRtn(SO_EMIT_CONTROL, R(&Control), h);
  api.setSoRtn(SO_EMIT_MARK, R(&Mark), h);
  api.setSoRtn(SO_EMIT_VALUE, R(&Value), h);
  api.setSoRtn(SO_ABORT, R(&Abort), h);
  api.setSoRtn(SO_LABEL_OPEN, R(&LabelOpen), h);
}

struct RunResult {
  int32_t openStatus = -1;
  uint32_t reads = 0;
  Counts counts;
};

// Opens the bytes as `format`, declares the section and reads until the end
// mark (at most maxReads calls).  `restore`, when given, is copied over the
// position record before every read after the first.
inline RunResult RunListing(const Api& api, const uint8_t* data, size_t size, uint16_t format,
                            uint32_t pauseEvery = 0, uint32_t maxReads = 64,
                            const std::vector<uint8_t>* restore = nullptr) {
  RunResult r;
  r.counts.pauseEvery = pauseEvery;
  HostStream* s = OpenBufferStream(data, size);
  if (s == nullptr) return r;
  FilterHandle h = api.alloc();
  Register(api, h, &r.counts);
  HostOpenRecord rec{};
  r.openStatus = api.open(s, format, 0, &rec, h);
  if (r.openStatus == StatusOk) {
    api.section(s, h);
    while (r.counts.endMarks == 0 && r.reads < maxReads) {
      if (restore != nullptr && r.reads > 0) api.setData(restore->data(), h);
      api.read(s, h);
      ++r.reads;
    }
    api.close(s, h);
  }
  api.free(h);
  CloseHostStream(s);
  return r;
}

}  // namespace harness
