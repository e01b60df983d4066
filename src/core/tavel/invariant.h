#pragma once
// A broken internal invariant (an index or size the code fixed itself) ends the program with a message.

#include <cstdio>
#include <cstdlib>

namespace orvek::tavel {

[[noreturn]] inline void broken_invariant(const char* what) {
  std::fprintf(stderr, "orvek: broken invariant: %s\n", what);
  std::abort();
}

}  // namespace orvek::tavel
