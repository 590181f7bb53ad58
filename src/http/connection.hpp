// One accepted connection: tells HTTP/2 with prior knowledge from HTTP/1.1
// by its first bytes and serves it with the protocol it speaks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/file_pool.hpp"
#include "http/idle_timeout.hpp"
#include "session.hpp"

namespace tarvel {

namespace asio = boost::asio;

/// What every connection of the server shares.
struct HttpApp {
  std::string publicDir;
  SessionPtr session;
  /// How long a connection may go without traffic, and how long one request
  /// may take to arrive (see IdleTimeout).
  std::chrono::steady_clock::duration idleLimit = httpIdleTimeout;
  /// Where the files are opened, hashed and read.
  std::shared_ptr<FilePool> files = std::make_shared<FilePool>(filePoolThreads, filePoolHashSlots);
  /// The names pages of this server may come from (see isOriginAllowed),
  /// worked out once at start.
  std::vector<std::string> serverNames = {};
};

/// Whether `bytes` could still be the start of the HTTP/2 client preface.
bool mayBeHttp2Preface(std::string_view bytes);

/// Serves `socket` until it is done, then closes it. Errors of the
/// connection leave it as exceptions; the caller drops them.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket,
                                      std::shared_ptr<const HttpApp> app);

}  // namespace tarvel
