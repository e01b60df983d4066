#pragma once
// The one way a broken internal invariant (an index, size or table the code fixed itself, or a file the
// installation must ship) ends the program: a message on standard error, then abort.

#include <string_view>

namespace orvek {

[[noreturn]] void broken_invariant(std::string_view what);

}  // namespace orvek
