// The ping activity on a real loopback connection, with a short interval: the
// payloads count up from "1", and the activity ends by itself once the peer
// has gone.
#include "websocket/pinger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>

#include "serial/pty_fixture_test.hpp"

namespace tarvel {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

struct SocketPair {
  explicit SocketPair(asio::io_context& io) : server(io), client(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::socket server;
  tcp::socket client;
};

TEST(Pinger, PingsCountUpFromOneAndStopWhenThePeerIsGone) {
  asio::io_context io;
  SocketPair sockets(io);
  IdleTimeout idle(sockets.server, 10s);
  WsConnection connection(sockets.server, idle, {});
  ActivityPtr pinger = startPinger(connection, 20ms);

  testing::runTest(io, [&]() -> asio::awaitable<void> {
    for (const std::string payload : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}) {
      std::string frame(2 + payload.size(), '\0');
      co_await asio::async_read(sockets.client, asio::buffer(frame), asio::use_awaitable);
      EXPECT_EQ(frame, std::string("\x89") + static_cast<char>(payload.size()) + payload);
    }
    sockets.client.close();
    co_await pinger->join();
  });
  EXPECT_TRUE(pinger->ended());
  EXPECT_FALSE(pinger->stopRequested());
}

}  // namespace
}  // namespace tarvel
