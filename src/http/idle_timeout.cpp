// See idle_timeout.hpp. Renewing, and beginning or ending a request, only
// store a time, so traffic costs no timer operations. One timer per
// connection wakes every sample period: it asks the kernel whether the client
// took bytes since the wake before, and counts them as traffic at the wake
// that first saw them. A watch that looked only when the limit could have
// passed would see, a whole limit late, bytes the client took just after the
// last renewal, and keep a client that takes nothing for twice the limit.
#include "http/idle_timeout.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <optional>

#include "http/send_progress.hpp"

namespace tarvel {

using Clock = std::chrono::steady_clock;

struct IdleTimeout::State {
  State(asio::ip::tcp::socket& s, Clock::duration l)
      : timer(s.get_executor()),
        socket(&s),
        limit(l),
        period(idleSamplePeriod(l)),
        last(Clock::now()),
        sent(s.native_handle()) {}
  asio::steady_timer timer;
  asio::ip::tcp::socket* socket;  ///< null once the watch has stopped
  Clock::duration limit;
  Clock::duration period;
  Clock::time_point last;
  /// When the request being read must have arrived whole; none between requests.
  std::optional<Clock::time_point> deadline;
  SendProgress sent;
  std::uint64_t progressEnd = std::numeric_limits<std::uint64_t>::max();
  int holds = 0;  ///< answers being worked out
  bool expired = false;
};

namespace {

// A plain completion handler rather than a coroutine: a waiting watch holds
// only the timer's operation, which keeps an idle connection small.
void watch(std::shared_ptr<IdleTimeout::State> state) {
  auto due = state->last + state->limit;
  if (state->deadline) due = std::min(due, *state->deadline);
  state->timer.expires_at(std::min(due + idleCheckSlack, Clock::now() + state->period));
  auto& timer = state->timer;
  timer.async_wait([state = std::move(state)](const boost::system::error_code&) mutable {
    if (!state->socket) return;
    const auto now = Clock::now();
    // The client taking bytes, and an answer being worked out, count as
    // traffic.
    if (state->sent.peerTookBytes(state->progressEnd) || state->holds > 0) state->last = now;
    const bool idle = now >= state->last + state->limit + idleCheckSlack;
    const bool late = state->deadline && now >= *state->deadline + idleCheckSlack;
    if (idle || late) {
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      return;
    }
    watch(std::move(state));
  });
}

}  // namespace

IdleTimeout::IdleTimeout(asio::ip::tcp::socket& socket, Clock::duration limit)
    : state_(std::make_shared<State>(socket, limit)) {
  watch(state_);
}

IdleTimeout::~IdleTimeout() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void IdleTimeout::touch() {
  state_->last = Clock::now();
}

void IdleTimeout::countProgressUpTo(std::uint64_t bytes) {
  state_->progressEnd = bytes;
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
  if (--state_->holds == 0) state_->last = Clock::now();
}

}  // namespace tarvel
