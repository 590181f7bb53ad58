// The WebSocket numbers both directions share (RFC 6455): frame opcodes and
// the close status codes this side sends. Kept apart from the frame parser and
// writer so that code which only renders frames needs neither.
#pragma once

#include <cstdint>

namespace tarvel {

/// Frame opcodes of RFC 6455.
enum class WsOpcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

/// Close status codes that this side sends.
inline constexpr std::uint16_t wsCloseNormal = 1000;
inline constexpr std::uint16_t wsCloseProtocolError = 1002;
inline constexpr std::uint16_t wsCloseInvalidPayload = 1007;
inline constexpr std::uint16_t wsClosePolicyViolation = 1008;
inline constexpr std::uint16_t wsCloseTooBig = 1009;

}  // namespace tarvel
