// Which web pages may open the WebSocket endpoint. A browser lets any page
// open a WebSocket to any address and only tells the server, in the Origin
// header, where the page came from; without this check any site the user
// visits could write to the serial port. Pure and Boost-free.
#pragma once

#include <optional>
#include <string_view>

namespace tarvel {

/// Whether an upgrade request with this Origin header and this Host header
/// (each std::nullopt when absent) may be accepted:
/// - no Origin: a client that is not a browser;
/// - an Origin "http://" + host [":" port] naming the request's own Host,
///   the host compared without regard to case and an absent port counted as
///   80 on both sides;
/// - an Origin "http://" or "https://" whose host is "localhost", an IPv4
///   address in 127.0.0.0/8 or "[::1]", on any port: a page served on this
///   machine.
/// Anything else is refused: another host or port, "null" (a page opened
/// from a file, or a sandboxed one), and every Origin that is not exactly
/// scheme "://" host [":" port].
bool isOriginAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host);

}  // namespace tarvel
