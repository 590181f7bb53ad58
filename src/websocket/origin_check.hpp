// Which web pages may open the WebSocket endpoint. A browser lets any page
// open a WebSocket to any address and only tells the server, in the Origin
// header, where the page came from; without this check any site the user
// visits could write to the serial port. Pure text logic: no system call,
// no Boost, nothing from http/; the names it vouches for are handed in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

/// Whether an upgrade request with this Origin header and this Host header
/// (each std::nullopt when absent) may be accepted:
/// - no Origin: a client that is not a browser;
/// - an Origin "http://" or "https://" whose host is "localhost", a name
///   ending in ".localhost", an IPv4 address in 127.0.0.0/8 or "[::1]", on
///   any port: a page served on this machine;
/// - an Origin "http://" + host [":" port] naming the request's own Host,
///   the host compared without regard to case and an absent port counted as
///   80 on both sides, when that host is an address or one of
///   `serverNames` (compared without regard to case): a page of this server.
///   Any other name could be a site's own that it made resolve to this
///   machine, so that the browser counts this server as part of that site.
/// Anything else is refused: another host or port, "null" (a page opened
/// from a file, or a sandboxed one), and every Origin that is not exactly
/// scheme "://" host [":" port].
bool isOriginAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                     std::span<const std::string> serverNames);

/// The names this server answers to by its own configuration, for
/// isOriginAllowed: the host text it listens on, `listening` (std::nullopt
/// for a wildcard), and the machine's name `machine` (std::nullopt or empty
/// when it has none) with and without ".local", the name the local network's
/// multicast DNS gives it.
std::vector<std::string> serverNames(std::optional<std::string_view> listening,
                                     std::optional<std::string_view> machine);

}  // namespace tarvel
