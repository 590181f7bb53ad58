// See static_files.hpp. The checks run in a fixed order: method, path
// segments, empty segments, the file itself, the index files, not found.
//
// Safety rests on the segment check: after percent-decoding, no segment may
// begin with "." (so no "..") nor hold "/", "\", ":" or a NUL byte, and the
// decoded segments are only ever appended to the public directory. A NUL is
// refused because the system's file calls would cut the name there and open
// a different file than the one checked. Symbolic links below the public
// directory are followed as the system resolves them: placing one there is
// the operator's choice.
//
// Choices: a malformed percent escape ("%", "%4", "%zz") is a malformed
// request, answered as the server answers one: 400 "Bad Request" in
// "text/plain; charset=utf-8". The empty-segment redirect names an absolute
// path and keeps the raw query; the trailing-slash redirect is the raw path
// with "/" appended. A file that cannot be read for its tag is validated by
// its modification time (Last-Modified, If-Modified-Since) instead.
//
// A found file is opened once, here: its tag, its length and the body sent
// all come from that one descriptor, so a file replaced under the same name
// while it is served cannot pair one file's tag with another's bytes. Names
// are first looked at with stat, so that nothing but a regular file is
// opened by name (opening a FIFO or a device can block or act on it); what
// the open gives is checked again, since the name may have changed hands.
// A file of at most smallFileLimit bytes is read once, and its tag and its
// body are those bytes; a larger one is hashed from the descriptor, which
// the server then streams the body from.
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "http/entity_tag.hpp"
#include "http/http_date.hpp"
#include "http/mime_types.hpp"
#include "http/response_finish.hpp"

namespace tarvel {
namespace {

constexpr std::string_view cacheControlValue = "public, max-age=31536000";
constexpr std::string_view expiresValue = "Thu, 31 Dec 2037 23:55:55 GMT";

HttpResponse plainText(int status, std::string reason, std::string body) {
  return textResponse(status, std::move(reason), std::move(body), "text/plain");
}

HttpResponse redirect(std::string location) {
  HttpResponse r = plainText(301, "Moved Permanently", "Redirect");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// `s` with every "%XX" replaced by its byte; empty when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool forbiddenSegment(std::string_view decoded) {
  constexpr std::string_view refused("/\\:\0", 4);
  return (!decoded.empty() && decoded.front() == '.') ||
         decoded.find_first_of(refused) != std::string_view::npos;
}

std::vector<std::string_view> splitSegments(std::string_view rawPath) {
  if (!rawPath.empty() && rawPath.front() == '/') rawPath.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = rawPath.find('/');
    segments.push_back(rawPath.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    rawPath.remove_prefix(slash + 1);
  }
}

template <typename Strings>
std::string joinSegments(std::string prefix, const Strings& segments, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) prefix += '/';
    prefix += segments[i];
  }
  return prefix;
}

std::optional<struct stat> regularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

HttpResponse notFound() {
  return plainText(404, "Not Found", "File not found");
}

/// The found file looked up as `path` with `st`, or 404 when the name no
/// longer gives a regular file.
std::variant<HttpResponse, FoundFile> found(const std::string& path, const struct stat& st) {
  std::optional<FoundFile> file = openFoundFile(path, st.st_mtime);
  if (!file) return notFound();
  return std::move(*file);
}

/// A file read whole from its start.
struct WholeFile {
  std::string content;
  bool tooLarge = false;  ///< it holds more than the limit (it may have grown)
  bool failed = false;    ///< it could not be read
};

WholeFile readWhole(int fd, std::uint64_t size, std::uint64_t limit) {
  WholeFile whole;
  // One byte more than expected, to see a file that grew.
  std::string& content = whole.content;
  content.resize(static_cast<std::size_t>(std::min(size, limit) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      whole.tooLarge = content.size() > limit;
      if (whole.tooLarge) return whole;
      content.resize(std::min<std::size_t>(content.size() * 2, limit + 1));
    }
    const ssize_t n =
        ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    whole.failed = n < 0;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return whole;
}

}  // namespace

std::variant<HttpResponse, FoundFile> findStaticFile(const std::string& publicDir,
                                                     const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = plainText(405, "Method Not Allowed", "Only GET or HEAD is supported");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }

  const std::string_view target = request.target;
  const auto queryStart = target.find('?');
  const std::string_view rawPath = target.substr(0, queryStart);
  const std::string_view rawQuery =
      queryStart == std::string_view::npos ? std::string_view() : target.substr(queryStart);

  const std::vector<std::string_view> rawSegments = splitSegments(rawPath);
  std::vector<std::string> segments;
  for (std::string_view raw : rawSegments) {
    std::optional<std::string> decoded = percentDecode(raw);
    if (!decoded) return badRequestResponse();
    if (forbiddenSegment(*decoded)) return plainText(403, "Forbidden", "Forbidden");
    segments.push_back(std::move(*decoded));
  }

  const bool endsWithSlash = segments.back().empty();
  const std::size_t named = segments.size() - (endsWithSlash ? 1 : 0);
  for (std::size_t i = 0; i < named; ++i) {
    if (!segments[i].empty()) continue;
    std::vector<std::string_view> kept;
    for (std::string_view raw : rawSegments)
      if (!raw.empty()) kept.push_back(raw);
    std::string location = joinSegments("/", kept, kept.size());
    if (endsWithSlash && !kept.empty()) location += '/';
    location += rawQuery;
    return redirect(std::move(location));
  }

  std::string base = publicDir.empty() ? std::string("./") : publicDir;
  if (base.back() != '/') base += '/';

  const std::string filePath = joinSegments(base, segments, segments.size());
  if (const auto st = regularFile(filePath)) return found(filePath, *st);

  std::string dir = joinSegments(base, segments, named);
  if (dir.back() != '/') dir += '/';
  for (std::string_view index : staticIndexFiles) {
    const std::string indexPath = dir + std::string(index);
    const auto st = regularFile(indexPath);
    if (!st) continue;
    if (rawPath.empty() || rawPath.back() != '/') return redirect(std::string(rawPath) + "/");
    return found(indexPath, *st);
  }
  return notFound();
}

HttpResponse serveFoundFile(FoundFile found, const HttpRequest& request,
                            std::optional<std::string> tag) {
  std::pair<std::string, std::string> validator;
  bool notModified = false;
  if (tag) {
    validator = {"ETag", *tag};
    notModified = request.header("If-None-Match") == std::string_view(*tag);
  } else {
    validator = {"Last-Modified", formatHttpDate(found.modified)};
    const auto since = request.header("If-Modified-Since");
    const auto sinceTime = since ? parseHttpDate(*since) : std::nullopt;
    notModified = sinceTime && found.modified <= *sinceTime;
  }

  HttpResponse r;
  r.headers.emplace_back("Cache-Control", cacheControlValue);
  r.headers.emplace_back("Expires", expiresValue);
  r.headers.push_back(std::move(validator));
  if (notModified) {
    r.status = 304;
    r.reason = "Not Modified";
    return r;
  }
  // No permission, or gone since it was looked up: there is no body to send.
  if (!found.file) return handlerFailedResponse();
  r.status = 200;
  r.reason = "OK";
  r.headers.insert(r.headers.begin(), {"Content-Type", std::string(mimeTypeFor(found.path))});
  r.file = std::move(found.file);
  r.filePath = std::move(found.path);
  r.fileSize = found.size;
  return r;
}

std::optional<HttpResponse> serveSmallFile(FoundFile& found, const HttpRequest& request) {
  if (!found.file) return serveFoundFile(std::move(found), request, std::nullopt);
  if (found.size > smallFileLimit) return std::nullopt;
  WholeFile whole = readWhole(found.file->fd, found.size, smallFileLimit);
  // It cannot be read for its tag: served from its descriptor, by date.
  if (whole.failed) return serveFoundFile(std::move(found), request, std::nullopt);
  // It grew past the limit since it was opened.
  if (whole.tooLarge) return std::nullopt;
  HttpResponse r = serveFoundFile(found, request, contentEntityTag(whole.content));
  if (r.status != 200) return r;
  r.file.reset();
  r.fileSize = 0;
  r.body = std::move(whole.content);
  return r;
}

std::optional<FoundFile> openFoundFile(std::string path, std::time_t modifiedAtLookup) {
  // Without blocking: opening a FIFO (or a device) that was given the name
  // since it was looked up would otherwise wait for a writer, for ever. The
  // flag changes nothing for the reads of a regular file.
  auto file = std::make_shared<const FileDescriptor>(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // From here on the open file is what counts: the name may have been given
  // to another file since it was looked up.
  struct stat opened {};
  if (file->fd < 0 || ::fstat(file->fd, &opened) != 0)
    return FoundFile{std::move(path), nullptr, 0, modifiedAtLookup};
  if (!S_ISREG(opened.st_mode)) return std::nullopt;
  return FoundFile{std::move(path), std::move(file), static_cast<std::uint64_t>(opened.st_size),
                   opened.st_mtime};
}

}  // namespace tarvel
