// Activities: coroutines started on the bridge's one io_context thread, each
// with a handle through which another activity can stop it and wait for its
// end. An activity that ends with an error other than its own stop request
// reports it on standard error as "<program>: <text>"; nothing is dropped
// silently.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvel {

namespace asio = boost::asio;

/// The name under which the program was started, without its directory.
void setProgramName(std::string_view argv0);
const std::string& programName();

/// The text of an error for a user: our own exceptions carry their context in
/// what(); a bare system error gives its message without Boost's location.
std::string describeError(std::exception_ptr error);

/// Writes "<program>: <text>\n" to standard error, after flushing stdout.
void reportError(std::string_view text);

/// A wake-up for coroutines on one thread: wait() sleeps until notifyAll().
/// Waiters re-check their condition, so a notify before a wait is harmless.
/// wait() ends with operation_aborted when its own activity is stopped.
class Event {
 public:
  explicit Event(asio::any_io_executor ex);
  asio::awaitable<void> wait();
  void notifyAll();

 private:
  asio::steady_timer timer_;
};

/// The handle of one running activity.
class Activity {
 public:
  explicit Activity(asio::any_io_executor ex);
  /// Raises the stop in the activity: its current or next wait ends with
  /// operation_aborted. No effect once it has ended.
  void stop();
  bool stopRequested() const { return stopRequested_; }
  bool ended() const { return ended_; }
  /// Waits until the activity has ended.
  asio::awaitable<void> join();

 private:
  friend std::shared_ptr<Activity> startActivity(asio::any_io_executor,
                                                 std::function<asio::awaitable<void>()>);
  asio::cancellation_signal signal_;
  Event endedEvent_;
  bool stopRequested_ = false;
  bool ended_ = false;
};
using ActivityPtr = std::shared_ptr<Activity>;

/// Starts `body` as an activity and returns its handle at once; the body runs
/// when the caller next gives way.
ActivityPtr startActivity(asio::any_io_executor ex, std::function<asio::awaitable<void>()> body);

/// True for the error with which an activity or a coroutine ends when it is
/// stopped: the aborted wait (Activity::stop, or the cancellation a parallel
/// group sends its other members when one fails) or a worker's own terminate
/// exception. Every other error, a broken connection's included, is false.
bool isStopError(const std::exception_ptr& error);

}  // namespace tarvel
