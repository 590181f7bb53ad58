// See entity_tag.hpp. OpenSSL's EVP interface does the hashing.
#include "http/entity_tag.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "http/file_descriptor.hpp"
#include "protocol/base64.hpp"

namespace tarvel {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::string contentEntityTag(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &digestLen, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), digestLen));
}

std::optional<std::string> fileEntityTag(int fd, std::stop_token stop) {
  DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;

  // Files may be far larger than memory should hold: hash them piecewise.
  // Not zero-filled: that would cost as much as hashing a small file.
  constexpr std::size_t chunkSize = 64 * 1024;
  const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
  for (off_t offset = 0;;) {
    // Checked between pieces: an abandoned request stops its hashing within
    // one piece.
    if (stop.stop_requested()) return std::nullopt;
    const ssize_t n = ::pread(fd, chunk.get(), chunkSize, offset);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (EVP_DigestUpdate(ctx.get(), chunk.get(), static_cast<std::size_t>(n)) != 1)
      return std::nullopt;
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLen) != 1) return std::nullopt;
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), digestLen));
}

std::optional<std::string> fileEntityTag(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  return fileEntityTag(file.fd);
}

}  // namespace tarvel
