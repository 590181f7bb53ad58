// See forwarder.hpp. A message's frame was rendered once, when it was
// published, and every connection writes those same bytes: the cost of
// rendering does not grow with the number of clients, and nothing is copied
// per client.
#include "websocket/forwarder.hpp"

#include <vector>

#include "exceptions.hpp"

namespace tarvel {

asio::awaitable<void> wsForwardRx(WsConnection& connection, Subscription& subscription) {
  // Kept from batch to batch, so that a steady stream costs no allocation
  // here; trimmed after a burst, and not taken before the first message, so
  // that an idle connection stays small.
  constexpr std::size_t keptCapacity = 16;
  std::vector<RxPtr> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    bool closing = false;
    std::size_t bytes = 0;
    // Takes one message into the batch; false when the batch is full or closed.
    auto add = [&](RxPtr message) {
      if (message->close) {
        closing = true;
        return false;
      }
      buffers.push_back(asio::buffer(message->frame.data(), message->frame.size()));
      bytes += message->frame.size();
      batch.push_back(std::move(message));
      return batch.size() < wsBatchMessages && bytes < wsBatchBytes;
    };
    std::optional<RxPtr> first = subscription.tryTake();
    while (!first) {
      co_await subscription.published();
      first = subscription.tryTake();
    }
    if (add(std::move(*first))) {
      while (auto next = subscription.tryTake())
        if (!add(std::move(*next))) break;
    }
    if (!buffers.empty()) co_await connection.sendFrames(buffers);
    if (closing) throw ShutdownException();
    batch.clear();
    buffers.clear();
    if (batch.capacity() > 4 * keptCapacity) {
      batch = {};
      buffers = {};
      batch.reserve(keptCapacity);
      buffers.reserve(keptCapacity);
    }
  }
}

}  // namespace tarvel
