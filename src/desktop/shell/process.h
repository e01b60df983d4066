#pragma once
// Executing the running program again, for the shell's restart.

#include <string>
#include <vector>

namespace orvek::desktop::shell {

// The running program's arguments as the kernel has them (argv[0] first).
std::vector<std::string> own_arguments();

// Replaces the process with a new run of the running executable and the given arguments (own_arguments() when
// empty). Every descriptor above standard error is marked close-on-exec first, so nothing the old run opened
// reaches the new one. Returns only when it fails, with the reason.
std::string exec_self(const std::vector<std::string>& arguments);

}  // namespace orvek::desktop::shell
