// The static-file handler: answers a request from the public directory. It
// keeps nothing between requests, so every answer reflects the directory as
// it is now.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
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

/// A file looked up as a regular file, opened to be served.
struct FoundFile {
  std::string path;
  std::shared_ptr<const FileDescriptor> file;  ///< null when it could not be opened
  std::uint64_t size = 0;                      ///< as opened
  std::time_t modified = 0;                    ///< as opened, else as looked up
};

/// Opens `path`, which was looked up as a regular file modified at
/// `modifiedAtLookup`, without ever blocking. Empty when what the name gives
/// now is not a regular file (a FIFO or a directory renamed over it); a
/// FoundFile without a descriptor when the open failed (no permission, gone).
std::optional<FoundFile> openFoundFile(std::string path, std::time_t modifiedAtLookup);

}  // namespace tarvel
