// Placeholder until HTTP/2 lands: the connection is closed.
#include "http/http2_session.hpp"

namespace tarvel {

asio::awaitable<void> serveHttp2(asio::ip::tcp::socket, std::string, HttpHandler) { co_return; }

}  // namespace tarvel
