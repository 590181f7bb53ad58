// See transmit_queue.hpp.
#include "transmit_queue.hpp"

namespace tarvel {

TransmitQueue::TransmitQueue(asio::any_io_executor ex, std::size_t bound)
    : bound_(bound), itemAdded_(ex), roomMade_(ex) {}

void TransmitQueue::append(Tx tx) {
  items_.push_back(std::move(tx));
  itemAdded_.notifyAll();
}

asio::awaitable<void> TransmitQueue::appendWhenRoom(Tx tx) {
  while (items_.size() >= bound_) co_await roomMade_.wait();
  append(std::move(tx));
}

asio::awaitable<Tx> TransmitQueue::take() {
  while (items_.empty()) co_await itemAdded_.wait();
  Tx tx = std::move(items_.front());
  items_.pop_front();
  roomMade_.notifyAll();
  co_return tx;
}

}  // namespace tarvel
