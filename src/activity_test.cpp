// What counts as being stopped: the error a stopped wait ends with, both for
// an activity stopped through its handle and for the member of a parallel
// group that the other member's failure cancelled; no error of a real failure
// may pass for it.
#include "activity.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "exceptions.hpp"
#include "serial/pty_fixture_test.hpp"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

/// Waits on `timer` (set far ahead) and records the error the wait ends with.
asio::awaitable<void> waitAndRecord(asio::steady_timer& timer, std::exception_ptr& ended) {
  // Records the exception and rethrows it, so the activity or the parallel group still sees the
  // wait end with that error.
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
    ended = std::current_exception();
    throw;
  }
}

TEST(IsStopError, AStoppedActivityEndsWithIt) {
  asio::io_context io;
  // One hour ahead: the wait can end only by being stopped, never by expiring while the test runs.
  asio::steady_timer timer(io, 1h);
  std::exception_ptr ended;
  ActivityPtr activity =
      startActivity(io.get_executor(), [&] { return waitAndRecord(timer, ended); });
  // stop() may come before the body has reached its wait; the next wait then ends with
  // operation_aborted all the same, so join() returns and `ended` is set.
  testing::runTest(io, [&]() -> asio::awaitable<void> {
    activity->stop();
    co_await activity->join();
  });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(isStopError(ended));
}

TEST(IsStopError, TheLoopAParallelGroupCancelsEndsWithItButTheFailingOneDoesNot) {
  asio::io_context io;
  asio::steady_timer timer(io, 1h);
  std::exception_ptr waiterEnded;
  std::exception_ptr failingEnded;
  testing::runTest(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The post gives way once, so the waiter is already in its wait when this member throws.
    auto failing = []() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      throw ShutdownException();
    };
    // With wait_for_one_error the group cancels the waiter once the failing member throws; `order`
    // is unused, and `first` and `second` hold each member's exception in the order they were
    // passed.
    auto [order, first, second] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, waitAndRecord(timer, waiterEnded), asio::deferred),
            asio::co_spawn(ex, failing(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    // The group hands back the same exception_ptr that waitAndRecord caught and rethrew.
    EXPECT_EQ(first, waiterEnded);
    failingEnded = second;
  });
  ASSERT_TRUE(waiterEnded);
  EXPECT_TRUE(isStopError(waiterEnded));
  ASSERT_TRUE(failingEnded);
  // The failure that made the group cancel its other member is itself a real error, not a stop.
  EXPECT_FALSE(isStopError(failingEnded));
}

TEST(IsStopError, TellsTheStopsFromEveryOtherEnding) {
  using boost::system::system_error;
  const struct {
    const char* name;
    std::exception_ptr error;
    bool stop;
  } cases[] = {
      {"aborted wait", std::make_exception_ptr(system_error(asio::error::operation_aborted)), true},
      {"TxTerminateException", std::make_exception_ptr(TxTerminateException()), true},
      {"RxTerminateException", std::make_exception_ptr(RxTerminateException()), true},
      {"connection reset", std::make_exception_ptr(system_error(asio::error::connection_reset)),
       false},
      {"end of stream", std::make_exception_ptr(system_error(asio::error::eof)), false},
      {"ShutdownException", std::make_exception_ptr(ShutdownException()), false},
      {"BadRequestException", std::make_exception_ptr(BadRequestException()), false},
      {"SerialIoError", std::make_exception_ptr(SerialIoError("read: Input/output error")), false},
      {"a non-standard throw", std::make_exception_ptr(42), false},
  };
  // The streamed name tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(isStopError(c.error), c.stop) << c.name;
}

}  // namespace
}  // namespace tarvel
