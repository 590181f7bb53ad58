// The write path of a WebSocket connection under a peer that does not keep
// up: a gather write of more frames than one system call takes and more
// bytes than the socket buffers hold must arrive whole and in order, and a
// control frame queued meanwhile must follow it, not cut into it.
#include "websocket/ws_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "http/idle_timeout.hpp"
#include "protocol/frame_writer.hpp"

namespace tarvel {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

struct SocketPair {
  explicit SocketPair(asio::io_context& io, int sendBuffer = 4096) : server(io), client(io) {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    // Small buffers, so that the writer runs into a full socket early.
    server.set_option(asio::socket_base::send_buffer_size(sendBuffer));
  }
  tcp::socket server;
  tcp::socket client;
};

/// Frames of sizes 1..300 bytes with distinct contents, and every 700th of
/// 5000 bytes (small frames are packed into one buffer before a write,
/// large ones are not).
std::vector<std::string> makeFrames(std::size_t count) {
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < count; ++i) {
    std::string frame(wsMaxHeaderSize, '\0');
    frame.append(i % 700 == 699 ? 5000 : 1 + i % 300, char('a' + i % 26));
    finishReservedFrame(frame, WsOpcode::Text);
    frames.push_back(std::move(frame));
  }
  return frames;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

/// Reads from `client` until `received` holds `size` bytes, pausing 1 ms
/// every 8 reads: a slow reader, so the writer must wait for room again and
/// again. `aroundEachRead` runs before and after each (possible) pause.
template <typename Hook>
asio::awaitable<void> readSlowly(tcp::socket& client, std::string& received, std::size_t size,
                                 Hook& aroundEachRead) {
  std::vector<char> chunk(4096);
  for (int reads = 0; received.size() < size; ++reads) {
    aroundEachRead();
    if (reads % 8 == 0) co_await sleepFor(1ms);
    aroundEachRead();
    const std::size_t n = co_await client.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    received.append(chunk.data(), n);
  }
}

/// Queues `ping` on `connection` after `delay`, setting `done` once it is out.
void queuePing(asio::io_context& io, WsConnection& connection, const std::string& ping, bool& done,
               std::chrono::milliseconds delay) {
  asio::co_spawn(
      io,
      [c = &connection, p = &ping, d = &done, delay]() -> asio::awaitable<void> {
        if (delay > 0ms) co_await sleepFor(delay);
        co_await c->sendControl(*p);
        *d = true;
      },
      asio::detached);
}

class WsConnectionGatherWrite : public ::testing::TestWithParam<int> {};

// A small send buffer makes nearly every system call a short write; a large
// one lets whole batches go out in one.
INSTANTIATE_TEST_SUITE_P(SendBuffer, WsConnectionGatherWrite, ::testing::Values(4096, 1 << 20));

TEST_P(WsConnectionGatherWrite, LargeGatherWriteAndQueuedPingArriveWholeAndInOrder) {
  asio::io_context io;
  SocketPair pair(io, GetParam());
  IdleTimeout idle(pair.server, 60s);
  WsConnection connection(pair.server, idle, {});

  // More buffers than IOV_MAX, and far more bytes than the socket buffers.
  const std::vector<std::string> frames = makeFrames(3000);
  std::vector<asio::const_buffer> buffers;
  std::string expected;
  for (const auto& f : frames) {
    buffers.push_back(asio::buffer(f));
    expected += f;
  }
  const std::string ping = controlFrame(WsOpcode::Ping, "p");
  expected += ping;

  bool dataDone = false;
  bool pingDone = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await connection.sendFrames(buffers);
        dataDone = true;
      },
      asio::detached);
  // Queued while the data write waits for room in the socket.
  queuePing(io, connection, ping, pingDone, 0ms);

  std::string received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto nothing = [] {};
        co_await readSlowly(pair.client, received, expected.size(), nothing);
        while (!dataDone || !pingDone) co_await sleepFor(1ms);
        io.stop();
      },
      asio::detached);
  io.run_for(20s);

  EXPECT_TRUE(dataDone);
  EXPECT_TRUE(pingDone);
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// sendAvailable under a slow reader: frames go out whole, each once and in
// order, however the socket cuts them; the caller's frames are never read
// once the call has waited (they are overwritten then), so a frame the socket
// took in part is finished from the connection's own copy; and a ping queued
// meanwhile arrives between two frames.
TEST_P(WsConnectionGatherWrite, SendAvailableTakesWholeFramesAndLetsTheCallersGoOnceItWaits) {
  asio::io_context io;
  SocketPair pair(io, GetParam());
  IdleTimeout idle(pair.server, 60s);
  WsConnection connection(pair.server, idle, {});

  const std::vector<std::string> frames = makeFrames(3000);
  std::string expected;
  for (const auto& f : frames) expected += f;
  const std::string ping = controlFrame(WsOpcode::Ping, "p");

  // The caller's copies of the frames it offers, overwritten whenever
  // another activity runs, that is whenever the write waits.
  std::vector<std::string> offered;
  auto scribble = [&] {
    for (auto& f : offered) f.assign(f.size(), 'X');
  };
  std::size_t next = 0;
  bool pingDone = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (next < frames.size()) {
          const std::size_t end = std::min(frames.size(), next + 1024);
          offered.assign(frames.begin() + long(next), frames.begin() + long(end));
          std::vector<asio::const_buffer> buffers;
          for (const auto& f : offered) buffers.push_back(asio::buffer(f));
          const std::size_t taken = co_await connection.sendAvailable(buffers);
          EXPECT_LE(taken, end - next);
          next += taken;
        }
      },
      asio::detached);
  queuePing(io, connection, ping, pingDone, 2ms);

  std::string received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await readSlowly(pair.client, received, expected.size() + ping.size(), scribble);
        while (!pingDone) co_await sleepFor(1ms);
        io.stop();
      },
      asio::detached);
  io.run_for(20s);

  EXPECT_EQ(next, frames.size());
  ASSERT_TRUE(pingDone);
  const std::size_t at = received.find(ping);
  ASSERT_NE(at, std::string::npos);
  std::size_t boundary = 0;
  for (std::size_t i = 0; boundary < at; ++i) boundary += frames[i].size();
  EXPECT_EQ(boundary, at) << "the ping cut into a frame";
  received.erase(at, ping.size());
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(WsConnectionWrite, FailsWhenThePeerIsGone) {
  asio::io_context io;
  SocketPair pair(io);
  IdleTimeout idle(pair.server, 60s);
  WsConnection connection(pair.server, idle, {});
  pair.client.close();

  const std::vector<std::string> frames = makeFrames(2000);
  std::vector<asio::const_buffer> buffers;
  for (const auto& f : frames) buffers.push_back(asio::buffer(f));
  int failures = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The first write may still be taken by the kernel; a later one
        // meets the reset connection.
        for (int i = 0; i < 50 && failures == 0; ++i) {
          try {
            co_await connection.sendFrames(buffers);
          } catch (const boost::system::system_error&) {
            ++failures;
          }
        }
        io.stop();
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace tarvel
