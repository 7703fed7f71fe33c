// pstfilter list: not built yet.
#include <cstdio>

#include "cli/commands.h"

int RunList(int, char**) {
  std::fputs("pstfilter: list is not available in this build\n", stderr);
  return kExitFailure;
}
