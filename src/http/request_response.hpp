// One request/response model shared by the HTTP/1.1 and HTTP/2 paths, so the
// static-file rules live in one place and can be tested without sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel {

struct HttpRequest {
  std::string method;  ///< "GET", "HEAD", ...
  std::string target;  ///< raw path with the raw query, as received ("/a%20b?x=1")
  std::vector<std::pair<std::string, std::string>> headers;

  /// The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason;  ///< reason phrase ("OK"); HTTP/2 sends none
  std::vector<std::pair<std::string, std::string>> headers;  ///< besides Server, Date, Content-Length
  std::string body;           ///< the body when `filePath` is empty
  std::string filePath;       ///< a file to stream as the body, when not empty
  std::uint64_t fileSize = 0; ///< its size, for Content-Length
  bool omitBody = false;      ///< HEAD: headers as for GET, no body
};

}  // namespace tarvel
