// See idle_timeout.hpp. Renewing, and beginning or ending a request, only
// store a time; one timer per connection wakes at the earliest moment a limit
// could have passed and goes back to sleep if traffic came meanwhile, so a
// busy connection costs no timer operations at all.
#include "http/idle_timeout.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "http/send_progress.hpp"

namespace tarvel {

namespace {
// A WebSocket connection is kept open by its own ping every 30 s, which is
// due at the very moment its limit runs out; the check waits this much longer
// so that the ping, not the order of two timers, decides. A request deadline
// is checked as late: it never comes before the idle limit that was running
// when it began, so the timer already waiting is never too late for it.
constexpr std::chrono::seconds checkSlack{1};
}  // namespace

struct IdleTimeout::State {
  State(asio::ip::tcp::socket& s, std::chrono::steady_clock::duration l)
      : timer(s.get_executor()),
        socket(&s),
        limit(l),
        last(std::chrono::steady_clock::now()),
        sent(s.native_handle()) {}
  asio::steady_timer timer;
  asio::ip::tcp::socket* socket;  ///< null once the watch has stopped
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point last;
  /// When the request being read must have arrived whole; none between requests.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  /// Asked at every wake of the watch, so at most a limit and the slack apart.
  SendProgress sent;
  int holds = 0;  ///< answers being worked out
  bool expired = false;
};

namespace {

// A plain completion handler rather than a coroutine: a waiting watch holds
// only the timer's operation, which keeps an idle connection small.
void watch(std::shared_ptr<IdleTimeout::State> state) {
  auto due = state->last + state->limit;
  if (state->deadline) due = std::min(due, *state->deadline);
  state->timer.expires_at(due + checkSlack);
  auto& timer = state->timer;
  timer.async_wait([state = std::move(state)](const boost::system::error_code&) mutable {
    if (!state->socket) return;
    const auto now = std::chrono::steady_clock::now();
    // Every wake takes its sample, so that the next one counts only what the
    // client took since.
    const bool clientTookBytes = state->sent.peerTookBytes();
    // The client taking bytes, and an answer being worked out, count as
    // traffic: the limit starts anew.
    if (clientTookBytes || state->holds > 0) state->last = now;
    const bool idle = now - state->last >= state->limit;
    const bool late = state->deadline && now >= *state->deadline;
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

IdleTimeout::IdleTimeout(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(socket, limit)) {
  watch(state_);
}

IdleTimeout::~IdleTimeout() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void IdleTimeout::touch() {
  state_->last = std::chrono::steady_clock::now();
}

void IdleTimeout::beginRequest() {
  if (!state_->deadline) state_->deadline = std::chrono::steady_clock::now() + state_->limit;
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
  if (--state_->holds == 0) state_->last = std::chrono::steady_clock::now();
}

}  // namespace tarvel
