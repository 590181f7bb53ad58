// Activities and their error reports; see activity.hpp.
#include "activity.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>

#include "exceptions.hpp"

namespace tarvel {

namespace {
// Function-local static, so the name exists from its first use and stays "tarvel" until
// setProgramName replaces it.
std::string& programNameStorage() {
  static std::string name = "tarvel";
  return name;
}
}  // namespace

void setProgramName(std::string_view argv0) {
  // Keeps only the part after the last slash or backslash, so "/usr/bin/x" becomes "x" and "x"
  // stays "x".
  auto slash = argv0.find_last_of("/\\");
  programNameStorage() =
      std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

const std::string& programName() {
  return programNameStorage();
}

// A system_error gives only its code's message, other standard exceptions their what(), and
// anything else a fixed text.
std::string describeError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void reportError(std::string_view text) {
  // Flushed first, so that buffered standard output appears before the error line when both share
  // a terminal.
  std::fflush(stdout);
  std::string line = programName();
  line += ": ";
  line += text;
  line += '\n';
  // One write, so that reports of several activities never interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// These errors are the expected end of a stopped activity, not failures.
bool isStopError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const TxTerminateException&) {
    return true;
  } catch (const RxTerminateException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A timer set to the largest time point never fires by itself, so a wait ends only through
// cancel().
Event::Event(asio::any_io_executor ex)
    : timer_(std::move(ex), asio::steady_timer::time_point::max()) {}

asio::awaitable<void> Event::wait() {
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // notifyAll() and a stop both end the wait with operation_aborted; only the
  // stop leaves a cancellation mark on this coroutine.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

void Event::notifyAll() {
  timer_.cancel();
}

Activity::Activity(asio::any_io_executor ex) : endedEvent_(std::move(ex)) {}

void Activity::stop() {
  // Stop is idempotent and does nothing once the body has ended.
  if (ended_ || stopRequested_) return;
  stopRequested_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Activity::join() {
  while (!ended_) co_await endedEvent_.wait();
}

ActivityPtr startActivity(asio::any_io_executor ex, std::function<asio::awaitable<void>()> body) {
  auto activity = std::make_shared<Activity>(ex);
  asio::co_spawn(
      ex, std::move(body),
      asio::bind_cancellation_slot(activity->signal_.slot(), [activity](std::exception_ptr error) {
        // Set before notifyAll() so that join's loop sees it when it wakes.
        activity->ended_ = true;
        activity->endedEvent_.notifyAll();
        if (!error) return;
        // Errors caused by a requested stop stay silent; the same errors without a stop request
        // are reported.
        if (activity->stopRequested_ && isStopError(error)) return;
        reportError(describeError(error));
      }));
  return activity;
}

}  // namespace tarvel
