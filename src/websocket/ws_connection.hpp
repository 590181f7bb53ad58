// One accepted WebSocket connection: the frame parser on the socket's read
// side and one write path for every frame that goes out.
//
// Four activities write on a connection: the forwarder (data), the receiver
// (pongs, the answer to a client's close), the pinger and the endpoint (its
// close frame). Every frame goes through one write path that holds at most
// one write in flight, so frames never interleave; control frames that arrive
// while a write is in flight are queued and go out right after it, ahead of
// further data, so a busy forwarder cannot starve them. A write, once started,
// is not cancellable: cancelling an activity takes effect between frames, and
// the byte stream is never left with half a frame.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/container/devector.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "activity.hpp"
#include "http/idle_timeout.hpp"
#include "websocket/frame_parser.hpp"

namespace tarvel {

/// Incoming messages larger than this (all fragments together) end the
/// connection with close 1009, so that no client can make the server hold
/// more than this much for it.
inline constexpr std::size_t wsMaxMessageSize = 1024 * 1024;

/// The connection's own ending: the peer closed, the byte stream ended, or
/// the peer broke the protocol.
struct WsConnectionError : std::runtime_error {
  enum class Kind { CloseRequest, ConnectionClosed, ProtocolError };
  WsConnectionError(Kind k, std::string what, std::optional<std::uint16_t> c = std::nullopt,
                    std::string r = {})
      : std::runtime_error(std::move(what)), kind(k), code(c), reason(std::move(r)) {}
  Kind kind;
  std::optional<std::uint16_t> code;  ///< the peer's close code, for CloseRequest
  std::string reason;                 ///< the peer's close reason, for CloseRequest
};

class WsConnection {
 public:
  /// Takes over the read and write sides of `socket`; `initialBytes` were
  /// read from it already. `socket` and `idle` must outlive this object.
  WsConnection(asio::ip::tcp::socket& socket, IdleTimeout& idle, std::string initialBytes);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  /// The next data message, text or binary alike. Answers a ping with a pong
  /// of the same payload and ignores pongs. A close from the peer is answered
  /// with the same code and reason (unless this side has sent its close) and
  /// ends in WsConnectionError CloseRequest; the end of the byte stream in
  /// ConnectionClosed; a protocol error sends close 1002 (1009 for a message
  /// that is too big) and ends in ProtocolError. Socket errors are
  /// boost::system::system_error.
  asio::awaitable<WsDataMessage> receive();

  /// Writes already-encoded frames in one gather write. Throws
  /// WsConnectionError ConnectionClosed once this side has sent its close,
  /// system_error when the write fails.
  asio::awaitable<void> sendFrames(std::span<const asio::const_buffer> frames);

  /// Writes frames from the front of `frames`, one whole frame per buffer, as
  /// far as the socket takes them now, and returns how many it took on. A
  /// frame that went out only in part is finished from a copy of its rest,
  /// before any other frame. `frames` is read only before the first wait:
  /// the caller may let the frames go once this has given way. Returns 0
  /// when nothing went out: the socket was full (it then waits for room) or
  /// another write or queued control frames went first. Fails as sendFrames.
  asio::awaitable<std::size_t> sendAvailable(std::span<const asio::const_buffer> frames);

  /// Writes one ping or pong frame; fails as sendFrames.
  asio::awaitable<void> sendControl(std::string frame);

  /// Sets the sent-close mark, then writes the close frame, without waiting
  /// for the peer's answer. Does nothing if the mark was already set.
  asio::awaitable<void> sendClose(std::optional<std::uint16_t> code, std::string_view reason);

  asio::any_io_executor executor() const { return socket_.get_executor(); }

 private:
  asio::awaitable<void> queueControl(std::string frame);
  asio::awaitable<void> writeLocked(std::span<const asio::const_buffer> data);
  void releaseWrite();

  asio::ip::tcp::socket& socket_;
  IdleTimeout& idle_;
  WsFrameParser parser_{wsMaxMessageSize};
  std::string pending_;  ///< bytes read but not yet parsed
  bool closeSent_ = false;

  // The write path.
  bool writing_ = false;
  /// Control frames waiting for the write path; no memory while empty.
  boost::container::devector<std::string> control_;
  std::uint64_t controlQueued_ = 0;
  std::uint64_t controlWritten_ = 0;
  boost::system::error_code writeError_;
  Event writeDone_;
};

}  // namespace tarvel
