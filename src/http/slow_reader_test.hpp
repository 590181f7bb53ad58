// The slow-reader scenario that both protocols' idle-limit tests run: a
// client with a small receive buffer takes a large file far slower than the
// kernel's send buffer needs to let a write complete within the limit, takes
// nothing of it at all, or takes it so for a while and then stops. One that
// keeps taking bytes is kept; one that stops is cut off the limit and the
// check's slack after the last byte it took, give or take a sample period.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include "http/dispatch.hpp"
#include "http/file_pool.hpp"
#include "http/idle_timeout.hpp"

namespace tarvel::testing {

/// Long enough that a cut a whole limit late cannot pass for one in time.
inline constexpr std::chrono::milliseconds slowReaderLimit{3000};

/// How one client reads.
struct SlowReader {
  const char* name;
  std::size_t takenPerTick;         ///< bytes taken every slowReadTick
  std::chrono::milliseconds takes;  ///< for this long, then
  bool stops;                       ///< takes nothing more, or all that is left at full speed
  /// How long the connection is idle before the request: long enough for
  /// the watch to doze off, which the request must end.
  std::chrono::milliseconds asksAfter{};
  /// How long every thread of the file pool is busy with other work once
  /// the answer has been worked out, as with other clients' files: the first
  /// piece of the body is read this late, and its write begins after the
  /// watch has dozed off.
  std::chrono::milliseconds poolBusyFor{};
  /// The server's send buffer, unless 0: as small as on a real network, where
  /// the first write of a body does not complete while the client takes
  /// nothing, unlike on loopback.
  int serverSendBuffer = 0;
};

inline constexpr SlowReader slowReaders[] = {
    {"steady slow reader", 4096, 3 * slowReaderLimit, false},
    {"reader that takes nothing", 0, {}, true},
    {"reader that stops", 4096, slowReaderLimit, true},
    {"reader that asks late and takes nothing", 0, {}, true, slowReaderLimit / 2},
    {"reader that takes nothing of a body whose first piece comes late",
     0,
     {},
     true,
     {},
     slowReaderLimit / 2,
     16 * 1024},
};
inline constexpr std::chrono::milliseconds slowReadTick{20};
/// The client's receive buffer: small, so that the server's queue stays full.
inline constexpr int slowReaderReceiveBuffer = 8 * 1024;
inline constexpr std::size_t slowReaderFileSize = 16 * 1024 * 1024;

/// When the server may end the connection of a reader that stopped, counted
/// from its last read (or its request, if it read nothing): not before the
/// limit and the slack, and within a sample period more and some room for a
/// loaded machine. A cut a limit late falls far outside.
inline constexpr auto earliestCut = slowReaderLimit + idleCheckSlack;
inline constexpr auto latestCut =
    earliestCut + idleSamplePeriod(slowReaderLimit) + std::chrono::seconds(1);
static_assert(latestCut < 2 * slowReaderLimit);

/// When the first thread of a busy pool was free again: the first piece of
/// a body cannot have been read, let alone taken, before.
using PoolFreeAt = std::atomic<std::chrono::steady_clock::time_point>;

inline asio::awaitable<HttpResponse> answerThenBusyPool(HttpHandler handler,
                                                        std::shared_ptr<FilePool> pool,
                                                        std::size_t threads,
                                                        std::chrono::milliseconds busyFor,
                                                        std::shared_ptr<PoolFreeAt> freeAt,
                                                        HttpRequest request, ClientWatch watch) {
  HttpResponse answer = co_await handler(std::move(request), std::move(watch));
  for (std::size_t i = 0; i < threads && busyFor.count() > 0; ++i)
    pool->post([busyFor, freeAt] {
      std::this_thread::sleep_for(busyFor);
      std::chrono::steady_clock::time_point none{};
      freeAt->compare_exchange_strong(none, std::chrono::steady_clock::now());
    });
  co_return answer;
}

/// `handler`, after each of whose answers all `threads` threads of `pool`
/// are busy for `busyFor` (nothing, when it is zero).
inline HttpHandler withBusyPool(HttpHandler handler, std::shared_ptr<FilePool> pool,
                                std::size_t threads, std::chrono::milliseconds busyFor,
                                std::shared_ptr<PoolFreeAt> freeAt) {
  return [=](HttpRequest request, ClientWatch watch) {
    return answerThenBusyPool(handler, pool, threads, busyFor, freeAt, std::move(request),
                              std::move(watch));
  };
}

}  // namespace tarvel::testing
