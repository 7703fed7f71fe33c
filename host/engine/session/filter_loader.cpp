#include "session/filter_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

std::string DefaultFilterLibraryPath() {
  if (const char* env = std::getenv("PSTFILTER_LIBRARY"); env != nullptr && *env != 0) return env;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    std::string candidate = dir + "lib/libpstfilter.so";
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
#if defined(PST_INSTALL_LIBDIR) && defined(PST_FILTER_SONAME)
    // An installed tool: bin/ and the libdir share the install prefix.
    candidate = dir + "../" PST_INSTALL_LIBDIR "/" PST_FILTER_SONAME;
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
#endif
  }
#ifdef PST_FILTER_LIBRARY
  if (access(PST_FILTER_LIBRARY, R_OK) == 0) return PST_FILTER_LIBRARY;
#endif
#ifdef PST_FILTER_SONAME
  return PST_FILTER_SONAME;  // wherever the dynamic loader finds it
#else
  return "libpstfilter.so";
#endif
}

bool LoadFilter(const std::string& path, FilterApi* api, std::string* error) {
  *api = FilterApi{};
  std::string where = path.empty() ? DefaultFilterLibraryPath() : path;
  void* lib = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    if (error != nullptr) *error = dlerror();
    return false;
  }
  auto getRtns = reinterpret_cast<VwGetRtnsFn>(dlsym(lib, "VwGetRtns"));
  if (getRtns == nullptr) {
    if (error != nullptr) *error = "VwGetRtns not exported";
    dlclose(lib);
    return false;
  }
  void (*table[RTN_COUNT])(void) = {};
  getRtns(table, 30);
  api->library = lib;
  api->getRtns = getRtns;
  api->streamOpen = reinterpret_cast<VwStreamOpenFn>(table[RTN_STREAM_OPEN]);
  api->streamSection = reinterpret_cast<VwStreamSectionFn>(table[RTN_STREAM_SECTION]);
  api->streamRead = reinterpret_cast<VwStreamReadFn>(table[RTN_STREAM_READ]);
  api->streamClose = reinterpret_cast<VwStreamCloseFn>(table[RTN_STREAM_CLOSE]);
  api->doSpecial = reinterpret_cast<VwDoSpecialFn>(table[RTN_DO_SPECIAL]);
  api->getInfo = reinterpret_cast<VwGetInfoFn>(table[RTN_GET_INFO]);
  api->allocProc = reinterpret_cast<VwAllocProcFn>(table[RTN_ALLOC_PROC]);
  api->freeProc = reinterpret_cast<VwFreeProcFn>(table[RTN_FREE_PROC]);
  api->setUser = reinterpret_cast<VwSetUserFn>(table[RTN_SET_USER]);
  api->setSoRtn = reinterpret_cast<VwSetSoRtnFn>(table[RTN_SET_SO_RTN]);
  api->localUp = reinterpret_cast<VwLocalUpFn>(table[RTN_LOCAL_UP]);
  api->localDown = reinterpret_cast<VwLocalDownFn>(table[RTN_LOCAL_DOWN]);
  api->getData = reinterpret_cast<VwGetDataFn>(table[RTN_GET_DATA]);
  api->setData = reinterpret_cast<VwSetDataFn>(table[RTN_SET_DATA]);
  return true;
}

void UnloadFilter(FilterApi* api) {
  if (api->library != nullptr) dlclose(api->library);
  *api = FilterApi{};
}
