// The transmit worker: the only writer to the serial port and the only reader
// of the transmit queue. It starts the first receive worker, carries out the
// commands one at a time in queue order, and runs the shutdown step on TxClose.
#pragma once

#include <chrono>

#include "bridge.hpp"

namespace tarvel {

/// The pause after every write command, from the return of its last write.
inline constexpr std::chrono::milliseconds txPause{200};

/// Starts the transmit worker as an activity and returns its handle.
ActivityPtr startTransmitWorker(const MainThread& mainThread, Listener listener, SessionPtr session);

}  // namespace tarvel
