// The static-file handler: answers a request from the public directory. It
// keeps nothing between requests, so every answer reflects the directory as
// it is now. Its steps are apart so that the server can run the quick ones
// and the hashing of a large file as separate jobs off its serving thread;
// each is a plain function over the shared request/response model.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/request_response.hpp"

namespace tarvel {

/// Names tried, in order, when the path names a directory.
inline constexpr std::array<std::string_view, 2> staticIndexFiles = {"index.html", "index.htm"};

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

/// The first step of answering `request` from the files under `publicDir`
/// (empty means the current directory): every check, the lookup and the
/// open. Either the answer itself, or the regular file found, opened. Never
/// throws for a request; a missing public directory gives 404s.
std::variant<HttpResponse, FoundFile> findStaticFile(const std::string& publicDir,
                                                     const HttpRequest& request);

/// Largest file read whole, together with its tag.
inline constexpr std::uint64_t smallFileLimit = 64 * 1024;

/// The answer for `found` when it holds at most smallFileLimit bytes: read
/// once, for its tag and as the body (so both come from the same bytes).
/// Empty for a larger file, which is left as it was.
std::optional<HttpResponse> serveSmallFile(FoundFile& found, const HttpRequest& request);

/// The answer for `found` whose tag is `tag`: 304 when it matches the
/// request's If-None-Match, else 200 with the open file for the server to
/// stream. Without a tag (the file could not be read for one) the file is
/// validated by its modification time; one that could not be opened gets the
/// server's 500 (or 304 by that time).
HttpResponse serveFoundFile(FoundFile found, const HttpRequest& request,
                            std::optional<std::string> tag);

}  // namespace tarvel
