// Placeholder until the HTTP server lands: connections wait in the listen queue.
#include "http/http_server.hpp"

namespace tarvel {

void startHttpServer(std::string, Listener, SessionPtr) {}

}  // namespace tarvel
