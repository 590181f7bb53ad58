// The static-file handler: answers a request from the public directory.
#pragma once

#include <string>

#include "http/request_response.hpp"

namespace tarvel {

/// The response to `request` from the files under `publicDir`.
HttpResponse serveStaticFile(const std::string& publicDir, const HttpRequest& request);

}  // namespace tarvel
