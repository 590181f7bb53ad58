// One request/response model shared by the HTTP/1.1 and HTTP/2 paths, so the
// static-file rules live in one place and can be tested without sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/file_descriptor.hpp"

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
  /// Server, Date and Content-Length are added by finishResponse.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  ///< the body when `file` is empty
  /// A file to stream as the body from its start, when set; shared so the
  /// response stays copyable, closed with the last copy.
  std::shared_ptr<const FileDescriptor> file;
  std::string filePath;        ///< the name `file` was opened by
  std::uint64_t fileSize = 0;  ///< its size when opened, for Content-Length
};

/// A response whose body is a short text of the given Content-Type.
HttpResponse textResponse(int status, std::string reason, std::string body,
                          std::string contentType);

}  // namespace tarvel
