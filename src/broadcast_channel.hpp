// The broadcast channel of serial data: the receive worker publishes, every
// WebSocket connection reads its own subscription. A published message is one
// immutable value shared by every subscription; nothing is copied per
// subscriber, and nothing is kept when nobody is subscribed.
//
// A subscription starts at the channel's current end and delivers every later
// message once, in order. The publisher never waits: a subscription that falls
// more than its backlog bound behind is cut off (its queue is dropped and its
// next take throws BacklogExceeded), so one slow client can neither delay the
// others nor make the server's memory grow without limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/devector.hpp>
#include <cstddef>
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

/// What a subscription may hold before it is cut off.
struct BacklogBound {
  std::size_t messages;
  std::size_t bytes;
};

class BroadcastChannel;

class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  /// The next message, waiting while there is none.
  asio::awaitable<RxPtr> take();
  /// The next message if one is waiting.
  std::optional<RxPtr> tryTake();
  /// Waits until a message may be waiting. Together with tryTake, take()
  /// without its coroutine frame, for the reader that waits for its whole life.
  asio::awaitable<void> published() { return published_.wait(); }
  std::size_t backlog() const { return queue_.size(); }

 private:
  friend class BroadcastChannel;
  Subscription(BroadcastChannel& channel, asio::any_io_executor ex);
  BroadcastChannel* channel_;
  // Unlike std::deque, takes no memory while empty: an idle client costs
  // nothing here.
  boost::container::devector<RxPtr> queue_;
  std::size_t queuedBytes_ = 0;
  bool exceeded_ = false;
  Event published_;
  Subscription* prev_ = nullptr;
  Subscription* next_ = nullptr;
};

class BroadcastChannel {
 public:
  BroadcastChannel(asio::any_io_executor ex, BacklogBound bound);
  ~BroadcastChannel();
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;

  /// Hands `message` to every current subscription; never waits.
  void publish(RxPtr message);
  /// publish(rxMessage(rx)), rendered only when somebody is subscribed.
  void publish(const Rx& rx);
  /// A new subscription positioned at the current end.
  std::unique_ptr<Subscription> subscribe();
  bool hasSubscribers() const { return head_ != nullptr; }

 private:
  friend class Subscription;
  void unlink(Subscription* s);
  asio::any_io_executor ex_;
  BacklogBound bound_;
  Subscription* head_ = nullptr;
};

}  // namespace tarvel
