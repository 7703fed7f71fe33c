// A weak stand-in for the do-nothing callback SODummy, which the frame
// defines and exports.  The layer libraries compare callback slots with its
// address (SoAbort and the other host calls); programs that link the layers
// without the frame (layer tests, fuzz targets) take this one.
#include "pstfilter.h"

extern "C" __attribute__((weak)) void SODummy(void) {}
