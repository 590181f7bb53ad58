// See receiver.hpp.
#include "websocket/receiver.hpp"

#include "exceptions.hpp"
#include "protocol/command_decoder.hpp"

namespace tarvel {

asio::awaitable<void> wsReceiveTx(Session& session, WsConnection& connection) {
  for (;;) {
    std::optional<Tx> tx;
    {
      // The payload is let go before a possibly long wait for room.
      const WsDataMessage message = co_await connection.receive();
      tx = decodeCommand(message.payload);
    }
    if (!tx) throw BadRequestException();
    co_await session.sesTxChan.appendWhenRoom(std::move(*tx));
  }
}

}  // namespace tarvel
