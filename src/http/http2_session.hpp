// HTTP/2 in clear text with prior knowledge, on a connection whose first
// bytes were the client preface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/dispatch.hpp"
#include "http/file_pool.hpp"
#include "http/idle_timeout.hpp"

namespace tarvel {

namespace asio = boost::asio;

/// Streams one HTTP/2 connection may have open at once. Each open stream may
/// hold one file, so this also bounds the descriptors a connection can pin.
/// A little more than the six requests a browser runs in parallel over
/// HTTP/1.1, so pages load no slower, while one connection pins fewer
/// descriptors (9) than those six connections with their files (12).
inline constexpr std::uint32_t http2MaxConcurrentStreams = 8;
/// The HPACK table the peer may make us keep (the protocol's default size).
inline constexpr std::uint32_t http2HeaderTableSize = 4096;

/// Serves HTTP/2 on `socket` until the peer goes away; `initialBytes` are the
/// bytes already read from it (the preface). Every request is answered by
/// `handler`, file bodies read in `files`; every response gets the Server
/// and Date headers. A stream that closes abandons the work for its answer.
/// A request whose header list is over the HTTP/1.1 head limit (counted as
/// HTTP/2 counts it: name, value and 32 bytes per field) is answered 431
/// without reaching the handler. The connection ends after `idleLimit`
/// without progress, as IdleTimeout counts it: request frames that carry
/// something, response heads and data written or taken by the peer, a handler
/// at work. A request that has
/// not arrived whole within `idleLimit` of its first frame has its stream
/// reset (CANCEL).
asio::awaitable<void> serveHttp2(asio::ip::tcp::socket socket, std::string initialBytes,
                                 HttpHandler handler, std::shared_ptr<FilePool> files,
                                 std::chrono::steady_clock::duration idleLimit = httpIdleTimeout);

}  // namespace tarvel
