// Test runs keep the log off the console; tests that look at it capture it.
#include "base/log.h"

namespace {
const bool quiet = (orvek::log::set_console(orvek::log::Console::None), true);
}  // namespace
