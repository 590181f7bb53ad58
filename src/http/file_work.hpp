// The static-file handler and the reading of file bodies as the HTTP
// sessions run them: in the file pool, never on the serving thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "http/file_descriptor.hpp"
#include "http/file_pool.hpp"
#include "http/request_response.hpp"

namespace tarvel {

/// The answer to `request` from the files under `publicDir`, worked out in
/// `pool`: the checks, the lookup, the open and, for a small file, its
/// content and tag in one job; a larger file's tag in a hashing slot. A stop
/// requested on `stop` abandons the hashing, which then ends with
/// std::system_error (operation_canceled).
asio::awaitable<HttpResponse> serveStaticFileInPool(std::shared_ptr<FilePool> pool,
                                                    std::string publicDir, HttpRequest request,
                                                    std::stop_token stop);

/// `size` bytes of `file` from `offset`, read in `pool` into `buffer` (whose
/// memory is reused) and returned in it; fewer only where the file ends.
/// Throws std::system_error when the read fails.
asio::awaitable<std::string> readFilePiece(std::shared_ptr<FilePool> pool,
                                           std::shared_ptr<const FileDescriptor> file,
                                           std::uint64_t offset, std::size_t size,
                                           std::string buffer);

}  // namespace tarvel
