// See dispatch.hpp.
#include "http/dispatch.hpp"

#include "ascii_case.hpp"
#include "http/file_work.hpp"

namespace tarvel {

// Matches the Upgrade header's value against websocket, ignoring ASCII case; a request without the
// header is not an upgrade.
bool isWebSocketUpgrade(const HttpRequest& request) {
  const auto upgrade = request.header("Upgrade");
  return upgrade && iequals(*upgrade, "websocket");
}

HttpHandler staticFileHandler(std::shared_ptr<FilePool> pool, std::string publicDir) {
  // The owner is taken once, here, and every request through this handler reuses it in the pool.
  const FilePool::Owner owner = pool->newOwner();
  return [pool = std::move(pool), publicDir = std::move(publicDir), owner](HttpRequest request,
                                                                           ClientWatch watch) {
    return serveStaticFileInPool(pool, publicDir, std::move(request), std::move(watch), owner);
  };
}

}  // namespace tarvel
