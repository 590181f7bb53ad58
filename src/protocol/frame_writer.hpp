// Outgoing WebSocket frames from the server: always FIN set, never masked,
// reserved bits clear. Pure, so that the exact bytes can be tested. It sits
// with the other encoders of what clients receive, not with the connection,
// because a message's frame is rendered once when it is published, by code
// that knows nothing of connections (see rx_message.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/ws_codes.hpp"

namespace tarvel {

/// The longest frame header a server writes (2 bytes + a 64-bit length).
inline constexpr std::size_t wsMaxHeaderSize = 10;

/// Length of the header of a frame of `payloadSize` bytes.
std::size_t frameHeaderSize(std::uint64_t payloadSize);

/// Writes the header of one final, unmasked frame of `payloadSize` bytes at
/// `out` (room for frameHeaderSize(payloadSize) bytes); returns its end.
char* writeFrameHeader(char* out, WsOpcode opcode, std::uint64_t payloadSize);

/// Appends the header of one final, unmasked frame of `payloadSize` bytes.
void appendFrameHeader(std::string& out, WsOpcode opcode, std::uint64_t payloadSize);

/// Turns `buffer`, which holds wsMaxHeaderSize reserved bytes followed by a
/// payload, into exactly one frame: the header is written just before the
/// payload and the unused reserved bytes are dropped. Lets a payload be
/// rendered in place, with no second copy for the header.
void finishReservedFrame(std::string& buffer, WsOpcode opcode);

/// A whole ping or pong frame. Precondition: payload of at most 125 bytes.
std::string controlFrame(WsOpcode opcode, std::string_view payload);

/// A whole close frame: empty without a code, else the code and `reason`
/// (cut to the 123 bytes a control frame has room for).
std::string closeFrame(std::optional<std::uint16_t> code, std::string_view reason);

}  // namespace tarvel
