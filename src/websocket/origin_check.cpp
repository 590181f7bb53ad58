// See origin_check.hpp. The form taken here, scheme "://" host [":" port], is
// a small part of the URL grammar; a URL library would accept far more (user
// information, paths, empty ports, percent-escapes) and each of those would
// have to be refused again after it, so the form is parsed by hand and only
// the address literals go to inet_pton.
#include "websocket/origin_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "ascii_case.hpp"

namespace tarvel {

namespace {

constexpr int httpDefaultPort = 80;

/// A host and its port (std::nullopt when not given).
struct HostPort {
  std::string_view host;
  std::optional<int> port;
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

/// "[" IPv6 address "]", or a name or IPv4 address made of letters, digits,
/// "-", ".", "_" and "~"; then ":" and 1 to 5 digits up to 65535, or nothing.
std::optional<HostPort> parseHostPort(std::string_view text) {
  std::size_t hostEnd = 0;
  if (!text.empty() && text.front() == '[') {
    hostEnd = text.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    const std::string inner(text.substr(1, hostEnd - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    ++hostEnd;
  } else {
    while (hostEnd < text.size() && isNameChar(text[hostEnd])) ++hostEnd;
    if (hostEnd == 0) return std::nullopt;
  }
  HostPort result{text.substr(0, hostEnd), std::nullopt};
  std::string_view rest = text.substr(hostEnd);
  if (rest.empty()) return result;
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  result.port = port;
  return result;
}

bool isLoopback(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  const std::string text(host);
  if (host.front() == '[') {
    in6_addr address{};
    const std::string inner = text.substr(1, text.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

bool isOriginAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return true;
  const auto separator = origin->find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = origin->substr(0, separator);
  const bool http = iequals(scheme, "http");
  if (!http && !iequals(scheme, "https")) return false;
  const auto page = parseHostPort(origin->substr(separator + 3));
  if (!page) return false;
  if (isLoopback(page->host)) return true;
  if (!http || !host) return false;
  const auto server = parseHostPort(*host);
  return server && iequals(page->host, server->host) &&
         page->port.value_or(httpDefaultPort) == server->port.value_or(httpDefaultPort);
}

}  // namespace tarvel
