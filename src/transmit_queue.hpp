// The transmit queue: commands in the order they were appended, many writers,
// one reader (the transmit worker). A take waits without polling and ends at
// once when its activity is stopped.
//
// Clients append through appendWhenRoom, which waits while the queue is full:
// `bound.commands` commands, or `bound.bytes` bytes of text and binary data
// (see txBytes). A client that sends faster than the serial port is paced is
// held back at its socket instead of the queue growing without limit, and
// nothing is lost. A single command larger than the byte bound is still let
// in once the queue is empty, so it cannot wait for ever. The bridge's own
// stop request uses append, which never waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>

#include "activity.hpp"
#include "messages.hpp"

namespace tarvel {

/// What the transmit queue holds before clients must wait.
struct TxQueueBound {
  std::size_t commands;
  std::size_t bytes;
};

/// The bytes of data `tx` holds: a text's UTF-8 bytes, a binary command's
/// bytes; 0 for the others.
std::size_t txBytes(const Tx& tx);

class TransmitQueue {
 public:
  TransmitQueue(asio::any_io_executor ex, TxQueueBound bound);

  /// Puts `tx` at the end; never waits.
  void append(Tx tx);
  /// Puts `tx` at the end once the queue has room for it: fewer than
  /// `bound.commands` commands, and its bytes within `bound.bytes` (or the
  /// queue empty).
  asio::awaitable<void> appendWhenRoom(Tx tx);
  /// Removes and returns the first command, waiting while there is none.
  asio::awaitable<Tx> take();

  std::size_t size() const { return items_.size(); }
  /// Bytes of data queued (txBytes of every command).
  std::size_t bytes() const { return bytes_; }

 private:
  bool hasRoomFor(std::size_t bytes) const;
  std::deque<Tx> items_;
  std::size_t bytes_ = 0;
  TxQueueBound bound_;
  Event itemAdded_;
  Event roomMade_;
};

}  // namespace tarvel
