// Damage of built stores at named structures (filled in below).
#include "writer_internal.h"

namespace pstbuild {
bool ApplyDamage(std::vector<uint8_t>*, const BuildInfo&, Damage, uint64_t, uint64_t, std::string* error) {
  if (error) *error = "not implemented";
  return false;
}
}  // namespace pstbuild
