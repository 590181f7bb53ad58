// The static-file handler: answers a request from the public directory. It
// keeps nothing between requests, so every answer reflects the directory as
// it is now.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "http/request_response.hpp"

namespace tarvel {

/// Names tried, in order, when the path names a directory.
inline constexpr std::array<std::string_view, 2> staticIndexFiles = {"index.html", "index.htm"};

/// The response to `request` from the files under `publicDir` (empty means the
/// current directory). A found file is not read into the response: it is
/// opened, and the open file and its size are set for the server to stream.
/// Never throws for a request; a missing public directory gives 404s, a found
/// file that cannot be opened the server's 500 (or 304 by its modification time).
HttpResponse serveStaticFile(const std::string& publicDir, const HttpRequest& request);

}  // namespace tarvel
