// See origin_check.hpp. The form taken here, scheme "://" host [":" port], is
// a small part of the URL grammar; a URL library would accept far more (user
// information, paths, empty ports, percent-escapes) and each of those would
// have to be refused again after it, so the form is parsed by hand and only
// the address literals go to inet_pton.
#include "websocket/origin_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <variant>

#include "ascii_case.hpp"

namespace tarvel {

namespace {

constexpr int httpDefaultPort = 80;
constexpr std::string_view localhostName = "localhost";
constexpr std::string_view localhostSuffix = ".localhost";
constexpr std::string_view multicastDnsSuffix = ".local";

/// A host, its address when it is a literal one, and its port
/// (std::nullopt when not given).
struct HostPort {
  std::string_view host;  ///< as written, an IPv6 address with its brackets
  std::variant<std::monostate, in_addr, in6_addr> address;
  std::optional<int> port;
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

/// "[" IPv6 address "]", or a name or IPv4 address made of letters, digits,
/// "-", ".", "_" and "~"; then ":" and 1 to 5 digits up to 65535, or nothing.
std::optional<HostPort> parseHostPort(std::string_view text) {
  HostPort result;
  std::size_t hostEnd = 0;
  if (!text.empty() && text.front() == '[') {
    hostEnd = text.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    const std::string inner(text.substr(1, hostEnd - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    result.address = address;
    ++hostEnd;
  } else {
    while (hostEnd < text.size() && isNameChar(text[hostEnd])) ++hostEnd;
    if (hostEnd == 0) return std::nullopt;
    const std::string name(text.substr(0, hostEnd));
    in_addr address{};
    if (::inet_pton(AF_INET, name.c_str(), &address) == 1) result.address = address;
  }
  result.host = text.substr(0, hostEnd);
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

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

/// "localhost" and the names under it, which browsers resolve to the
/// loopback address themselves, whatever the name service says.
bool isLocalhostName(std::string_view name) {
  return iequals(name, localhostName) ||
         (name.size() > localhostSuffix.size() && endsWithNoCase(name, localhostSuffix));
}

bool isLoopback(const HostPort& page) {
  if (const auto* v4 = std::get_if<in_addr>(&page.address)) return (ntohl(v4->s_addr) >> 24) == 127;
  if (const auto* v6 = std::get_if<in6_addr>(&page.address)) return IN6_IS_ADDR_LOOPBACK(v6);
  return isLocalhostName(page.host);
}

/// Whether the host of a request cannot belong to somebody else's site: an
/// address literal, or a name this server was given or the machine has.
/// (The localhost names never get here: their pages are let in before.)
bool isVouchedFor(const HostPort& server, std::span<const std::string> serverNames) {
  if (!std::holds_alternative<std::monostate>(server.address)) return true;
  return std::any_of(serverNames.begin(), serverNames.end(),
                     [&](const std::string& name) { return iequals(name, server.host); });
}

}  // namespace

bool isOriginAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                     std::span<const std::string> serverNames) {
  if (!origin) return true;
  const auto separator = origin->find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = origin->substr(0, separator);
  const bool http = iequals(scheme, "http");
  if (!http && !iequals(scheme, "https")) return false;
  const auto page = parseHostPort(origin->substr(separator + 3));
  if (!page) return false;
  if (isLoopback(*page)) return true;
  if (!http || !host) return false;
  const auto server = parseHostPort(*host);
  return server && iequals(page->host, server->host) &&
         page->port.value_or(httpDefaultPort) == server->port.value_or(httpDefaultPort) &&
         isVouchedFor(*server, serverNames);
}

std::vector<std::string> serverNames(std::optional<std::string_view> listening,
                                     std::optional<std::string_view> machine) {
  std::vector<std::string> names;
  if (listening) names.emplace_back(*listening);
  if (machine && !machine->empty()) {
    std::string_view base = *machine;
    if (endsWithNoCase(base, multicastDnsSuffix) && base.size() > multicastDnsSuffix.size())
      base.remove_suffix(multicastDnsSuffix.size());
    names.emplace_back(base);
    names.push_back(std::string(base) + std::string(multicastDnsSuffix));
  }
  return names;
}

}  // namespace tarvel
