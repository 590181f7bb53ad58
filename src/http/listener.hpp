// The listening socket: resolve the host preference and port, bind the first
// candidate that binds (no-delay, then address reuse, set before bind), and
// listen with the largest backlog.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "http/host_preference.hpp"

namespace tarvel {

namespace asio = boost::asio;
using Listener = std::shared_ptr<asio::ip::tcp::acceptor>;

/// Candidate addresses for listening, ordered by the preference. Throws
/// StartError when resolution fails or leaves no candidate.
std::vector<asio::ip::tcp::endpoint> listeningCandidates(const HostPreference& host,
                                                         std::int64_t port);

/// Binds the first candidate that binds and listens on it. The port text is
/// converted here, before any socket exists. Throws StartError.
Listener openListener(asio::any_io_executor ex, const HostPreference& host,
                      std::string_view portText);

/// Closes the listening socket; closing it twice does nothing.
void closeListener(const Listener& listener);

}  // namespace tarvel
