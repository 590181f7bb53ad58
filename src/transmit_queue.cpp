// See transmit_queue.hpp.
#include "transmit_queue.hpp"

namespace tarvel {

std::size_t txBytes(const Tx& tx) {
  if (const auto* text = std::get_if<TxText>(&tx)) return text->text.size();
  if (const auto* binary = std::get_if<TxBinary>(&tx)) return binary->bytes.size();
  return 0;
}

TransmitQueue::TransmitQueue(asio::any_io_executor ex, TxQueueBound bound)
    : bound_(bound), itemAdded_(ex), roomMade_(ex) {}

bool TransmitQueue::hasRoomFor(std::size_t bytes) const {
  // An empty queue admits a command of any size, so one larger than bound.bytes waits only until
  // the queue drains. Otherwise the byte bound must still hold after the append: with a 4 MiB
  // bound and 3 MiB queued, a 2 MiB command waits.
  if (items_.empty()) return true;
  return items_.size() < bound_.commands && bytes_ + bytes <= bound_.bytes;
}

void TransmitQueue::append(Tx tx) {
  bytes_ += txBytes(tx);
  items_.push_back(std::move(tx));
  itemAdded_.notifyAll();
}

asio::awaitable<void> TransmitQueue::appendWhenRoom(Tx tx) {
  const std::size_t bytes = txBytes(tx);
  while (!hasRoomFor(bytes)) co_await roomMade_.wait();
  append(std::move(tx));
}

asio::awaitable<Tx> TransmitQueue::take() {
  while (items_.empty()) co_await itemAdded_.wait();
  Tx tx = std::move(items_.front());
  items_.pop_front();
  // Subtracting the same txBytes that append added keeps bytes_ equal to the sum over items_.
  // Notifying wakes every waiting appender, and each rechecks hasRoomFor.
  bytes_ -= txBytes(tx);
  roomMade_.notifyAll();
  co_return tx;
}

}  // namespace tarvel
