// See http1_session.hpp. Beast parses the requests; the responses are written
// here, since their bodies are either a short string or a file streamed in
// pieces read in the file pool (never held whole in memory).
#include "http/http1_session.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 pairs Asio's aligned coroutine-frame allocation with the frame's
// sized delete and warns, as with GCC bug 105820; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <stop_token>

#include "http/file_work.hpp"
#include "http/http1_response.hpp"
#include "http/lingering_close.hpp"
#include "http/response_finish.hpp"

namespace tarvel {

namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t readSize = 8 * 1024;

/// Writes `buffers` and renews the time-out; false when the write failed.
template <typename Buffers>
asio::awaitable<bool> writeAll(tcp::socket& socket, IdleTimeout& idle, const Buffers& buffers) {
  idle.beginWrite();
  auto [ec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  idle.touch();
  co_return true;
}

/// Sends `finished` (see finishResponse); false when the connection cannot go
/// on (a failed write, or a file that came up short of the length already
/// announced). A file is read in the pool, each piece while the one before
/// it is written.
asio::awaitable<bool> sendResponse(tcp::socket& socket, IdleTimeout& idle,
                                   const std::shared_ptr<FilePool>& files, HttpResponse finished,
                                   bool keepAlive, unsigned minor) {
  const std::string head = responseHead(finished, keepAlive, minor);
  const std::uint64_t size = finished.file ? finished.fileSize : 0;
  if (size == 0) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                    asio::buffer(finished.body)};
    co_return co_await writeAll(socket, idle, buffers);
  }
  const auto ex = co_await asio::this_coro::executor;
  const auto pieceAt = [&](std::uint64_t offset) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(filePieceSize, size - offset));
  };
  auto [failure, piece] = co_await readFilePiece(*files, finished.file, 0, pieceAt(0), {},
                                                 asio::as_tuple(asio::use_awaitable));
  if (failure || piece.size() != pieceAt(0)) {
    // Nothing is out yet: the client gets the standard 500, which ends the
    // connection as every answer that closes does.
    HttpResponse failed = finishResponse("GET", std::nullopt, std::time(nullptr));
    if (co_await sendResponse(socket, idle, files, std::move(failed), false, minor))
      co_await lingeringClose(socket, idle);
    co_return false;
  }
  // The head goes out together with the first piece of the body: one write
  // instead of two.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(piece)};
  std::string spare;
  for (std::uint64_t offset = 0;;) {
    const std::uint64_t next = offset + piece.size();
    if (next == size) co_return co_await writeAll(socket, idle, buffers);
    idle.beginWrite();
    auto [order, writeError, written, readFailure, following] =
        co_await asio::experimental::make_parallel_group(
            asio::async_write(socket, buffers, asio::deferred),
            readFilePiece(*files, finished.file, next, pieceAt(next), std::move(spare),
                          asio::bind_executor(ex, asio::deferred)))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (writeError) co_return false;
    idle.touch();
    // The length is already out: a file that shrank or failed cannot be
    // finished, and the client learns it from the connection closing.
    if (readFailure || following.size() != pieceAt(next)) co_return false;
    spare = std::move(piece);
    piece = std::move(following);
    buffers = {asio::buffer(piece), asio::const_buffer()};
    offset = next;
  }
}

/// What a look at the socket of a client that is waiting for its answer shows.
enum class ClientState { Waiting, Sending, Gone };

ClientState peekAtClient(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return ClientState::Sending;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ClientState::Waiting;
    return ClientState::Gone;
  }
}

/// Watches the connection, once started, while the answer to its request is
/// worked out: when the client leaves (it closed the connection, or its side
/// of it: the two cannot be told apart), a stop is requested, so that work
/// nobody would receive (the hashing of a large file) is abandoned. Bytes of
/// a next request show that the client is still there, and end the watch.
///
/// Started only by the handler, before long work: a wait on the socket for
/// every request cost a tenth of the small-file throughput.
class DepartureWatch {
 public:
  explicit DepartureWatch(tcp::socket& socket) : socket_(socket) {}
  ~DepartureWatch() {
    if (!state_->watching) return;
    // Nothing else waits on the socket while an answer is worked out.
    state_->watching = false;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  DepartureWatch(const DepartureWatch&) = delete;
  DepartureWatch& operator=(const DepartureWatch&) = delete;

  /// Starts the watch; the token is stopped once the client has left.
  std::stop_token start() {
    // Its end of stream may already have come with the request.
    const ClientState now = peekAtClient(socket_.native_handle());
    if (now == ClientState::Gone) state_->stop.request_stop();
    if (now == ClientState::Waiting && !state_->watching) {
      socket_.async_wait(tcp::socket::wait_read,
                         [state = state_, fd = socket_.native_handle()](boost::system::error_code) {
                           if (!state->watching) return;
                           state->watching = false;
                           if (peekAtClient(fd) == ClientState::Gone) state->stop.request_stop();
                         });
      state_->watching = true;
    }
    return state_->stop.get_token();
  }
  bool clientGone() const { return state_->stop.stop_requested(); }

 private:
  /// Shared with the wait, which completes after the watch when cancelled.
  struct State {
    std::stop_source stop;
    bool watching = false;
  };
  tcp::socket& socket_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// What became of a request handed to the handler.
struct HandlerOutcome {
  std::optional<HttpResponse> answer;  ///< none when the handler failed
  bool clientGone = false;             ///< the client left while it worked
};

/// The handler's answer to `request`, the connection watched while the
/// handler asks for it (see DepartureWatch). The idle limit waits meanwhile:
/// the answer may wait for file work of other clients, which is no fault of
/// this one.
asio::awaitable<HandlerOutcome> answerWhileWatched(tcp::socket& socket, IdleTimeout& idle,
                                                   const HttpHandler& handler,
                                                   HttpRequest request) {
  DepartureWatch watch(socket);
  const IdleTimeout::Hold working(idle);
  HandlerOutcome outcome;
  try {
    ClientWatch startWatch = [&watch] { return watch.start(); };
    outcome.answer = co_await handler(std::move(request), std::move(startWatch));
  } catch (const std::exception&) {
    // A handler's own error is dropped: the client gets the standard 500,
    // unless it has left and its work was abandoned.
    outcome.clientGone = watch.clientGone();
  }
  co_return outcome;
}

/// Whether a request whose head has been read shows where it ends without a
/// guess (RFC 9112 sections 6.1 and 6.3). Beast takes a Transfer-Encoding
/// that does not end in "chunked" for no body at all, which would serve the
/// body as the next request; HTTP/1.0 knows no transfer codings, so there the
/// header is as doubtful. Chunked together with Content-Length, and differing
/// Content-Length values, Beast refuses itself.
bool hasSoundFraming(const http::request_parser<http::string_body>& parser) {
  const auto& message = parser.get();
  if (message.find(http::field::transfer_encoding) == message.end()) return true;
  return parser.chunked() && message.version() >= 11;
}

HttpRequest toHttpRequest(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

}  // namespace

asio::awaitable<std::optional<PendingUpgrade>> serveHttp1(tcp::socket& socket, IdleTimeout& idle,
                                                          std::string initialBytes,
                                                          const HttpHandler& handler,
                                                          const std::shared_ptr<FilePool>& files) {
  boost::beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(initialBytes.size()), asio::buffer(initialBytes)));
  initialBytes = std::string();

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(httpHeaderLimit);
    parser.body_limit(httpBodyLimit);
    parser.eager(true);

    // Read one request.
    bool malformed = false;
    // No request of ours uses a body: one over the limit is left unread, the
    // request is answered from its head and the connection ends.
    bool bodyLeftUnread = false;
    bool needRead = buffer.size() == 0;
    // A request must arrive whole within the limit of its first byte, which
    // may be here already (pipelined, or read before the protocol was known).
    if (!needRead) idle.beginRequest();
    while (!parser.is_done()) {
      boost::system::error_code ec;
      if (needRead) {
        auto [readError, n] = co_await socket.async_read_some(buffer.prepare(readSize),
                                                              asio::as_tuple(asio::use_awaitable));
        if (readError == asio::error::eof) {
          if (!parser.got_some()) co_return std::nullopt;
          parser.put_eof(ec);
          malformed = true;  // a request cut short (put_eof cannot complete a request)
          break;
        }
        if (readError) co_return std::nullopt;
        buffer.commit(n);
        idle.touch();
        idle.beginRequest();
      }
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      // Before the request is answered or what follows it is parsed.
      if (parser.is_header_done() && !hasSoundFraming(parser)) {
        malformed = true;
        break;
      }
      if (ec == http::error::need_more) {
        needRead = true;
        continue;
      }
      // Raised once the head has been read whole, before or while the body
      // is read.
      if (ec == http::error::body_limit) {
        bodyLeftUnread = true;
        break;
      }
      if (ec) {
        malformed = true;
        break;
      }
      needRead = buffer.size() == 0 || used == 0;
    }
    // Answering, and reading and dropping after a refusal, are bounded by the
    // idle limit alone, as is a WebSocket connection after its upgrade.
    idle.endRequest();
    const auto& message = parser.get();
    // An upgrade hands the bytes after its head to the WebSocket, so it cannot
    // leave a body unread.
    if (malformed || (bodyLeftUnread && isWebSocketUpgrade(toHttpRequest(message)))) {
      HttpResponse answer = finishResponse("", badRequestResponse(), std::time(nullptr));
      if (co_await sendResponse(socket, idle, files, std::move(answer), false, 1))
        co_await lingeringClose(socket, idle);
      co_return std::nullopt;
    }

    HttpRequest request = toHttpRequest(message);
    const bool keepAlive = message.keep_alive() && !bodyLeftUnread;
    const unsigned minor = message.version() % 10;

    if (isWebSocketUpgrade(request)) {
      const auto rest = buffer.data();
      co_return PendingUpgrade{std::move(request),
                               std::string(static_cast<const char*>(rest.data()), rest.size())};
    }
    const std::string method = request.method;
    HandlerOutcome outcome = co_await answerWhileWatched(socket, idle, handler, std::move(request));
    if (outcome.clientGone) co_return std::nullopt;
    HttpResponse finished = finishResponse(method, std::move(outcome.answer), std::time(nullptr));
    if (!co_await sendResponse(socket, idle, files, std::move(finished), keepAlive, minor))
      co_return std::nullopt;
    // Whatever the client sent behind the request that ends the connection
    // (a body left unread, requests it pipelined, or anything else) must not
    // turn the close into a reset that takes the answer with it.
    if (!keepAlive) {
      co_await lingeringClose(socket, idle);
      co_return std::nullopt;
    }
  }
}

}  // namespace tarvel
