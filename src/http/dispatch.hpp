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

/// The answer to a request that is not an upgrade, as both protocols ask for
/// it. A stop requested on the token means nobody waits for the answer any
/// more: the work may be abandoned, and the handler then fails.
using HttpHandler = std::function<asio::awaitable<HttpResponse>(HttpRequest, std::stop_token)>;

/// The static-file handler on the files under `publicDir`, its file work
/// done in `pool`.
HttpHandler staticFileHandler(std::shared_ptr<FilePool> pool, std::string publicDir);

}  // namespace tarvel
