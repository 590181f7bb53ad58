// See listener.hpp.
#include "http/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "exceptions.hpp"

namespace tarvel {

using asio::ip::tcp;

// With no node, AI_PASSIVE yields the wildcard addresses; AI_ADDRCONFIG keeps only families
// configured on the host; AI_NUMERICSERV means the port text is never looked up as a service name.
std::vector<tcp::endpoint> listeningCandidates(const HostPreference& host, std::int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
  if (host.kind == HostKind::IPv4Only) hints.ai_family = AF_INET;
  if (host.kind == HostKind::IPv6Only) hints.ai_family = AF_INET6;
  const std::string service = std::to_string(port);
  const char* node = host.kind == HostKind::Named ? host.name.c_str() : nullptr;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(node, service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string what = "getaddrinfo";
    if (node) what += std::string(" ") + node;
    // With EAI_SYSTEM the cause is in errno, not in the return code.
    throw StartError(what + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> all;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Only IPv4 and IPv6 results become endpoints; any other family is skipped.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    // Copies the raw sockaddr, then sets its real length, which differs between IPv4 and IPv6.
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    all.push_back(ep);
  }
  ::freeaddrinfo(list);
  if (host.kind == HostKind::AnyIPv4First || host.kind == HostKind::AnyIPv6First) {
    const bool v4First = host.kind == HostKind::AnyIPv4First;
    std::stable_partition(all.begin(), all.end(),
                          [&](const tcp::endpoint& e) { return e.address().is_v4() == v4First; });
  }
  if (all.empty()) throw StartError("no address available to listen on");
  return all;
}

// Tries the candidates in order and returns the first that binds. Only the last failure is
// reported, and a failing listen throws at once without trying the rest.
Listener openListener(asio::any_io_executor ex, const HostPreference& host,
                      std::string_view portText) {
  const std::int64_t port = readPort(portText);
  const auto candidates = listeningCandidates(host, port);
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  std::string lastError;
  for (const auto& ep : candidates) {
    boost::system::error_code ec;
    // step names the call that failed, for the message built below.
    const char* step = "socket";
    acceptor->open(ep.protocol(), ec);
    if (!ec) {
      step = "setsockopt TCP_NODELAY";
      acceptor->set_option(tcp::no_delay(true), ec);
    }
    if (!ec) {
      step = "setsockopt SO_REUSEADDR";
      acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
      step = "bind";
      acceptor->bind(ep, ec);
    }
    if (!ec) {
      // The kernel caps the backlog at somaxconn.
      if (::listen(acceptor->native_handle(), INT_MAX) != 0) {
        std::string text = std::string("listen: ") + std::strerror(errno);
        acceptor->close(ec);
        throw StartError(text);
      }
      return acceptor;
    }
    lastError = std::string(step) + " " + ep.address().to_string() + " port " +
                std::to_string(ep.port()) + ": " + ec.message();
    boost::system::error_code ignored;
    // Closed so the next candidate can open the same acceptor afresh, possibly with another
    // protocol.
    acceptor->close(ignored);
  }
  throw StartError(lastError);
}

void closeListener(const Listener& listener) {
  boost::system::error_code ignored;
  // Closing aborts a pending accept, which acceptLoop takes as the end of the server; a null or
  // already closed listener is left alone.
  if (listener && listener->is_open()) listener->close(ignored);
}

}  // namespace tarvel
