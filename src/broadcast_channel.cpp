// See broadcast_channel.hpp. Subscriptions form an intrusive list so that
// subscribing and leaving cost no allocation beyond the subscription itself.
#include "broadcast_channel.hpp"

namespace tarvel {

namespace {
constexpr std::size_t keptQueueCapacity = 256;
}  // namespace

Subscription::Subscription(BroadcastChannel& channel, asio::any_io_executor ex)
    : channel_(&channel), published_(std::move(ex)) {}

Subscription::~Subscription() {
  if (channel_) channel_->unlink(this);
}

std::optional<RxPtr> Subscription::tryTake() {
  if (exceeded_) throw BacklogExceeded();
  if (queue_.empty()) return std::nullopt;
  RxPtr m = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= m->payloadSize;
  // The room a burst needed goes back once it has been taken.
  if (queue_.empty() && queue_.capacity() > keptQueueCapacity) queue_ = {};
  return m;
}

asio::awaitable<RxPtr> Subscription::take() {
  for (;;) {
    if (auto m = tryTake()) co_return std::move(*m);
    co_await published_.wait();
  }
}

BroadcastChannel::BroadcastChannel(asio::any_io_executor ex, BacklogBound bound)
    : ex_(std::move(ex)), bound_(bound) {}

BroadcastChannel::~BroadcastChannel() {
  for (Subscription* s = head_; s; s = s->next_) s->channel_ = nullptr;
}

std::unique_ptr<Subscription> BroadcastChannel::subscribe() {
  std::unique_ptr<Subscription> s(new Subscription(*this, ex_));
  s->next_ = head_;
  if (head_) head_->prev_ = s.get();
  head_ = s.get();
  return s;
}

void BroadcastChannel::unlink(Subscription* s) {
  if (s->prev_)
    s->prev_->next_ = s->next_;
  else
    head_ = s->next_;
  if (s->next_) s->next_->prev_ = s->prev_;
  s->prev_ = s->next_ = nullptr;
  s->channel_ = nullptr;
}

void BroadcastChannel::publish(const Rx& rx) {
  if (head_) publish(rxMessage(rx));  // else nobody would ever take it
}

void BroadcastChannel::publish(RxPtr message) {
  const std::size_t size = message->payloadSize;
  const bool isClose = message->close;
  for (Subscription* s = head_; s; s = s->next_) {
    if (s->exceeded_) continue;
    // The end of the session always gets through, so every connection learns of it.
    if (!isClose &&
        (s->queue_.size() >= bound_.messages || s->queuedBytes_ + size > bound_.bytes)) {
      s->exceeded_ = true;
      s->queue_.clear();
      s->queuedBytes_ = 0;
      s->published_.notifyAll();
    } else {
      // A reader waits only on an empty queue: a queue that held messages
      // already woke it, and it takes this one along.
      const bool wasEmpty = s->queue_.empty();
      // The last subscription takes the publisher's reference.
      if (s->next_)
        s->queue_.push_back(message);
      else
        s->queue_.push_back(std::move(message));
      s->queuedBytes_ += size;
      if (wasEmpty) s->published_.notifyAll();
    }
  }
}

}  // namespace tarvel
