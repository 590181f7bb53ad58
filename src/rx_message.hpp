// A message for the clients as it is shared by all of them: the WebSocket
// frame that carries it, rendered once when it is published, in a single
// allocation together with its bookkeeping. A device streaming flat out makes
// one of these per line, so its cost is the per-line cost of the bridge.
//
// It belongs to the core, beside the broadcast channel that carries it: the
// serial side makes it and the WebSocket side writes it, so it can live in
// neither without one side reaching into the other. It needs only the pure
// encoders of protocol/ (UTF-8, JSON, the server's frame header).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "messages.hpp"

namespace tarvel {

struct RxMessage {
  /// The session has ended (RxClose); there is no frame, and it is never sent.
  bool close;
  /// Bytes of serial data that the message carries (the text of a line after
  /// decoding, the bytes of a chunk), for the backlog bound.
  std::size_t payloadSize;
  /// The whole text frame; it lives in the message's own allocation.
  std::string_view frame;
};
using RxPtr = std::shared_ptr<const RxMessage>;

/// The message of one serial line (without its terminator) as the device
/// sent it: decoded as lossy UTF-8, in JSON, in a text frame.
RxPtr lineMessage(std::string_view rawLine);

/// The message of `rx`: RxText (valid UTF-8), RxBinary or RxClose.
RxPtr rxMessage(const Rx& rx);

}  // namespace tarvel
