// Loads the filter library as a host does: dlopen, then VwGetRtns for the
// table of entry points.
#pragma once

#include <string>

#include "pstfilter.h"

struct FilterApi {
  void* library = nullptr;
  VwGetRtnsFn getRtns = nullptr;
  VwStreamOpenFn streamOpen = nullptr;
  VwStreamSectionFn streamSection = nullptr;
  VwStreamReadFn streamRead = nullptr;
  VwStreamCloseFn streamClose = nullptr;
  VwDoSpecialFn doSpecial = nullptr;
  VwGetInfoFn getInfo = nullptr;
  VwAllocProcFn allocProc = nullptr;
  VwFreeProcFn freeProc = nullptr;
  VwSetUserFn setUser = nullptr;
  VwSetSoRtnFn setSoRtn = nullptr;
  VwLocalUpFn localUp = nullptr;
  VwLocalDownFn localDown = nullptr;
  VwGetDataFn getData = nullptr;
  VwSetDataFn setData = nullptr;
};

// The library path: $PSTFILTER_LIBRARY, else lib/libpstfilter.so beside the
// running executable, else the installed library in ../LIBDIR from it, else
// the path the build recorded, else the SONAME for the dynamic loader.
std::string DefaultFilterLibraryPath();

// Loads the library at `path` (DefaultFilterLibraryPath() when empty).
bool LoadFilter(const std::string& path, FilterApi* api, std::string* error);
void UnloadFilter(FilterApi* api);
