// The end of a connection whose answer went out before everything the client
// sent was read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace tarvel {

namespace asio = boost::asio;

/// Most bytes read and dropped by lingeringClose.
inline constexpr std::size_t lingerLimit = 16 * 1024 * 1024;

/// Ends our side, then reads and drops what the client still sends, until it
/// closes, lingerLimit bytes have come or the connection's idle time-out
/// shuts it down: closing with unread bytes makes the system reset the
/// connection, and the reset can destroy the answer before the client has
/// read it. The caller closes the socket afterwards.
asio::awaitable<void> lingeringClose(asio::ip::tcp::socket& socket);

}  // namespace tarvel
