#pragma once
// The txgen command line: reads a plan, writes a recording and the listing of what was sent.

#include <cstdio>
#include <span>
#include <string>

namespace orvek::txgen {

// args excludes the program name. Returns the process exit code; messages go to `err`.
int run_txgen(std::span<const std::string> args, std::FILE* err);

}  // namespace orvek::txgen
