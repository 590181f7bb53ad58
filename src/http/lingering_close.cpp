// See lingering_close.hpp.
#include "http/lingering_close.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace tarvel {

using asio::ip::tcp;

namespace {

constexpr std::size_t sinkSize = 8 * 1024;

}  // namespace

asio::awaitable<void> lingeringClose(tcp::socket& socket, const IdleTimeout& bound) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::unique_ptr<char[]> sink(new char[sinkSize]);
  // The time-out's shutdown ends a waiting read, but bytes that go on coming
  // are still read after it: the loop has to ask.
  for (std::size_t dropped = 0; dropped < lingerLimit && !bound.expired();) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink.get(), sinkSize),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    dropped += n;
  }
}

}  // namespace tarvel
