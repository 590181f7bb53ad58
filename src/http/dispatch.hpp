// Which way a request goes: a WebSocket upgrade to the endpoint (whatever its
// path or method), anything else to the public directory.
#pragma once

#include <string>
#include <variant>

#include "http/request_response.hpp"

namespace tarvel {

/// Whether the request has an "Upgrade" header whose value is "websocket",
/// both compared without regard to case.
bool isWebSocketUpgrade(const HttpRequest& request);

/// The request is to be handed, with its connection, to the WebSocket endpoint.
struct WebSocketHandOver {};

/// The answer to one request: a response, or the hand-over.
using HttpAction = std::variant<HttpResponse, WebSocketHandOver>;

/// An upgrade request on its way to the WebSocket endpoint, with the bytes
/// that were read past its end.
struct PendingUpgrade {
  HttpRequest request;
  std::string leftover;
};

/// Dispatches one request. Fails as the static-file handler fails.
HttpAction httpApplication(const std::string& publicDir, const HttpRequest& request);

}  // namespace tarvel
