#pragma once
// The test binary's global operator new counts every allocation, so a test can see that a stretch of code made
// none. Kept in its own file: the replacements must not be inlined into code that compilers then check.

#include <cstddef>

namespace orvek::audio_out::testing {
std::size_t allocation_count();
}
