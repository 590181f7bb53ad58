// The running bridge's shared state: four cells, in this order. All activities
// run on one thread, so each operation on a cell is atomic by construction.
// The Session is made once and shared by pointer; its cells change in place:
// the transmit worker assigns sesPort (a speed change) and sesRxMode (a mode
// change), and the two channels change through their own operations.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "broadcast_channel.hpp"
#include "messages.hpp"
#include "serial/serial_port.hpp"
#include "transmit_queue.hpp"

namespace tarvel {

/// Commands, and bytes of their data, queued before a client's receiver is
/// held back.
inline constexpr TxQueueBound txQueueBound{256, 4 * 1024 * 1024};
/// What one connection may fall behind before it is cut off.
inline constexpr BacklogBound rxBacklogBound{65536, 4 * 1024 * 1024};

struct Session {
  Session(asio::any_io_executor ex, SerialPort port)
      : sesPort(std::move(port)), sesTxChan(ex, txQueueBound), sesRxChan(ex, rxBacklogBound) {}

  SerialPort sesPort;          ///< the open port with its last settings
  TransmitQueue sesTxChan;     ///< commands for the transmit worker
  BroadcastChannel sesRxChan;  ///< serial data for the connections
  RxMode sesRxMode = initialRxMode;
};

/// The running bridge, as startBridge returns it.
using SessionPtr = std::shared_ptr<Session>;

/// A new subscription to the session's serial data, at its current end.
inline std::unique_ptr<Subscription> dupRxChan(Session& s) {
  return s.sesRxChan.subscribe();
}

}  // namespace tarvel
