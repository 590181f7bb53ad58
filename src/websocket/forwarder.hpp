// The forwarder: serial data from the connection's subscription to the client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "broadcast_channel.hpp"
#include "websocket/ws_connection.hpp"

namespace tarvel {

/// Most messages, and bytes of frames, that one gather write carries: as
/// many buffers as one sendmsg takes (IOV_MAX).
inline constexpr std::size_t wsBatchMessages = 1024;
inline constexpr std::size_t wsBatchBytes = 1024 * 1024;

/// Sends every message of `subscription` to the client as one text frame,
/// in order; messages already waiting go out together in one write, and a
/// message is taken from the subscription once its frame is written. Never
/// returns: RxClose ends it with ShutdownException (after the messages
/// before it), a client that fell behind with BacklogExceeded, a failed write
/// with the write's error.
asio::awaitable<void> wsForwardRx(WsConnection& connection, Subscription& subscription);

}  // namespace tarvel
