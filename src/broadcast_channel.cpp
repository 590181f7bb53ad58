// See broadcast_channel.hpp. Instead of a list of subscriptions, each entry
// of the log counts the subscriptions whose next message it is. That count is
// all that publishing, taking and trimming need: the slowest subscription is
// the one at the log's first entry, and an entry that nobody waits at or
// before is no longer needed. Every operation is O(1) (amortised), however
// many subscriptions there are.
#include "broadcast_channel.hpp"

#include <cassert>
#include <deque>

namespace tarvel {

struct BroadcastLog {
  struct Entry {
    RxPtr message;
    std::uint64_t bytesBefore;  ///< payload published before this message
    std::size_t readers;        ///< subscriptions whose next message this is
  };

  BroadcastLog(asio::any_io_executor ex, BacklogBound b) : bound(b), published(std::move(ex)) {}

  std::uint64_t end() const { return base + entries.size(); }
  Entry& at(std::uint64_t position) { return entries[position - base]; }

  /// Drops the first entries while no subscription is positioned there: the
  /// first entry is always where the slowest subscription is.
  void dropUntaken() {
    while (!entries.empty() && entries.front().readers == 0) {
      entries.pop_front();
      ++base;
    }
  }

  /// True when the slowest subscription has more than the bound to take.
  bool overBound() const {
    return !entries.empty() && (entries.size() > bound.messages ||
                                bytesEnd - entries.front().bytesBefore > bound.bytes);
  }

  /// Cuts off the slowest subscriptions: their position falls before the log.
  void cutOffSlowest() {
    live -= entries.front().readers;
    entries.front().readers = 0;
    dropUntaken();
  }

  BacklogBound bound;
  // A deque releases its blocks as the front moves on: after a burst, the
  // log shrinks back by itself.
  std::deque<Entry> entries;
  std::uint64_t base = 0;      ///< sequence number of entries.front()
  std::uint64_t bytesEnd = 0;  ///< payload published up to the end
  std::size_t atEnd = 0;       ///< subscriptions that have taken everything
  std::size_t live = 0;        ///< subscriptions not cut off
  // One event for all: only a subscription at the end waits, and each
  // publication gives every such one something to take.
  Event published;
};

Subscription::Subscription(std::shared_ptr<BroadcastLog> log)
    : log_(std::move(log)), position_(log_->end()) {
  ++log_->live;
  ++log_->atEnd;
}

Subscription::~Subscription() {
  BroadcastLog& log = *log_;
  if (position_ < log.base) return;  // cut off: it holds nothing
  --log.live;
  if (position_ == log.end()) {
    --log.atEnd;
    return;
  }
  --log.at(position_).readers;
  if (position_ == log.base) log.dropUntaken();
}

std::size_t Subscription::backlog() const {
  return position_ < log_->base ? 0 : log_->end() - position_;
}

std::optional<RxPtr> Subscription::tryTake() {
  const RxMessage* next = peek();
  if (!next) return std::nullopt;
  RxPtr message = log_->at(position_).message;
  skip(1);
  return message;
}

const RxMessage* Subscription::peek(std::size_t offset) const {
  BroadcastLog& log = *log_;
  if (position_ < log.base) throw BacklogExceeded();
  if (offset >= log.end() - position_) return nullptr;
  return log.at(position_ + offset).message.get();
}

void Subscription::skip(std::size_t count) {
  BroadcastLog& log = *log_;
  if (count == 0 || position_ < log.base) return;
  assert(count <= log.end() - position_);
  --log.at(position_).readers;
  const bool slowest = position_ == log.base;
  position_ += count;
  if (position_ == log.end())
    ++log.atEnd;
  else
    ++log.at(position_).readers;
  if (slowest) log.dropUntaken();
}

asio::awaitable<void> Subscription::published() {
  return log_->published.wait();
}

asio::awaitable<RxPtr> Subscription::take() {
  for (;;) {
    if (auto m = tryTake()) co_return std::move(*m);
    co_await published();
  }
}

BroadcastChannel::BroadcastChannel(asio::any_io_executor ex, BacklogBound bound)
    : log_(std::make_shared<BroadcastLog>(std::move(ex), bound)) {}

std::unique_ptr<Subscription> BroadcastChannel::subscribe() {
  return std::unique_ptr<Subscription>(new Subscription(log_));
}

bool BroadcastChannel::hasSubscribers() const {
  return log_->live > 0;
}

std::size_t BroadcastChannel::retained() const {
  return log_->entries.size();
}

void BroadcastChannel::publish(const Rx& rx) {
  if (hasSubscribers()) publish(rxMessage(rx));  // else nobody would ever take it
}

void BroadcastChannel::publish(RxPtr message) {
  BroadcastLog& log = *log_;
  if (log.live == 0) return;
  const std::size_t size = message->payloadSize;
  const bool isClose = message->close;
  // Only a subscription at the end can be waiting; one behind is woken by
  // what it has still to take.
  const bool wake = log.atEnd > 0;
  log.entries.push_back({std::move(message), log.bytesEnd, log.atEnd});
  log.bytesEnd += size;
  log.atEnd = 0;
  // The end of the session always gets through, so every connection learns of it.
  if (!isClose)
    while (log.overBound()) log.cutOffSlowest();
  if (wake) log.published.notifyAll();
}

}  // namespace tarvel
