// The HTTP server on the bridge's listening socket: one activity per
// connection; WebSocket upgrades go to the endpoint, other requests to the
// public directory.
#pragma once

#include <string>
#include <vector>

#include "http/listener.hpp"
#include "session.hpp"

namespace tarvel {

/// Starts accepting on `listener` and returns at once. `serverNames`: see
/// isOriginAllowed.
void startHttpServer(std::string publicDir, Listener listener, SessionPtr session,
                     std::vector<std::string> serverNames);

}  // namespace tarvel
