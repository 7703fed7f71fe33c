// Synthetic stores for benchmarks.
#include "writer_internal.h"

namespace pstbuild {
bool BuildSynth(const SynthOptions&, const std::string&, BuildInfo*, std::string* error) {
  if (error) *error = "not implemented";
  return false;
}
}  // namespace pstbuild
