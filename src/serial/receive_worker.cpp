// See receive_worker.hpp. The worker reads as many bytes as the port has
// (one call, no polling: the read waits in epoll) and frames them in memory.
#include "serial/receive_worker.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "exceptions.hpp"
#include "serial/line_splitter.hpp"

namespace tarvel {

namespace {

constexpr std::size_t textReadSize = 64 * 1024;

struct PortState {
  SerialPort port;
  RxMode mode;
};

PortState readPortState(const Session& s) {
  return {s.sesPort, s.sesRxMode};
}

void publishRxText(Session& s, std::string_view line) {
  // Rendered once, here, and shared by every subscriber; skipped when nobody listens.
  if (s.sesRxChan.hasSubscribers()) s.sesRxChan.publish(lineMessage(line));
}

void publishRxBinary(Session& s, const std::uint8_t* data, std::size_t n) {
  if (s.sesRxChan.hasSubscribers()) s.sesRxChan.publish(RxBinary{Bytes(data, data + n)});
}

// One loop per alternative of RxMode; std::visit in rxLoop picks it, so a new
// alternative without one here does not compile.

asio::awaitable<void> receiveIn(const RxMText& text, Session& s, const SerialPort& port) {
  LineSplitter splitter(text.lf);
  std::vector<char> buffer(textReadSize);
  for (;;) {
    std::size_t n = co_await readSerial(port, asio::buffer(buffer));
    n += readSerialReady(port, asio::buffer(buffer) + n);
    splitter.feed(std::string_view(buffer.data(), n),
                  [&](std::string_view line) { publishRxText(s, line); });
  }
}

asio::awaitable<void> receiveIn(const RxMBinary& binary, Session& s, const SerialPort& port) {
  std::vector<std::uint8_t> buffer(effectiveBuffsize(binary.buffsize));
  for (;;) {
    std::size_t n = co_await readSerial(port, asio::buffer(buffer));
    publishRxBinary(s, buffer.data(), n);
  }
}

asio::awaitable<void> rxLoop(Session& s, const RxMode& mode, const SerialPort& port) {
  co_await std::visit([&](const auto& m) { return receiveIn(m, s, port); }, mode);
}

// The failure path of a read: stop the transmit worker, shut the bridge down,
// then hand the error to the main thread.
void rxWorkerFailed(const RxWorkerContext& c, std::exception_ptr error) {
  if (c.transmitWorker) c.transmitWorker->stop();
  c.shutdown(*c.session);
  c.mainThread.raise(error);
}

asio::awaitable<void> rxWorker(RxWorkerContext c) {
  std::exception_ptr failure;
  try {
    PortState state = readPortState(*c.session);
    co_await rxLoop(*c.session, state.mode, state.port);
  } catch (const SerialIoError&) {
    failure = std::current_exception();
  }
  // When a stop and a failed read meet, the stop came first: end quietly and
  // leave the shutdown to the transmit worker.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return;
  rxWorkerFailed(c, failure);
}

}  // namespace

std::size_t effectiveBuffsize(std::int64_t buffsize) {
  if (buffsize < 1) return 1;
  if (buffsize > maxBinaryChunk) return static_cast<std::size_t>(maxBinaryChunk);
  return static_cast<std::size_t>(buffsize);
}

ActivityPtr forkRxWorker(const RxWorkerContext& context) {
  return startActivity(context.mainThread.executor, [context] { return rxWorker(context); });
}

}  // namespace tarvel
