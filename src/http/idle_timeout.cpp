// See idle_timeout.hpp. One timer per connection looks every sample period
// while the client may be taking bytes (bytes wait in the send queue, or
// there was traffic since the last look): it asks the kernel whether the
// client took bytes since the look before, and counts them as traffic at the
// look that first saw them. A watch that looked only when the limit could
// have passed would see, a whole limit late, bytes the client took just after
// the last renewal, and keep a client that takes nothing for twice the limit.
// Otherwise, with nothing waiting, the timer sleeps until the limit could
// have passed: an idle connection costs one look per limit.
//
// What a connection costs: while the client may be taking bytes, a look (a
// getsockopt, an ioctl and a timer wait) every sample period. Renewing, and
// beginning a write, store a time or a count; the first of them after the
// watch fell asleep also cancels its timer to wake it, and the look that
// follows arms the timer again. Beginning or ending a request only stores a
// time.
#include "http/idle_timeout.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "http/send_progress.hpp"

namespace tarvel {

using Clock = std::chrono::steady_clock;

struct IdleTimeout::State {
  State(asio::ip::tcp::socket& s, Clock::duration l, std::uint64_t end)
      : timer(s.get_executor()),
        socket(&s),
        limit(l),
        period(idleSamplePeriod(l)),
        last(Clock::now()),
        looked(last),
        sent(s.native_handle()),
        progressEnd(end) {}
  asio::steady_timer timer;
  asio::ip::tcp::socket* socket;  ///< null once the watch has stopped
  Clock::duration limit;
  Clock::duration period;
  Clock::time_point last;    ///< the last traffic
  Clock::time_point looked;  ///< the last look at the send queue
  /// When the request being read must have arrived whole; none between requests.
  std::optional<Clock::time_point> deadline;
  SendProgress sent;
  std::uint64_t progressEnd;
  int holds = 0;        ///< answers being worked out
  bool asleep = false;  ///< the timer waits past the next sample period
  bool expired = false;
};

namespace {

/// Wakes a sleeping watch to look again: bytes may be waiting for the client
/// from now on.
void rouse(IdleTimeout::State& state) {
  if (!state.asleep) return;
  state.asleep = false;
  state.timer.cancel();
}

void renew(IdleTimeout::State& state) {
  state.last = Clock::now();
  rouse(state);
}

void look(std::shared_ptr<IdleTimeout::State> state);

void arm(std::shared_ptr<IdleTimeout::State> state, Clock::time_point at) {
  state->timer.expires_at(at);
  auto& timer = state->timer;
  // A plain completion handler rather than a coroutine: a waiting watch holds
  // only the timer's operation, which keeps an idle connection small. Woken
  // early (cancelled) or on time, it looks all the same.
  timer.async_wait([state = std::move(state)](const boost::system::error_code&) mutable {
    look(std::move(state));
  });
}

void look(std::shared_ptr<IdleTimeout::State> state) {
  if (!state->socket) return;
  state->asleep = false;
  const auto now = Clock::now();
  // The client taking bytes, and an answer being worked out, count as
  // traffic.
  if (state->sent.peerTookBytes(state->progressEnd) || state->holds > 0) state->last = now;
  auto due = state->last + state->limit;
  if (state->deadline) due = std::min(due, *state->deadline);
  due += idleCheckSlack;
  if (now >= due) {
    state->expired = true;
    boost::system::error_code ignored;
    state->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    return;
  }
  // While an answer is worked out nothing can run out, and its end wakes the
  // watch.
  const bool mayBeTaking =
      state->holds == 0 && (state->last > state->looked || state->sent.waiting());
  state->looked = now;
  if (mayBeTaking && now + state->period < due) {
    arm(std::move(state), now + state->period);
    return;
  }
  state->asleep = true;
  arm(std::move(state), due);
}

}  // namespace

IdleTimeout::IdleTimeout(asio::ip::tcp::socket& socket, Clock::duration limit,
                         std::uint64_t progressEnd)
    : state_(std::make_shared<State>(socket, limit, progressEnd)) {
  arm(state_, Clock::now() + state_->period);
}

IdleTimeout::~IdleTimeout() {
  state_->socket = nullptr;
  // A hold that outlives the watch has nothing to wake.
  state_->asleep = false;
  state_->timer.cancel();
}

void IdleTimeout::touch() {
  renew(*state_);
}

void IdleTimeout::beginWrite(std::uint64_t progressEnd) {
  state_->progressEnd = progressEnd;
  rouse(*state_);
}

void IdleTimeout::beginRequest() {
  if (!state_->deadline) state_->deadline = Clock::now() + state_->limit;
}

void IdleTimeout::endRequest() {
  state_->deadline.reset();
}

bool IdleTimeout::expired() const {
  return state_->expired;
}

IdleTimeout::Hold::Hold(IdleTimeout& idle) : state_(idle.state_) {
  ++state_->holds;
}

IdleTimeout::Hold::~Hold() {
  if (--state_->holds == 0) renew(*state_);
}

}  // namespace tarvel
