#pragma once
// For tests: the standard output of a shell command, as a reference tool prints it.

#include <cstdio>
#include <string>

namespace orvek::testing {

inline std::string run_and_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace orvek::testing
