// See connection.hpp. The first bytes are read, not peeked, and handed on to
// whichever protocol takes the connection, so nothing is read twice.
#include "http/connection.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "http/dispatch.hpp"
#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/idle_timeout.hpp"
#include "websocket/endpoint.hpp"

namespace tarvel {

using asio::ip::tcp;

namespace {

constexpr std::string_view http2Preface{NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN};

/// Reads until the bytes are the whole preface or cannot become it; empty
/// when the client went away before sending anything. The first byte begins
/// the first request's deadline, whichever protocol the bytes turn out to be.
asio::awaitable<std::string> readFirstBytes(tcp::socket& socket, IdleTimeout& idle) {
  std::string bytes;
  char chunk[NGHTTP2_CLIENT_MAGIC_LEN];
  while (bytes.size() < http2Preface.size() && mayBeHttp2Preface(bytes)) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk, http2Preface.size() - bytes.size()),
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    idle.touch();
    idle.beginRequest();
    bytes.append(chunk, n);
  }
  co_return bytes;
}

}  // namespace

bool mayBeHttp2Preface(std::string_view bytes) {
  return http2Preface.substr(0, bytes.size()) == bytes;
}

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const HttpApp> app) {
  std::string first;
  std::optional<PendingUpgrade> upgrade;
  {
    std::optional<IdleTimeout> idle(std::in_place, socket, app->idleLimit);
    first = co_await readFirstBytes(socket, *idle);
    if (first.empty()) co_return;
    HttpHandler handler = staticFileHandler(app->files, app->publicDir);
    if (first == http2Preface) {
      idle.reset();
      co_await serveHttp2(std::move(socket), std::move(first), std::move(handler), app->files,
                          app->idleLimit);
      co_return;
    }
    upgrade = co_await serveHttp1(socket, *idle, std::move(first), handler, app->files);
    if (upgrade)
      co_await wsServerApp(*app->session, socket, *idle, std::move(*upgrade), app->serverNames);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace tarvel
