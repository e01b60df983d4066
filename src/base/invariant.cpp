/*
 * Formats the reason by its length, so it needs no terminating null, then aborts.
 */
#include "base/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace orvek {

void broken_invariant(std::string_view what) {
  std::fprintf(stderr, "orvek: broken invariant: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace orvek
