// See http_server.hpp.
#include "http/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "activity.hpp"
#include "http/connection.hpp"

namespace tarvel {

using asio::ip::tcp;

namespace {

/// Accept errors that concern one connection or a passing lack of
/// resources, after which the server goes on accepting.
bool isTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> acceptLoop(Listener listener, std::shared_ptr<const HttpApp> app) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The shutdown step closed the listening socket: the server is done.
      if (ec == asio::error::operation_aborted || !listener->is_open()) co_return;
      if (!isTransientAcceptError(ec)) throw boost::system::system_error(ec, "accept");
      // Out of descriptors the listener stays readable; pause instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    asio::co_spawn(ex, serveConnection(std::move(socket), app), [](std::exception_ptr) {
      // Errors raised while one connection is served end that connection
      // and nothing else; by design they are dropped without a message.
    });
  }
}

}  // namespace

void startHttpServer(std::string publicDir, Listener listener, SessionPtr session,
                     std::vector<std::string> serverNames) {
  auto app = std::make_shared<const HttpApp>(HttpApp{.publicDir = std::move(publicDir),
                                                     .session = std::move(session),
                                                     .serverNames = std::move(serverNames)});
  auto ex = listener->get_executor();
  startActivity(ex, [listener = std::move(listener), app = std::move(app)] {
    return acceptLoop(listener, app);
  });
}

}  // namespace tarvel
