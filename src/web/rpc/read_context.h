#pragma once
// How the remote-call parameter readers name what they found: a null is "null" on this road (the configuration
// file and the desktop commands say "unit value").

#include "commands/params.h"

namespace orvek::web {

inline constexpr const json::ReadContext& kRpcRead = commands::kConsoleRead;

}  // namespace orvek::web
