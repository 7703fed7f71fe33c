// JSON descriptions of stores.
#include "writer_internal.h"

namespace pstbuild {
bool ParseDescription(const std::string&, StoreDesc*, std::string* error) {
  if (error) *error = "not implemented";
  return false;
}
}  // namespace pstbuild
