// Request deadlines and the idle limit on real loopback connections, with a
// limit of one second: a request that trickles in, from the first byte of a
// connection or on a kept-alive one, head or body, is cut off once the limit
// has passed since its first byte, however steadily its bytes come; the
// pauses between requests, and a WebSocket connection after its upgrade,
// answer to the idle limit alone. A client that takes a large answer slowly,
// and one whose answer the handler takes long to work out, are not idle.
//
// The limit is short, so the tests are quick; their own waits are long, so
// that a loaded machine does not fail them: they end as soon as what they
// wait for has happened.
#include "http/connection.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "http/dispatch.hpp"
#include "http/http1_session.hpp"
#include "http/slow_reader_test.hpp"
#include "serial/pty_fixture_test.hpp"

namespace tarvel {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto limit = 1s;
// Far below the limit: the idle time-out alone would never end the connection.
constexpr auto trickleInterval = 200ms;
// The time-out checks a second late (so that a WebSocket ping due at the same
// moment wins); far more on a loaded machine.
constexpr auto latestCut = limit + 15s;
/// How long a test may take, far beyond what it takes unless it fails.
constexpr auto testTimeout = 90s;

struct Loopback {
  /// `clientReceiveBuffer`, unless 0, is the client's before it connects.
  explicit Loopback(asio::io_context& io, int clientReceiveBuffer = 0) : server(io), client(io) {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.open(tcp::v4());
    if (clientReceiveBuffer > 0)
      client.set_option(asio::socket_base::receive_buffer_size(clientReceiveBuffer));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::socket server;
  tcp::socket client;
};

/// Serves `server` as the HTTP server does, with the short limit unless told
/// otherwise; `done` is set when the connection has been served to its end,
/// and `doneAt`, if given, to when that was.
void serve(asio::io_context& io, tcp::socket server, bool& done,
           std::string publicDir = ::testing::TempDir(), Clock::duration idleLimit = limit,
           Clock::time_point* doneAt = nullptr) {
  auto app = std::make_shared<const HttpApp>(HttpApp{std::move(publicDir), nullptr, idleLimit});
  asio::co_spawn(io, serveConnection(std::move(server), std::move(app)),
                 [&done, doneAt](std::exception_ptr) {
                   done = true;
                   if (doneAt) *doneAt = Clock::now();
                 });
}

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

/// Everything the server sends until it ends the connection, and when it did.
struct Received {
  std::string bytes;
  Clock::time_point end;
};

asio::awaitable<void> readToEnd(tcp::socket& client, Received& received, bool& ended) {
  char chunk[4096];
  for (;;) {
    auto [ec, n] =
        co_await client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    received.bytes.append(chunk, n);
  }
  received.end = Clock::now();
  ended = true;
}

std::size_t countResponses(const std::string& bytes) {
  std::size_t count = 0;
  for (auto at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1))
    ++count;
  return count;
}

struct TrickleCase {
  const char* name;
  std::string sentAtOnce;
  std::string trickledOnce;  ///< one byte per interval, then
  std::string trickledOver;  ///< one byte per interval, over and over
  std::size_t responses;     ///< answered before the cut
};

void PrintTo(const TrickleCase& c, std::ostream* out) {
  *out << c.name;
}

class RequestDeadline : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(RequestDeadline, TrickledRequestIsCutOffAtItsDeadline) {
  const TrickleCase& c = GetParam();
  asio::io_context io;
  Loopback pair(io);
  bool served = false;
  serve(io, std::move(pair.server), served);

  Received received;
  bool ended = false;
  Clock::time_point start;
  testing::runTest(
      io,
      [&]() -> asio::awaitable<void> {
        asio::co_spawn(io, readToEnd(pair.client, received, ended), asio::detached);
        start = Clock::now();
        if (!c.sentAtOnce.empty())
          co_await asio::async_write(pair.client, asio::buffer(c.sentAtOnce), asio::use_awaitable);
        for (std::size_t i = 0; !ended && Clock::now() - start < latestCut + 5s; ++i) {
          const char byte =
              i < c.trickledOnce.size()
                  ? c.trickledOnce[i]
                  : c.trickledOver[(i - c.trickledOnce.size()) % c.trickledOver.size()];
          auto [ec, n] = co_await asio::async_write(pair.client, asio::buffer(&byte, 1),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          co_await pause(trickleInterval);
        }
        while (!ended || !served) co_await pause(10ms);
      },
      testTimeout);

  EXPECT_EQ(countResponses(received.bytes), c.responses) << received.bytes;
  const auto cutAfter = received.end - start;
  EXPECT_GE(cutAfter, limit);
  EXPECT_LT(cutAfter, latestCut);
}

INSTANTIATE_TEST_SUITE_P(
    Trickles, RequestDeadline,
    ::testing::Values(
        TrickleCase{"HeadFromTheFirstByte", "", "GET /none HTTP/1.1\r\nHost: a\r\nX-Pad: ", "a", 0},
        // Still undecided between the protocols: 23 bytes of the HTTP/2
        // preface take longer than the limit.
        TrickleCase{"Http2PrefaceFromTheFirstByte", "",
                    std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN - 1), "x", 0},
        TrickleCase{"SecondHeadOnAKeptAliveConnection", "GET /none HTTP/1.1\r\nHost: a\r\n\r\n",
                    "GET /none HTTP/1.1\r\nHost: a\r\nX-Pad: ", "a", 1},
        TrickleCase{"BodyOfKnownLength",
                    "POST /none HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", "", "x", 0},
        TrickleCase{"ChunkedBody",
                    "POST /none HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "",
                    "1\r\nx\r\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestDeadline, EachRequestHasItsOwnAndPausesBetweenThemAreIdleTime) {
  // Four requests, each trickled over less than the limit and followed by a
  // pause shorter than the limit: together far longer than one deadline.
  const std::string request = "GET /none HTTP/1.1\r\nHost: a\r\n\r\n";
  asio::io_context io;
  Loopback pair(io);
  bool served = false;
  serve(io, std::move(pair.server), served);

  std::size_t answered = 0;
  Clock::time_point start = Clock::now();
  testing::runTest(
      io,
      [&]() -> asio::awaitable<void> {
        std::string in;
        for (int round = 0; round < 4; ++round) {
          for (std::size_t at = 0; at < request.size(); at += 8) {
            co_await asio::async_write(pair.client, asio::buffer(request.substr(at, 8)),
                                       asio::use_awaitable);
            co_await pause(100ms);
          }
          co_await asio::async_read_until(pair.client, asio::dynamic_buffer(in), "File not found",
                                          asio::use_awaitable);
          in.clear();
          ++answered;
          co_await pause(700ms);
        }
      },
      testTimeout);

  EXPECT_EQ(answered, 4u);
  EXPECT_FALSE(served) << "the connection was cut after "
                       << std::chrono::duration<double>(Clock::now() - start).count() << " s";
  EXPECT_GT(Clock::now() - start, 2 * limit + 1s);
}

TEST(RequestDeadline, WebSocketAfterItsUpgradeAnswersToTheIdleLimitAlone) {
  asio::io_context io;
  Loopback pair(io);
  IdleTimeout idle(pair.server, limit);

  testing::runTest(
      io,
      [&]() -> asio::awaitable<void> {
        const std::string upgrade =
            "GET /serial HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        co_await asio::async_write(pair.client, asio::buffer(upgrade), asio::use_awaitable);
        std::string nothingRead;
        const auto files = std::make_shared<FilePool>(1, 1);
        const HttpHandler handler = staticFileHandler(files, ::testing::TempDir());
        auto pending =
            co_await serveHttp1(pair.server, idle, std::move(nothingRead), handler, files);
        EXPECT_TRUE(pending.has_value());

        // As the WebSocket connection does: every read with bytes renews
        // the idle time-out. The client keeps sending, for three limits.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              for (int i = 0; i < 15; ++i) {
                co_await asio::async_write(pair.client, asio::buffer("x", 1), asio::use_awaitable);
                co_await pause(trickleInterval);
              }
              pair.client.shutdown(tcp::socket::shutdown_send);
            },
            asio::detached);
        char chunk[64];
        for (;;) {
          auto [ec, n] = co_await pair.server.async_read_some(asio::buffer(chunk),
                                                              asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          idle.touch();
        }
      },
      testTimeout);

  EXPECT_FALSE(idle.expired());
}

// What a client sends after an answer that ends the connection is read and
// dropped, so that closing does not reset the answer away, but renews
// nothing: however steadily it comes, the connection goes at the idle limit.
TEST(IdleLimit, BytesAfterAnAnswerThatClosesRenewNothing) {
  asio::io_context io;
  Loopback pair(io);
  bool served = false;
  Clock::time_point servedAt;
  serve(io, std::move(pair.server), served, ::testing::TempDir(), limit, &servedAt);
  const auto start = Clock::now();
  const auto latest = start + limit + idleCheckSlack + idleSamplePeriod(limit) + 1s;
  std::string answer;
  testing::runTest(
      io,
      [&]() -> asio::awaitable<void> {
        const std::string request = "GET /none HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(pair.client, asio::buffer(request), asio::use_awaitable);
        co_await asio::async_read_until(pair.client, asio::dynamic_buffer(answer), "File not found",
                                        asio::use_awaitable);
        while (!served && Clock::now() < latest + 5s) {
          auto [ec, n] = co_await asio::async_write(pair.client, asio::buffer("x", 1),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          co_await pause(trickleInterval / 4);
        }
      },
      testTimeout);
  EXPECT_EQ(countResponses(answer), 1u) << answer;
  ASSERT_TRUE(served);
  EXPECT_GE(servedAt - start, limit + idleCheckSlack);
  EXPECT_LE(servedAt, latest) << std::chrono::duration<double>(servedAt - start).count() << " s";
}

/// Serves `socket` over HTTP/1.1 as serveConnection does, with `handler`.
asio::awaitable<void> serveWith(tcp::socket socket, HttpHandler handler,
                                std::shared_ptr<FilePool> files, Clock::duration idleLimit) {
  IdleTimeout idle(socket, idleLimit);
  co_await serveHttp1(socket, idle, "", handler, files);
}

// A client that takes a large answer far slower than the kernel's send buffer
// needs to let a write complete within the limit completes no write for
// several limits: it is still taking bytes, and must get the whole file. One
// that takes nothing, or stops taking, is cut off the limit and the slack
// after the last byte it took, not a limit later.
TEST(IdleLimit, SlowReaderIsKeptWhileItTakesBytesAndCutOffOnceItStops) {
  const std::size_t size = testing::slowReaderFileSize;
  std::string dir = ::testing::TempDir() + "tarvel-slow-reader-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::ofstream(dir + "/big.bin", std::ios::binary) << std::string(size, 'b');

  for (const testing::SlowReader& c : testing::slowReaders) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Loopback pair(io, testing::slowReaderReceiveBuffer);
    if (c.serverSendBuffer > 0)
      pair.server.set_option(asio::socket_base::send_buffer_size(c.serverSendBuffer));
    bool served = false;
    Clock::time_point servedAt, lastRead;
    // One thread, so that one job keeps it busy.
    const auto files = std::make_shared<FilePool>(1, 1);
    const auto poolFreeAt = std::make_shared<testing::PoolFreeAt>();
    if (c.poolBusyFor.count() == 0) {
      serve(io, std::move(pair.server), served, dir, testing::slowReaderLimit, &servedAt);
    } else {
      // serveConnection makes its own handler, which cannot keep the pool busy.
      asio::co_spawn(io,
                     serveWith(std::move(pair.server),
                               testing::withBusyPool(staticFileHandler(files, dir), files, 1,
                                                     c.poolBusyFor, poolFreeAt),
                               files, testing::slowReaderLimit),
                     [&](std::exception_ptr) {
                       served = true;
                       servedAt = Clock::now();
                     });
    }
    std::string got;
    std::size_t body = 0;
    bool ended = false;
    testing::runTest(
        io,
        [&]() -> asio::awaitable<void> {
          const std::string request = "GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n";
          co_await pause(c.asksAfter);
          // Each time taken before the step it stands for, so that the server
          // cannot have seen the step earlier.
          lastRead = Clock::now();
          co_await asio::async_write(pair.client, asio::buffer(request), asio::use_awaitable);
          std::string chunk(64 * 1024, '\0');
          for (const auto start = Clock::now(); Clock::now() < start + c.takes;) {
            const std::size_t ready = pair.client.available();
            if (ready > 0) {
              lastRead = Clock::now();
              got.append(chunk.data(), pair.client.read_some(asio::buffer(
                                           chunk.data(), std::min(ready, c.takenPerTick))));
            }
            co_await pause(testing::slowReadTick);
          }
          // Nothing more is taken until the server has ended the connection,
          // or until long after it should have.
          if (c.stops)
            while (!served && Clock::now() < lastRead + testing::latestCut + 5s)
              co_await pause(5ms);
          // Then as fast as it comes, until the file is in or the server ends.
          for (;;) {
            const auto headEnd = got.find("\r\n\r\n");
            if (headEnd != std::string::npos) body = got.size() - headEnd - 4;
            if (body == size) break;
            auto [ec, n] = co_await pair.client.async_read_some(
                asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) {
              ended = true;
              break;
            }
            got.append(chunk.data(), n);
          }
        },
        testTimeout);
    if (!c.stops) {
      EXPECT_EQ(body, size);
      EXPECT_FALSE(ended);
      EXPECT_FALSE(served);
      continue;
    }
    EXPECT_LT(body, size);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(served);
    lastRead = std::max(lastRead, poolFreeAt->load());
    const auto cutAfter = servedAt - lastRead;
    EXPECT_GE(cutAfter, testing::earliestCut);
    EXPECT_LE(cutAfter, testing::latestCut)
        << std::chrono::duration<double>(cutAfter).count() << " s";
  }
  std::filesystem::remove_all(dir);
}

// The time a handler works (waiting for the file pool behind other clients,
// say) is the server's, not the client's: the connection stays, and the
// answer arrives.
TEST(IdleLimit, HandlerAtWorkKeepsTheConnection) {
  constexpr auto handlerTakes = 3 * limit;
  asio::io_context io;
  Loopback pair(io);
  IdleTimeout idle(pair.server, limit);
  const auto files = std::make_shared<FilePool>(1, 1);
  const HttpHandler slow = [handlerTakes](HttpRequest,
                                          ClientWatch) -> asio::awaitable<HttpResponse> {
    co_await pause(handlerTakes);
    co_return textResponse(200, "OK", "worked out", "text/plain");
  };
  std::string received;
  bool expiredBeforeTheAnswer = true;
  testing::runTest(
      io,
      [&]() -> asio::awaitable<void> {
        asio::co_spawn(io, serveHttp1(pair.server, idle, "", slow, files), asio::detached);
        const std::string request = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(pair.client, asio::buffer(request), asio::use_awaitable);
        char chunk[4096];
        while (!received.ends_with("worked out")) {
          auto [ec, n] = co_await pair.client.async_read_some(asio::buffer(chunk),
                                                              asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          received.append(chunk, n);
        }
        expiredBeforeTheAnswer = idle.expired();
      },
      testTimeout);
  EXPECT_TRUE(received.ends_with("worked out")) << received;
  EXPECT_FALSE(expiredBeforeTheAnswer);
}

}  // namespace
}  // namespace tarvel
