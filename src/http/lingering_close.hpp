// The end of a connection whose answer went out before everything the client
// sent was read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "http/idle_timeout.hpp"

namespace tarvel {

namespace asio = boost::asio;

/// Most bytes read and dropped by lingeringClose.
inline constexpr std::size_t lingerLimit = 16 * 1024 * 1024;

/// Ends our side, then reads and drops what the client still sends, until it
/// closes or lingerLimit bytes have come: closing with unread bytes makes the
/// system reset the connection, and the reset can destroy the answer before
/// the client has read it. Ends when `bound` (the connection's idle time-out)
/// shuts the connection down; the reads here do not renew it, while the
/// client taking the answer from the send queue does, so a client that still
/// takes a long answer is not cut off by a fixed time. The caller closes the
/// socket afterwards.
asio::awaitable<void> lingeringClose(asio::ip::tcp::socket& socket, const IdleTimeout& bound);

}  // namespace tarvel
