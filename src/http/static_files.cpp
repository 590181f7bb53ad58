// Placeholder until the static-file handler lands.
#include "http/static_files.hpp"

namespace tarvel {

HttpResponse serveStaticFile(const std::string&, const HttpRequest&) {
  HttpResponse r;
  r.status = 404;
  r.reason = "Not Found";
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = "File not found";
  return r;
}

}  // namespace tarvel
