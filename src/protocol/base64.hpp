// Base64 (RFC 4648, with padding), as entity tags and the WebSocket handshake
// write their digests.
#pragma once

#include <string>
#include <string_view>

namespace tarvel {

/// Base64 with padding of `bytes`.
std::string base64Encode(std::string_view bytes);

}  // namespace tarvel
