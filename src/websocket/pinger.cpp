// See pinger.hpp.
#include "websocket/pinger.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "protocol/frame_writer.hpp"

namespace tarvel {

namespace {

asio::awaitable<void> pingLoop(WsConnection& connection,
                               std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t n = 1;; ++n) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    bool sent = true;
    try {
      co_await connection.sendControl(controlFrame(WsOpcode::Ping, std::to_string(n)));
    } catch (const std::exception&) {
      // A ping that cannot be sent means the connection is gone or closing;
      // the endpoint learns that by other ways, so nothing is reported here.
      sent = false;
    }
    if (!sent) co_return;
  }
}

}  // namespace

ActivityPtr startPinger(WsConnection& connection, std::chrono::steady_clock::duration interval) {
  return startActivity(connection.executor(),
                       [&connection, interval] { return pingLoop(connection, interval); });
}

}  // namespace tarvel
