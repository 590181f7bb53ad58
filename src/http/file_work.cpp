// See file_work.hpp.
#include "http/file_work.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include "http/entity_tag.hpp"
#include "http/static_files.hpp"

namespace tarvel {

// Two stages share one coroutine. The first pool job does the lookup and, for a small file, the
// whole answer. Only a larger file goes on to a hashing slot. Both lambdas capture locals by
// reference; this holds because the coroutine stays suspended at each co_await until its job has
// finished.
asio::awaitable<HttpResponse> serveStaticFileInPool(std::shared_ptr<FilePool> pool,
                                                    std::string publicDir, HttpRequest request,
                                                    ClientWatch watch, FilePool::Owner owner) {
  // The quick steps in one job: most answers need no other.
  std::variant<HttpResponse, FoundFile> step = co_await pool->run([&] {
    std::variant<HttpResponse, FoundFile> first = findStaticFile(publicDir, request);
    if (FoundFile* file = std::get_if<FoundFile>(&first))
      if (std::optional<HttpResponse> small = serveSmallFile(*file, request))
        return std::variant<HttpResponse, FoundFile>(std::move(*small));
    return first;
  });
  if (HttpResponse* answer = std::get_if<HttpResponse>(&step)) co_return std::move(*answer);
  FoundFile& file = std::get<FoundFile>(step);
  // The watch starts only after the quick job, so answers that need no hashing never pay for
  // watching the connection.
  const std::stop_token stop = watch();
  co_return co_await pool->runHashing(owner, stop, [&] {
    // An empty tag without a stop means the read failed; it is passed on as no tag rather than
    // refused.
    std::optional<std::string> tag = fileEntityTag(file.file->fd, stop);
    // Cut short: no tag, and nobody to answer.
    if (!tag && stop.stop_requested())
      throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                              "hashing abandoned");
    return serveFoundFile(std::move(file), request, std::move(tag));
  });
}

// pread may return fewer bytes than asked, so it loops, and it retries on EINTR. For example, a
// 100-byte file read at offset 60 with size 128 gets 40 bytes, then 0, and the buffer is cut to
// 40.
std::string readPiece(int fd, std::uint64_t offset, std::size_t size, std::string buffer) {
  buffer.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(fd, buffer.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "reading a served file");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buffer.resize(got);
  return buffer;
}

}  // namespace tarvel
