// HTTP/1.1 on one connection: requests read with Beast's parser, answered in
// order, kept alive as the client asks, until the connection ends or a
// request is a WebSocket upgrade.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/dispatch.hpp"
#include "http/idle_timeout.hpp"

namespace tarvel {

namespace asio = boost::asio;

/// Largest request head accepted; a longer one is answered 400.
inline constexpr std::size_t httpHeaderLimit = 8 * 1024;
/// Largest request body read (no request of ours needs one); a request with a
/// larger body is answered from its head, and its connection then ends.
inline constexpr std::size_t httpBodyLimit = 1024 * 1024;

/// Serves requests on `socket` (`initialBytes` were read from it already):
/// every request that is not an upgrade with `handler`, file bodies read in
/// `files`. Returns nullopt when the connection is done (the client closed
/// it, even while its request was being answered, asked for it to close, or
/// sent a malformed request, which is answered 400 first), or the first
/// WebSocket upgrade request with the bytes read past it. Every response
/// carries Server and Date; a handler that throws is answered 500. A
/// response after which the connection ends is followed by lingeringClose,
/// bounded by `idle`. Socket errors end it quietly.
asio::awaitable<std::optional<PendingUpgrade>> serveHttp1(asio::ip::tcp::socket& socket,
                                                          IdleTimeout& idle,
                                                          std::string initialBytes,
                                                          const HttpHandler& handler,
                                                          const std::shared_ptr<FilePool>& files);

}  // namespace tarvel
