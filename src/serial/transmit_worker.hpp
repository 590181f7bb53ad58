// The transmit worker: the only writer to the serial port and the only reader
// of the transmit queue. It starts the first receive worker, carries out the
// commands one at a time in queue order, and runs the shutdown step on TxClose.
#pragma once

#include "bridge.hpp"

namespace tarvel {

/// Starts the transmit worker as an activity and returns its handle.
ActivityPtr startTransmitWorker(const MainThread& mainThread, Listener listener, SessionPtr session);

}  // namespace tarvel
