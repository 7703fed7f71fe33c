/* A stand-in filter library for the tests of worker deaths and stop
 * signals: it loads the real filter ($PSTFILTER_FAULTY_REAL) and hands on
 * every routine, except that an extraction
 *   - of a key listed in $PSTFILTER_FAULTY_CRASH ("0x200024,0x200044")
 *     ends the process with SIGSEGV, as a crash in the filter would;
 *   - with $PSTFILTER_FAULTY_STALL=S set, spends S seconds once the real
 *     filter is done, without asking the host's progress function again,
 *     as a long conversion that never looks up would.
 * Loaded through $PSTFILTER_LIBRARY. */
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pstfilter.h"

static VwDoSpecialFn realDoSpecial;

static int Listed(const char* list, uint64_t key) {
  for (const char* at = list; at != NULL && *at != 0;) {
    char* end = NULL;
    const unsigned long long value = strtoull(at, &end, 0);
    if (end == at) return 0;
    if (value == key) return 1;
    at = *end == ',' ? end + 1 : end;
  }
  return 0;
}

static int32_t FaultyDoSpecial(HostStream* stream, ExtractRequest* request, ProgressFn progress,
                               void* argument, uint16_t* statusWord, uint32_t unused,
                               FilterHandle instance) {
  if (request != NULL && (request->flags & 1) != 0 &&
      Listed(getenv("PSTFILTER_FAULTY_CRASH"),
             ((uint64_t)request->keyHigh << 32) | request->keyLow)) {
    signal(SIGSEGV, SIG_DFL); /* a sanitizer's handler would turn the death into an exit */
    raise(SIGSEGV);
  }
  const int32_t status =
      realDoSpecial(stream, request, progress, argument, statusWord, unused, instance);
  const char* stall = getenv("PSTFILTER_FAULTY_STALL");
  if (stall != NULL && *stall != 0) {
    struct timespec left = {atoi(stall), 0};
    while (nanosleep(&left, &left) != 0) {}
  }
  return status;
}

PST_EXPORT void VwGetRtns(void (**table)(void), uint16_t version) {
  void* real = dlopen(getenv("PSTFILTER_FAULTY_REAL"), RTLD_NOW | RTLD_LOCAL);
  VwGetRtnsFn getRtns = real != NULL ? (VwGetRtnsFn)dlsym(real, "VwGetRtns") : NULL;
  if (getRtns == NULL) abort();
  getRtns(table, version);
  realDoSpecial = (VwDoSpecialFn)table[RTN_DO_SPECIAL];
  table[RTN_DO_SPECIAL] = (void (*)(void))FaultyDoSpecial;
}
