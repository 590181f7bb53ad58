// See dispatch.hpp.
#include "http/dispatch.hpp"

#include <strings.h>

#include "http/file_work.hpp"

namespace tarvel {

bool isWebSocketUpgrade(const HttpRequest& request) {
  const auto upgrade = request.header("Upgrade");
  return upgrade && upgrade->size() == 9 && ::strncasecmp(upgrade->data(), "websocket", 9) == 0;
}

HttpHandler staticFileHandler(std::shared_ptr<FilePool> pool, std::string publicDir) {
  return [pool = std::move(pool), publicDir = std::move(publicDir)](HttpRequest request,
                                                                    ClientWatch watch) {
    return serveStaticFileInPool(pool, publicDir, std::move(request), std::move(watch));
  };
}

}  // namespace tarvel
