#pragma once
// How the remote-call parameter readers name what they found: a null is "null" on this road (the configuration
// file and the desktop commands say "unit value"). Every reader on the web road takes this context.

#include "base/json/read.h"

namespace orvek::web {

inline constexpr json::ReadContext kRpcRead{json::NullName::null};

}  // namespace orvek::web
