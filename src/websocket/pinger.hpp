// The ping activity of an accepted WebSocket connection.
#pragma once

#include <chrono>

#include "activity.hpp"
#include "http/idle_timeout.hpp"
#include "websocket/ws_connection.hpp"

namespace tarvel {

/// Interval of the pings.
inline constexpr std::chrono::seconds wsPingInterval{30};

// The ping is what keeps an otherwise quiet WebSocket connection inside the
// HTTP idle time-out, so it must come no later than that limit. Both are 30 s:
// at equality the idle check waits a little past its limit, so the ping that is
// due at the same moment renews the connection first.
static_assert(wsPingInterval <= httpIdleTimeout,
              "a quiet WebSocket connection would be closed before its next ping");

/// Starts an activity that sends a ping every `interval`, the n-th with the
/// payload n in decimal ("1", "2", ...), and ends quietly at the first ping
/// that cannot be sent. Pongs are not awaited. The caller stops it and waits
/// for its end before `connection` goes away.
ActivityPtr startPinger(WsConnection& connection, std::chrono::steady_clock::duration interval);

}  // namespace tarvel
