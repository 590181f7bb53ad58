// Test support: a pseudo-terminal playing the serial device, and a bridge
// assembled around it on a private io_context.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "bridge.hpp"

namespace tarvel::testing {

/// The device side of a pseudo-terminal; the bridge opens slavePath.
struct PtyDevice {
  int master = -1;
  int slave = -1;
  std::string slavePath;

  PtyDevice() {
    char name[256];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    slavePath = name;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~PtyDevice() {
    closeMaster();
    if (slave >= 0) ::close(slave);
  }
  void closeMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void write(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::write(master, bytes.data(), bytes.size());
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  /// Whatever the bridge writes within `ms` milliseconds of silence.
  std::string readAvailable(int ms = 50) const {
    std::string out;
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

/// Runs `body` on `io` until it finishes (or `limit` passes), rethrowing its error.
template <typename Body>
void runTest(asio::io_context& io, Body body,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(20));
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("test timed out");
}

/// Lets the io_context run other activities for `d`.
inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace tarvel::testing
