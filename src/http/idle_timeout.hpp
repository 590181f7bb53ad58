// The idle time-out of one HTTP connection: a connection that has seen no
// traffic (no read that yielded bytes, no completed write) for the limit is
// shut down, which ends every read and write still pending on it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

namespace tarvel {

namespace asio = boost::asio;

/// Connections without traffic for this long are closed.
inline constexpr std::chrono::seconds httpIdleTimeout{30};

class IdleTimeout {
 public:
  /// Starts watching `socket`, which must outlive this object.
  IdleTimeout(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit);
  /// Stops watching; the socket is left as it is.
  ~IdleTimeout();
  IdleTimeout(const IdleTimeout&) = delete;
  IdleTimeout& operator=(const IdleTimeout&) = delete;

  /// Renews the time-out: call after every read that yielded bytes and every
  /// completed write.
  void touch();
  /// Whether the time-out has shut the connection down.
  bool expired() const;

  struct State;  ///< shared with the watch, which may outlive this object

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvel
