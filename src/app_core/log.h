#pragma once
// Warnings of the application core, each with its target. Until the shared logging facade is in place they go
// to standard error, or to a sink a test or tool installs.

#include <functional>
#include <string_view>

namespace orvek::app {

using WarningSink = std::function<void(std::string_view target, std::string_view text)>;

// Replaces the sink for the whole process (an empty one restores standard error); returns the previous one.
WarningSink set_warning_sink(WarningSink sink);

void log_warning(std::string_view target, std::string_view text);

}  // namespace orvek::app
