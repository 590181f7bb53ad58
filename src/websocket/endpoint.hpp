// The WebSocket endpoint "/serial": accepts or refuses an upgrade request,
// then links the connection to the session until one side ends it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <span>
#include <stdexcept>
#include <string>

#include "broadcast_channel.hpp"
#include "http/dispatch.hpp"
#include "http/idle_timeout.hpp"
#include "session.hpp"
#include "websocket/ws_connection.hpp"

namespace tarvel {

/// A handshake that could not be accepted; the client has had its 400.
struct WsHandshakeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Close frames of the endpoint.
inline constexpr std::string_view closeShutdownReason = "Shutdown";
inline constexpr std::string_view closeBadRequestReason = "Bad Request";
/// The close of a connection cut off for falling too far behind.
inline constexpr std::string_view closeTooSlowReason = "Too Slow";

/// Serves one upgrade request on `socket`: refuses a path that does not
/// begin with "/serial" (400 "Bad Request", body "404 Not Found") and a page
/// of another origin (403 "Forbidden", see isOriginAllowed with
/// `serverNames`) and returns; answers a bad handshake with 400 and throws
/// WsHandshakeError; each refusal ends with lingeringClose, bounded by
/// `idle`; otherwise accepts, starts the pinger, subscribes and runs wsSession.
/// Its end: ShutdownException → close 1000 "Shutdown"; BadRequestException
/// → close 1000 "Bad Request"; BacklogExceeded → close 1008 "Too Slow"; the
/// connection's own end → nothing more sent; any other error is rethrown.
/// The caller closes the socket afterwards.
asio::awaitable<void> wsServerApp(Session& session, asio::ip::tcp::socket& socket,
                                  IdleTimeout& idle, PendingUpgrade pending,
                                  std::span<const std::string> serverNames);

/// Runs the forwarder and the receiver side by side until one fails, stops
/// the other, and throws the first failure (the forwarder's when both failed
/// of their own). Never returns normally.
asio::awaitable<void> wsSession(Session& session, WsConnection& connection,
                                Subscription& subscription);

}  // namespace tarvel
