// See ws_connection.hpp.
//
// Reads wait for the socket to become readable and then read into one buffer
// shared by every connection of the thread; only bytes that are left over
// when the receiver stops to hand on a message are copied into the
// connection's own pending buffer. An idle connection therefore holds no read
// buffer at all.
#include "websocket/ws_connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <tuple>

#include "protocol/frame_writer.hpp"

namespace tarvel {

namespace {

constexpr std::size_t readChunk = 64 * 1024;

char* sharedReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[readChunk]);
  return buffer.get();
}

}  // namespace

WsConnection::WsConnection(asio::ip::tcp::socket& socket, IdleTimeout& idle,
                           std::string initialBytes)
    : socket_(socket),
      idle_(idle),
      pending_(std::move(initialBytes)),
      writeDone_(socket.get_executor()) {
  // Reads are attempted only once the socket is readable and must never block.
  socket_.non_blocking(true);
}

asio::awaitable<WsDataMessage> WsConnection::receive() {
  for (;;) {
    std::optional<WsEvent> event;
    if (!pending_.empty()) {
      std::string_view in = pending_;
      event = parser_.next(in);
      pending_.erase(0, pending_.size() - in.size());
    }
    if (!event) {
      co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
      char* buffer = sharedReadBuffer();
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buffer, readChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec == asio::error::eof)
        throw WsConnectionError(WsConnectionError::Kind::ConnectionClosed,
                                "WebSocket connection closed without a close frame");
      if (ec) throw boost::system::system_error(ec, "read");
      idle_.touch();
      std::string_view in(buffer, n);
      event = parser_.next(in);
      // The shared buffer is reused by others once this activity waits.
      pending_.append(in);
      if (!event) continue;
    }

    if (auto* message = std::get_if<WsDataMessage>(&*event)) co_return std::move(*message);
    if (auto* ping = std::get_if<WsPing>(&*event)) {
      co_await sendControl(controlFrame(WsOpcode::Pong, ping->payload));
      continue;
    }
    if (std::holds_alternative<WsPong>(*event)) continue;
    if (auto* close = std::get_if<WsClose>(&*event)) {
      co_await sendClose(close->code, close->reason);
      throw WsConnectionError(WsConnectionError::Kind::CloseRequest,
                              "WebSocket connection closed by the peer", close->code,
                              close->reason);
    }
    auto& error = std::get<WsProtocolError>(*event);
    co_await sendClose(error.code, error.reason);
    throw WsConnectionError(WsConnectionError::Kind::ProtocolError,
                            "WebSocket protocol error: " + error.reason);
  }
}

asio::awaitable<void> WsConnection::sendFrames(std::span<const asio::const_buffer> frames) {
  for (;;) {
    if (closeSent_)
      throw WsConnectionError(WsConnectionError::Kind::ConnectionClosed,
                              "WebSocket close frame already sent");
    if (writeError_) throw boost::system::system_error(writeError_, "write");
    if (!writing_) break;
    co_await writeDone_.wait();
  }
  writing_ = true;
  co_await writeLocked(frames);
}

asio::awaitable<void> WsConnection::sendControl(std::string frame) {
  if (closeSent_)
    throw WsConnectionError(WsConnectionError::Kind::ConnectionClosed,
                            "WebSocket close frame already sent");
  co_await queueControl(std::move(frame));
}

asio::awaitable<void> WsConnection::sendClose(std::optional<std::uint16_t> code,
                                              std::string_view reason) {
  // A second close frame would break the protocol.
  if (closeSent_) co_return;
  closeSent_ = true;
  co_await queueControl(closeFrame(code, reason));
}

asio::awaitable<void> WsConnection::queueControl(std::string frame) {
  control_.push_back(std::move(frame));
  const std::uint64_t ticket = ++controlQueued_;
  while (controlWritten_ < ticket) {
    if (writeError_) throw boost::system::system_error(writeError_, "write");
    if (writing_) {
      // The write in flight takes this frame along when it completes.
      co_await writeDone_.wait();
    } else {
      writing_ = true;
      co_await writeLocked({});
    }
  }
}

namespace {

constexpr std::size_t packedChunk = 64 * 1024;
/// Frames up to this size are copied together before a write; larger ones
/// are handed to the kernel where they are.
constexpr std::size_t packedFrameMax = 1024;

char* sharedWriteBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[packedChunk]);
  return buffer.get();
}

/// Writes as much of `buffers` as the socket takes now; stops at the first
/// short write. Returns the bytes written. Runs of small buffers (a serial
/// line's frame is some tens of bytes) are first copied into one buffer
/// shared by the thread's connections: the kernel copies one long segment
/// much faster than a thousand short ones. Nothing refers to that buffer once
/// this returns, as what was not written is taken from `buffers` again.
std::size_t writeNow(int fd, std::span<const asio::const_buffer> buffers,
                     boost::system::error_code& ec) {
  std::size_t written = 0;
  iovec iov[IOV_MAX];
  char* const packed = sharedWriteBuffer();
  while (!buffers.empty()) {
    std::size_t count = 0, taken = 0, want = 0, used = 0;
    for (; taken < buffers.size(); ++taken) {
      const asio::const_buffer& b = buffers[taken];
      if (b.size() <= packedFrameMax) {
        if (used + b.size() > packedChunk) break;
        char* at = packed + used;
        const bool extends =
            count > 0 && static_cast<char*>(iov[count - 1].iov_base) + iov[count - 1].iov_len == at;
        if (!extends && count == IOV_MAX) break;
        std::memcpy(at, b.data(), b.size());
        used += b.size();
        if (extends)
          iov[count - 1].iov_len += b.size();
        else
          iov[count++] = {at, b.size()};
      } else {
        if (count == IOV_MAX) break;
        iov[count++] = {const_cast<void*>(b.data()), b.size()};
      }
      want += b.size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        ec = boost::system::error_code(errno, boost::system::system_category());
      return written;
    }
    written += std::size_t(n);
    if (std::size_t(n) < want) return written;
    buffers = buffers.subspan(taken);
  }
  return written;
}

/// What is left of `buffers` after the first `skip` bytes.
std::vector<asio::const_buffer> remainder(std::span<const asio::const_buffer> buffers,
                                          std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  for (const auto& b : buffers) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  return rest;
}

}  // namespace

asio::awaitable<void> WsConnection::writeLocked(std::span<const asio::const_buffer> data) {
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  bool dataPending = !data.empty();
  for (;;) {
    batch.clear();
    buffers.clear();
    while (!control_.empty()) {
      batch.push_back(std::move(control_.front()));
      control_.pop_front();
    }
    for (const auto& frame : batch) buffers.push_back(asio::buffer(frame));
    if (dataPending) buffers.insert(buffers.end(), data.begin(), data.end());
    dataPending = false;
    if (buffers.empty()) break;

    boost::system::error_code ec;
    try {
      // A stopped activity ends here, before any byte of the batch went out.
      auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      // Most writes go out whole at once, with no trip through the reactor;
      // only what the socket has no room for waits for it. Nothing suspends
      // between the two, so a stop cannot fall in between.
      const std::size_t done = writeNow(socket_.native_handle(), buffers, ec);
      if (!ec && done < asio::buffer_size(buffers)) {
        // Not cancellable once started: a frame is always written whole.
        std::tie(ec, std::ignore) =
            co_await asio::async_write(socket_, remainder(buffers, done),
                                       asio::as_tuple(asio::bind_cancellation_slot(
                                           asio::cancellation_slot(), asio::use_awaitable)));
      }
    } catch (...) {
      // Cancelled before the write began: nothing of it went out, and the
      // queued control frames stay queued for the next writer.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) control_.push_front(std::move(*it));
      releaseWrite();
      throw;
    }
    if (ec) {
      writeError_ = ec;
      releaseWrite();
      throw boost::system::system_error(ec, "write");
    }
    controlWritten_ += batch.size();
    idle_.touch();
  }
  releaseWrite();
}

asio::awaitable<std::size_t> WsConnection::sendAvailable(
    std::span<const asio::const_buffer> frames) {
  if (closeSent_)
    throw WsConnectionError(WsConnectionError::Kind::ConnectionClosed,
                            "WebSocket close frame already sent");
  if (writeError_) throw boost::system::system_error(writeError_, "write");
  if (writing_) {
    co_await writeDone_.wait();
    co_return 0;
  }
  if (!control_.empty()) {
    writing_ = true;
    co_await writeLocked({});
    co_return 0;
  }
  // A stopped activity ends here, before any byte went out.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);

  writing_ = true;
  boost::system::error_code ec;
  const std::size_t done = frames.empty() ? 0 : writeNow(socket_.native_handle(), frames, ec);
  if (ec) {
    writeError_ = ec;
    releaseWrite();
    throw boost::system::system_error(ec, "write");
  }
  std::size_t taken = 0;
  std::size_t partial = done;
  while (taken < frames.size() && partial >= frames[taken].size())
    partial -= frames[taken++].size();
  if (done == 0) {
    // Waits for room holding nothing: whatever the caller had to send stays
    // with the caller until the client reads again.
    releaseWrite();
    if (!frames.empty())
      co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
    co_return 0;
  }
  idle_.touch();
  if (partial > 0) {
    const auto* begin = static_cast<const char*>(frames[taken].data());
    const std::string rest(begin + partial, frames[taken].size() - partial);
    ++taken;
    // Not cancellable once started: a frame is always written whole.
    std::tie(ec, std::ignore) =
        co_await asio::async_write(socket_, asio::buffer(rest),
                                   asio::as_tuple(asio::bind_cancellation_slot(
                                       asio::cancellation_slot(), asio::use_awaitable)));
    if (ec) {
      writeError_ = ec;
      releaseWrite();
      throw boost::system::system_error(ec, "write");
    }
    idle_.touch();
  }
  // Control frames queued meanwhile go out now; this releases the write path.
  co_await writeLocked({});
  co_return taken;
}

void WsConnection::releaseWrite() {
  writing_ = false;
  writeDone_.notifyAll();
}

}  // namespace tarvel
