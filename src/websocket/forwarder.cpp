// See forwarder.hpp. A message's frame was rendered once, when it was
// published, and every connection writes those same bytes: the cost of
// rendering does not grow with the number of clients, and nothing is copied
// per client.
//
// The frames are written straight from the channel's log, and a message is
// taken only once the socket has taken its frame. So a client that stops
// reading holds no messages of its own, only its place in the log (and the
// copied rest of a frame the socket took in part); what it has not yet been
// sent stays in the log, which cuts it off once that passes its bound.
#include "websocket/forwarder.hpp"

#include <vector>

#include "exceptions.hpp"

namespace tarvel {

namespace {

/// The gather list of one write. Every forwarder of the thread builds its
/// list here and hands it over before it next gives way, so one list serves
/// them all, and a connection keeps none of its own.
std::vector<asio::const_buffer>& gatherList() {
  thread_local std::vector<asio::const_buffer> frames;
  return frames;
}

}  // namespace

asio::awaitable<void> wsForwardRx(WsConnection& connection, Subscription& subscription) {
  for (;;) {
    const RxMessage* next = subscription.peek();
    if (!next) {
      co_await subscription.published();
      continue;
    }
    if (next->close) throw ShutdownException();
    std::vector<asio::const_buffer>& frames = gatherList();
    frames.clear();
    std::size_t bytes = 0;
    for (const RxMessage* m = next; m && !m->close;) {
      frames.push_back(asio::buffer(m->frame.data(), m->frame.size()));
      bytes += m->frame.size();
      if (frames.size() == wsBatchMessages || bytes >= wsBatchBytes) break;
      m = subscription.peek(frames.size());
    }
    const std::size_t sent = co_await connection.sendAvailable(frames);
    subscription.skip(sent);
  }
}

}  // namespace tarvel
