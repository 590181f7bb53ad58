// The broadcast channel of serial data: the receive worker publishes, every
// WebSocket connection reads its own subscription. A published message is one
// immutable value shared by every subscription; nothing is copied per
// subscriber, and nothing is kept when nobody is subscribed.
//
// The channel keeps one log of the messages published, and a subscription is
// no more than its position in that log (a sequence number). The log holds a
// message while some subscription has still to take it and is trimmed as the
// slowest one moves on, so publishing touches no subscription, and a client's
// own cost does not grow with how far behind it is.
//
// A subscription starts at the channel's current end and delivers every later
// message once, in order. The publisher never waits: a subscription that falls
// more than its backlog bound behind, counted from its own position, is cut
// off (it no longer holds the log back, and its next take throws
// BacklogExceeded), so one slow client can neither delay the others nor make
// the server's memory grow without limit. The bound never holds back RxClose:
// every subscription that is not cut off delivers it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "activity.hpp"
#include "messages.hpp"
#include "rx_message.hpp"

namespace tarvel {

/// Thrown by a subscription that fell behind by more than its bound.
struct BacklogExceeded : std::runtime_error {
  BacklogExceeded() : std::runtime_error("client fell too far behind") {}
};

/// What a subscription may have still to take before it is cut off.
struct BacklogBound {
  std::size_t messages;
  std::size_t bytes;  ///< of payload (RxMessage::payloadSize)
};

struct BroadcastLog;

class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  /// The next message, waiting while there is none.
  asio::awaitable<RxPtr> take();
  /// The next message if one is waiting; throws BacklogExceeded once cut off.
  std::optional<RxPtr> tryTake();
  /// The message `offset` places after the next one, if it has been
  /// published, without taking it; throws BacklogExceeded once cut off. It
  /// stays valid until the channel next publishes or is taken from, so only
  /// until the caller gives way.
  const RxMessage* peek(std::size_t offset = 0) const;
  /// Takes the next `count` messages (at most backlog()) without handing them
  /// out, as a reader does that has used them through peek. Does nothing once
  /// cut off.
  void skip(std::size_t count);
  /// Waits until a message may be waiting. Together with tryTake, take()
  /// without its coroutine frame, for the reader that waits for its whole life.
  asio::awaitable<void> published();
  /// Messages published and not yet taken; 0 once cut off.
  std::size_t backlog() const;

 private:
  friend class BroadcastChannel;
  explicit Subscription(std::shared_ptr<BroadcastLog> log);
  // Shared, so that a subscription may outlive its channel.
  std::shared_ptr<BroadcastLog> log_;
  std::uint64_t position_;  ///< sequence number of the next message to take
};

class BroadcastChannel {
 public:
  BroadcastChannel(asio::any_io_executor ex, BacklogBound bound);
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;

  /// Hands `message` to every current subscription; never waits.
  void publish(RxPtr message);
  /// publish(rxMessage(rx)), rendered only when somebody is subscribed.
  void publish(const Rx& rx);
  /// A new subscription positioned at the current end.
  std::unique_ptr<Subscription> subscribe();
  /// True while a subscription that is not cut off exists.
  bool hasSubscribers() const;
  /// Messages the log holds because a subscription has still to take them.
  std::size_t retained() const;

 private:
  std::shared_ptr<BroadcastLog> log_;
};

}  // namespace tarvel
