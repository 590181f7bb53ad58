// The time limits of one HTTP connection, over HTTP/1.1, WebSocket and
// HTTP/2 alike: a connection that has seen no traffic (no read that yielded
// bytes, no completed write, no bytes taken by the client from the send
// queue) for the limit is shut down, which ends every read and write still
// pending on it; so is one whose request has not arrived whole within the
// same limit of its first byte, however steadily its bytes trickle in. While
// a request's answer is worked out, the idle limit does not run: the server's
// own work is not the client's idleness.
#pragma once

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

namespace tarvel {

namespace asio = boost::asio;

/// Connections without traffic for this long are closed, and so are those
/// whose HTTP/1.1 request takes longer than this to arrive.
inline constexpr std::chrono::seconds httpIdleTimeout{30};

/// How much later than the limit a connection is shut down: a WebSocket
/// connection is kept open by its own ping, which is due at the very moment
/// its limit runs out, so the ping, not the order of two timers, decides.
inline constexpr std::chrono::seconds idleCheckSlack{1};

/// How often the send queue is looked at while the client may be taking
/// bytes from it: the client taking bytes is seen, and counted as traffic,
/// at most this long after it took them.
constexpr std::chrono::steady_clock::duration idleSamplePeriod(
    std::chrono::steady_clock::duration limit) {
  return std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), limit / 8);
}

/// Every byte written on the connection counts when the client takes it.
inline constexpr std::uint64_t everyByteWritten = std::numeric_limits<std::uint64_t>::max();

class IdleTimeout {
 public:
  /// Starts watching `socket`, which must outlive this object. The client
  /// taking bytes counts as traffic for the first `progressEnd` bytes written
  /// on the socket from now on, until a write moves that end (see
  /// beginWrite). HTTP/2 starts at 0: nothing it sends before its first
  /// response carries progress.
  IdleTimeout(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit,
              std::uint64_t progressEnd = everyByteWritten);
  /// Stops watching; the socket is left as it is.
  ~IdleTimeout();
  IdleTimeout(const IdleTimeout&) = delete;
  IdleTimeout& operator=(const IdleTimeout&) = delete;

  /// Renews the time-out: call after every read that yielded bytes and every
  /// completed write that counts as traffic.
  void touch();
  /// Call as a write that carries progress begins: it may wait long for a
  /// client that takes little, and the watch must look while it does, not
  /// see the client's first bytes of it at a later wake as fresh progress.
  /// From now on, the client taking bytes counts as traffic only for the
  /// first `progressEnd` bytes written on the socket since the watch began.
  /// HTTP/1.1 counts every byte; HTTP/2 its response frames, not the frames
  /// it answers pings and settings with.
  void beginWrite(std::uint64_t progressEnd = everyByteWritten);
  /// Starts the deadline of a request at its first byte, unless one is
  /// running already: unless `endRequest` comes first, the connection is shut
  /// down once the limit has passed, whatever traffic comes meanwhile.
  void beginRequest();
  /// The request has been read as far as it will be: only the idle limit
  /// applies until the next `beginRequest`.
  void endRequest();
  /// Whether the time-out has shut the connection down.
  bool expired() const;

  struct State;  ///< shared with the watch, which may outlive this object

  /// Keeps the idle limit from running while it lives (the handler works on
  /// an answer); when the last one ends, the limit starts anew.
  class Hold {
   public:
    explicit Hold(IdleTimeout& idle);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<State> state_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvel
