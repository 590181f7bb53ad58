// See dispatch.hpp.
#include "http/dispatch.hpp"

#include <strings.h>

#include "http/static_files.hpp"

namespace tarvel {

bool isWebSocketUpgrade(const HttpRequest& request) {
  const auto upgrade = request.header("Upgrade");
  return upgrade && upgrade->size() == 9 && ::strncasecmp(upgrade->data(), "websocket", 9) == 0;
}

HttpAction httpApplication(const std::string& publicDir, const HttpRequest& request) {
  if (isWebSocketUpgrade(request)) return WebSocketHandOver{};
  return serveStaticFile(publicDir, request);
}

}  // namespace tarvel
