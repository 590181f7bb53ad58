// Which way a request goes: a WebSocket upgrade to the endpoint (whatever its
// path or method), anything else to the static-file handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "http/file_pool.hpp"
#include "http/request_response.hpp"

namespace tarvel {

namespace asio = boost::asio;

/// Whether the request has an "Upgrade" header whose value is "websocket",
/// both compared without regard to case.
bool isWebSocketUpgrade(const HttpRequest& request);

/// An upgrade request on its way to the WebSocket endpoint, with the bytes
/// that were read past its end.
struct PendingUpgrade {
  HttpRequest request;
  std::string leftover;
};

/// How a handler learns that nobody waits for its answer any more. It calls
/// this (on the serving thread) before work that takes long, such as the
/// hashing of a large file; the token given is stopped once the client has
/// left (its HTTP/2 stream closed, or its HTTP/1.1 connection). Watching an
/// HTTP/1.1 connection costs a wait on its socket, which quick answers need
/// not pay.
using ClientWatch = std::function<std::stop_token()>;

/// The answer to a request that is not an upgrade, as both protocols ask for
/// it. Work abandoned because the client left ends it with an error.
using HttpHandler = std::function<asio::awaitable<HttpResponse>(HttpRequest, ClientWatch)>;

/// The static-file handler on the files under `publicDir`, its file work
/// done in `pool`. Made once per connection: the connection's requests share
/// one owner of the pool's hashing slots, so that it cannot take them all
/// while other connections wait.
HttpHandler staticFileHandler(std::shared_ptr<FilePool> pool, std::string publicDir);

}  // namespace tarvel
