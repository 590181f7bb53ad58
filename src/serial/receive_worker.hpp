// The receive worker: the only reader of the serial port. It turns what
// arrives into RxText lines or RxBinary chunks on the session's broadcast
// channel, by the receive mode read once when it starts.
#pragma once

#include <cstdint>

#include "activity.hpp"
#include "main_thread.hpp"
#include "serial/shutdown_step.hpp"
#include "session.hpp"

namespace tarvel {

/// Largest read of the binary mode; a larger buffer size is served in chunks
/// of at most this many bytes (a client sees chunks of at most its size).
inline constexpr std::int64_t maxBinaryChunk = 64 * 1024;

/// The buffer size a binary-mode read actually uses: sizes below 1 read one
/// byte at a time, sizes above maxBinaryChunk read maxBinaryChunk.
std::size_t effectiveBuffsize(std::int64_t buffsize);

/// What a receive worker needs, fixed by the transmit worker that starts it.
struct RxWorkerContext {
  MainThread mainThread;
  /// Run by this worker's failure path, and by the transmit worker's.
  ShutdownStep shutdown;
  SessionPtr session;
  /// The transmit worker, stopped by this worker's failure path.
  ActivityPtr transmitWorker;
};

/// Starts one receive worker and returns its handle at once; it reads
/// sesPort and sesRxMode when it begins to run.
ActivityPtr forkRxWorker(const RxWorkerContext& context);

}  // namespace tarvel
