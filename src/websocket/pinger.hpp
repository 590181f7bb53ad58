// The ping activity of an accepted WebSocket connection.
#pragma once

#include <chrono>

#include "activity.hpp"
#include "websocket/ws_connection.hpp"

namespace tarvel {

/// Interval of the pings.
inline constexpr std::chrono::seconds wsPingInterval{30};

/// Starts an activity that sends a ping every `interval`, the n-th with the
/// payload n in decimal ("1", "2", ...), and ends quietly at the first ping
/// that cannot be sent. Pongs are not awaited. The caller stops it and waits
/// for its end before `connection` goes away.
ActivityPtr startPinger(WsConnection& connection, std::chrono::steady_clock::duration interval);

}  // namespace tarvel
