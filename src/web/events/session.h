#pragma once
// One browser's event feed on an upgraded connection: answers the handshake (101), then forwards the
// subscription's events and notices, pings on a fixed grid, bounds every send, and closes when the console stops.

#include "app_core/ops.h"
#include "web/events/feed.h"
#include "web/http/router.h"
#include "web/http/stop_flag.h"

namespace orvek::web {

// Starts the session on the connection's own executor and returns at once. A failed handshake write (the
// browser already gone) ends it quietly; the receivers, the stop receiver and the slot are released at the end.
void start_feed_session(UpgradedPtr connection, app::ops::EventReceivers subscription, StopReceiver stop,
                        std::shared_ptr<FeedHub> hub, FeedHub::Slot slot);

}  // namespace orvek::web
