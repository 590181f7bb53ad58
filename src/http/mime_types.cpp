// The table of media types: the common web formats, after the IANA
// registrations (text/javascript as RFC 9239 recommends). A short table of our
// own, since Debian's libraries offer content sniffing, not extension lookup.
#include "http/mime_types.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "ascii_case.hpp"

namespace tarvel {
namespace {

// The type answered for a name with no extension or an extension missing from the table.
constexpr std::string_view octetStream = "application/octet-stream";

// Sorted by extension (lower case), for a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> mimeTable{{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"manifest", "application/manifest+json"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"zip", "application/zip"},
}};

// The binary search below relies on this order, so an entry added out of place stops the build
// instead of making lookups silently miss.
static_assert(std::is_sorted(mimeTable.begin(), mimeTable.end()));

}  // namespace

// Only the last path component counts, so "/a.b/readme" has no extension and gets the fallback,
// while "archive.tar.gz" is looked up as "gz".
std::string_view mimeTypeFor(std::string_view fileName) {
  const auto slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return octetStream;
  // Lower-cased into a string because the table keys are lower case: "PHOTO.JPG" is looked up as
  // "jpg". A trailing dot gives an empty extension, which no key matches.
  const std::string ext = asciiLower(fileName.substr(dot + 1));
  // lower_bound finds the first entry whose extension is not less than ext, comparing only
  // extensions.
  const auto it =
      std::lower_bound(mimeTable.begin(), mimeTable.end(), ext,
                       [](const auto& entry, const std::string& e) { return entry.first < e; });
  // That entry may be merely the next larger key: "jsx" lands on "m4a". So equality is checked
  // before accepting it.
  if (it == mimeTable.end() || it->first != ext) return octetStream;
  // The result views the constexpr table, so it stays valid for the whole program.
  return it->second;
}

}  // namespace tarvel
