// HTTP/2 in clear text with prior knowledge, on a connection whose first
// bytes were the client preface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "http/request_response.hpp"

namespace tarvel {

namespace asio = boost::asio;
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

/// Serves HTTP/2 on `socket` until the peer goes away; `initialBytes` are the
/// bytes already read from it (the preface). Every response gets the Server
/// and Date headers.
asio::awaitable<void> serveHttp2(asio::ip::tcp::socket socket, std::string initialBytes,
                                 HttpHandler handler);

}  // namespace tarvel
