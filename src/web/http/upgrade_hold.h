#pragma once
// Keeps an upgraded connection open, silent, until the peer closes it or the console's stop flag reads true.

#include "web/http/router.h"
#include "web/http/stop_flag.h"

namespace orvek::web {

void hold_until_stop(UpgradedPtr connection, StopReceiver stop);

}  // namespace orvek::web
