// The static-file handler and the reading of file bodies as the HTTP
// sessions run them: in the file pool, never on the serving thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "http/dispatch.hpp"
#include "http/file_descriptor.hpp"
#include "http/file_pool.hpp"
#include "http/request_response.hpp"

namespace tarvel {

/// The answer to `request` from the files under `publicDir`, worked out in
/// `pool`: the checks, the lookup, the open and, for a small file, its
/// content and tag in one job; a larger file's tag in a hashing slot, with
/// `watch` started first: a client that leaves abandons the hashing, which
/// then ends with std::system_error (operation_canceled). The hashing is
/// `owner`'s (FilePool::Owner: one per connection); callers that give none
/// share one.
asio::awaitable<HttpResponse> serveStaticFileInPool(std::shared_ptr<FilePool> pool,
                                                    std::string publicDir, HttpRequest request,
                                                    ClientWatch watch, FilePool::Owner owner = 0);

/// Bytes of a file body read in the pool at a time. A body being sent holds
/// two: one goes out while the next is read. Smaller pieces cost more trips
/// to the pool: at 64 KiB a 256 MiB file went out at half the speed.
inline constexpr std::size_t filePieceSize = 128 * 1024;

/// `size` bytes of the file `fd` from `offset`, read into `buffer` (whose
/// memory is reused) and returned in it; fewer only where the file ends.
/// Throws std::system_error when the read fails.
std::string readPiece(int fd, std::uint64_t offset, std::size_t size, std::string buffer);

/// readPiece of `file`, in `pool`; completes as FilePool::run does.
template <typename Token>
auto readFilePiece(FilePool& pool, std::shared_ptr<const FileDescriptor> file, std::uint64_t offset,
                   std::size_t size, std::string buffer, Token&& token) {
  return pool.run(
      [file = std::move(file), offset, size, buffer = std::move(buffer)]() mutable {
        return readPiece(file->fd, offset, size, std::move(buffer));
      },
      std::forward<Token>(token));
}

}  // namespace tarvel
