// The transmit queue: commands in the order they were appended, many writers,
// one reader (the transmit worker). A take waits without polling and ends at
// once when its activity is stopped.
//
// Clients append through appendWhenRoom, which waits while `bound` commands
// are queued: a client that sends faster than the serial port is paced is
// held back at its socket instead of the queue growing without limit. The
// bridge's own stop request uses append, which never waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>

#include "activity.hpp"
#include "messages.hpp"

namespace tarvel {

class TransmitQueue {
 public:
  TransmitQueue(asio::any_io_executor ex, std::size_t bound);

  /// Puts `tx` at the end; never waits.
  void append(Tx tx);
  /// Puts `tx` at the end once fewer than `bound` commands are queued.
  asio::awaitable<void> appendWhenRoom(Tx tx);
  /// Removes and returns the first command, waiting while there is none.
  asio::awaitable<Tx> take();

  std::size_t size() const { return items_.size(); }
  std::size_t bound() const { return bound_; }

 private:
  std::deque<Tx> items_;
  std::size_t bound_;
  Event itemAdded_;
  Event roomMade_;
};

}  // namespace tarvel
