// The transmit worker: the only writer to the serial port and the only reader
// of the transmit queue. It starts the first receive worker, carries out the
// commands one at a time in queue order, and runs the shutdown step on TxClose.
#pragma once

#include <chrono>

#include "activity.hpp"
#include "main_thread.hpp"
#include "serial/shutdown_step.hpp"
#include "session.hpp"

namespace tarvel {

/// The pause after every write command, from the return of its last write.
inline constexpr std::chrono::milliseconds txPause{200};

/// Starts the transmit worker as an activity and returns its handle. It and
/// every receive worker it starts run `shutdown` on their way out.
ActivityPtr startTransmitWorker(const MainThread& mainThread, ShutdownStep shutdown,
                                SessionPtr session);

}  // namespace tarvel
