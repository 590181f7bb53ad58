// The receiver: client commands from the connection to the transmit queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "session.hpp"
#include "websocket/ws_connection.hpp"

namespace tarvel {

/// Decodes every data message of the client, text or binary alike, into one
/// command and appends it to the session's transmit queue, waiting while the
/// queue is full (so a client that sends too fast is read more slowly, and
/// loses nothing). Never returns: a message that is no command ends it with
/// BadRequestException, nothing appended; the connection's own end with its
/// WsConnectionError or socket error.
asio::awaitable<void> wsReceiveTx(Session& session, WsConnection& connection);

}  // namespace tarvel
