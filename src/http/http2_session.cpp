// HTTP/2 in clear text with prior knowledge. libnghttp2 keeps the protocol
// state; this file feeds it the bytes read from the socket (mem_recv) and
// writes what it produces (mem_send). Two coroutines share the session on the
// connection's one thread: a reader that feeds every received chunk and wakes
// the writer, and a writer that drains the session and then sleeps until
// woken. A third resets the streams whose request comes too late. The first
// of the three to finish ends the others, and with them the connection;
// errors end it quietly.
//
// The connection's IdleTimeout, as over HTTP/1.1, shuts it down after the
// idle limit without progress, which ends the reader. Only progress renews
// the limit: a request's headers or data read, a response's headers or data
// written, the peer taking bytes of those from the send queue (a slow reader
// completes no write for long), and a handler working on an answer (which may
// wait for other clients' file work). PING, SETTINGS, PRIORITY, RST_STREAM
// and WINDOW_UPDATE do not, nor does the peer taking the frames we send for
// them, so a peer that keeps responses stalled behind a closed flow-control
// window cannot keep their files open with pings.
//
// A request must arrive whole, head and body, within the same limit of its
// first frame, as over HTTP/1.1. One that does not has its stream reset
// (CANCEL: the server gives up on it) rather than the connection ended: the
// other streams of the connection may be downloading in earnest, and a
// stream's reset frees all that the request holds.
//
// What a peer can make us hold is bounded: at most http2MaxConcurrentStreams
// open streams (nghttp2 refuses the others), an HPACK table of
// http2HeaderTableSize (nghttp2 treats a larger size update as a compression
// error), and a header list per request of headerListLimit, past which its
// fields are dropped as they are decoded and the request is answered 431 (or
// its stream reset, far past it). nghttp2 itself (1.52 as Debian patches it,
// and 1.61 on) ends a connection whose header block spans more than 8
// CONTINUATION frames, so a block is at most nine frames to decode.
//
// A request is handed to the handler when its last frame has arrived; the
// handler works in the file pool, and its answer is submitted when it comes
// back, unless the stream has closed meanwhile (closing it stops the work).
// A file body is read in the pool a piece at a time, only as fast as the
// peer's flow-control windows take it: nghttp2's data provider defers a
// stream whose next piece is not read yet, and the piece's arrival resumes
// it. A large file never sits in memory, nor is it read on this thread.
#include "http/http2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "ascii_case.hpp"
#include "http/file_work.hpp"
#include "http/http1_session.hpp"
#include "http/idle_timeout.hpp"
#include "http/response_finish.hpp"

namespace tarvel {
namespace {

using Clock = std::chrono::steady_clock;
using Wakeup = asio::experimental::channel<void(boost::system::error_code)>;
/// Bytes of a request's header list, counted as SETTINGS_MAX_HEADER_LIST_SIZE
/// counts them: name, value and 32 for every field, pseudo-headers included.
/// The same limit as an HTTP/1.1 request head.
constexpr std::size_t headerListLimit = httpHeaderLimit;
constexpr std::size_t headerFieldOverhead = 32;
/// Past the limit a request is answered 431 once its headers are in; this far
/// past it the stream is reset at once. The margin lets a client that merely
/// overshot learn why, while nghttp2's check of each field stays cheap.
constexpr std::size_t headerListResetLimit = 8 * headerListLimit;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
/// Bytes of frames gathered before a socket write.
constexpr std::size_t writeBatch = 256 * 1024;

/// One request and, once answered, the source of its body. A file body goes
/// out from `piece` while the pool reads the one after it into `nextPiece`.
struct Http2Stream : std::enable_shared_from_this<Http2Stream> {
  explicit Http2Stream(std::int32_t streamId) : id(streamId) {}
  /// The stream is closed: the work still done for it is abandoned.
  ~Http2Stream() { stop.request_stop(); }

  std::int32_t id;
  Clock::time_point requestDue;  ///< when the request must have arrived whole
  bool requestWhole = false;     ///< or reset for being late
  /// While the handler works on its answer.
  std::optional<IdleTimeout::Hold> answering;
  HttpRequest request;
  std::size_t headerListSize = 0;
  bool headersTooLarge = false;  ///< past headerListLimit: nothing more kept
  std::stop_source stop;
  std::string piece;  ///< a short body whole, or a file body's current piece
  std::size_t pieceOffset = 0;
  std::uint64_t remaining = 0;                 ///< bytes of the body still to send
  std::shared_ptr<const FileDescriptor> file;  ///< open until the stream closes
  std::uint64_t fileSize = 0;
  std::uint64_t readOffset = 0;  ///< where the next piece starts
  std::string nextPiece;
  bool reading = false;    ///< the next piece is being read
  bool nextReady = false;  ///< it has been read
  bool deferred = false;   ///< nghttp2 waits for it
  bool failed = false;     ///< the file shrank or failed
};

struct Http2Connection {
  HttpHandler handler;
  std::shared_ptr<FilePool> files;
  asio::any_io_executor executor;
  nghttp2_session* session = nullptr;
  Wakeup* wake = nullptr;
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams;
  Clock::duration idleLimit{};
  IdleTimeout* idle = nullptr;
  bool progressQueued = false;  ///< the frames being gathered renew the limit
  std::uint64_t bytesWritten = 0;
};

using SessionPtr = std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)>;

/// Headers that name properties of an HTTP/1.1 connection; HTTP/2 forbids them.
bool connectionSpecific(std::string_view name) {
  for (std::string_view n :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
    if (name == n) return true;
  return false;
}

nghttp2_nv headerField(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

/// Tells the writer that the session may have frames to send.
void wakeWriter(Http2Connection& conn) {
  if (conn.wake) conn.wake->try_send(boost::system::error_code{});
}

/// Starts reading the piece of `s`'s file after the ones read, unless it is
/// being read or there is none. A stream waiting for it is resumed.
void readNextPiece(Http2Connection& conn, Http2Stream& s) {
  if (!s.file || s.reading || s.nextReady || s.readOffset == s.fileSize) return;
  s.reading = true;
  const std::size_t size =
      static_cast<std::size_t>(std::min<std::uint64_t>(filePieceSize, s.fileSize - s.readOffset));
  auto done = [&conn, stream = s.weak_from_this(), size](std::exception_ptr failure,
                                                         std::string piece) {
    // A closed stream has no use for it (and the connection may be gone).
    const auto s = stream.lock();
    if (!s) return;
    s->reading = false;
    if (failure || piece.size() != size) {
      s->failed = true;
    } else {
      s->nextPiece = std::move(piece);
      s->nextReady = true;
      s->readOffset += size;
    }
    if (!s->deferred) return;
    s->deferred = false;
    nghttp2_session_resume_data(conn.session, s->id);
    wakeWriter(conn);
  };
  readFilePiece(*conn.files, s.file, s.readOffset, size, std::move(s.nextPiece),
                asio::bind_executor(conn.executor, std::move(done)));
}

ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                 std::uint32_t* flags, nghttp2_data_source* source, void* user) {
  auto& s = *static_cast<Http2Stream*>(source->ptr);
  if (s.pieceOffset == s.piece.size()) {
    // A file that shrank or failed while being sent: reset the stream rather
    // than send fewer bytes than its content-length announced.
    if (s.failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& conn = *static_cast<Http2Connection*>(user);
    if (!s.nextReady) {
      s.deferred = true;
      readNextPiece(conn, s);
      return NGHTTP2_ERR_DEFERRED;
    }
    std::swap(s.piece, s.nextPiece);
    s.pieceOffset = 0;
    s.nextReady = false;
    readNextPiece(conn, s);
  }
  const std::size_t n = std::min(length, s.piece.size() - s.pieceOffset);
  std::memcpy(buf, s.piece.data() + s.pieceOffset, n);
  s.pieceOffset += n;
  s.remaining -= n;
  if (s.remaining == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

HttpResponse headerListTooLarge() {
  return textResponse(431, "Request Header Fields Too Large", "Request Header Fields Too Large",
                      "text/plain; charset=utf-8");
}

/// Submits `finished` (see finishResponse) on the stream.
int submit(Http2Connection& conn, Http2Stream& stream, HttpResponse finished) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(finished.status));
  for (auto& [name, value] : finished.headers) {
    std::string lower = asciiLower(name);
    if (!connectionSpecific(lower)) fields.emplace_back(std::move(lower), value);
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) nva.push_back(headerField(name, value));

  stream.remaining = finished.file ? finished.fileSize : finished.body.size();
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = readBody;
  if (finished.file) {
    stream.file = std::move(finished.file);
    stream.fileSize = finished.fileSize;
  } else {
    stream.piece = std::move(finished.body);
  }
  return nghttp2_submit_response(conn.session, stream.id, nva.data(), nva.size(),
                                 stream.remaining > 0 ? &provider : nullptr);
}

/// Hands a complete request to the handler; its answer is submitted when it
/// comes, unless the stream has closed by then.
void respond(Http2Connection& conn, Http2Stream& stream) {
  std::string method = stream.request.method;
  HttpRequest request = std::move(stream.request);
  // A closed stream stops the token: nothing more to watch.
  ClientWatch watch = [token = stream.stop.get_token()] { return token; };
  stream.answering.emplace(*conn.idle);
  asio::co_spawn(
      conn.executor, conn.handler(std::move(request), std::move(watch)),
      [&conn, stream = stream.weak_from_this(), method = std::move(method)](
          std::exception_ptr failure, HttpResponse answer) {
        const auto s = stream.lock();
        if (!s) return;
        s->answering.reset();
        // The handler's error is dropped; the client gets the standard 500.
        std::optional<HttpResponse> given;
        if (!failure) given = std::move(answer);
        HttpResponse finished = finishResponse(method, std::move(given), std::time(nullptr));
        if (submit(conn, *s, std::move(finished)) != 0)
          nghttp2_submit_rst_stream(conn.session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        wakeWriter(conn);
      });
}

int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& conn = *static_cast<Http2Connection*>(user);
  auto stream = std::make_shared<Http2Stream>(frame->hd.stream_id);
  stream->requestDue = Clock::now() + conn.idleLimit;
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  conn.streams[frame->hd.stream_id] = std::move(stream);
  return 0;
}

int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen, std::uint8_t,
             void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  const auto category = frame->headers.cat;
  if (category != NGHTTP2_HCAT_REQUEST && category != NGHTTP2_HCAT_HEADERS) return 0;
  auto* stream =
      static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!stream) return 0;
  // Counted before anything is kept: a small header block can name a large
  // table entry many thousand times.
  stream->headerListSize += nameLen + valueLen + headerFieldOverhead;
  // Far past the limit, or past it in trailers (never kept, and sent by no
  // browser), the stream is reset, and nghttp2 decodes the rest of the block
  // without checking each field and handing it to us, which is most of the
  // cost of such a block.
  if (stream->headerListSize > headerListResetLimit ||
      (category == NGHTTP2_HCAT_HEADERS && stream->headerListSize > headerListLimit)) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (category != NGHTTP2_HCAT_REQUEST || stream->headersTooLarge) return 0;
  if (stream->headerListSize > headerListLimit) {
    stream->headersTooLarge = true;
    stream->request = {};
    return 0;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), nameLen);
  std::string v(reinterpret_cast<const char*>(value), valueLen);
  if (n == ":method")
    stream->request.method = std::move(v);
  else if (n == ":path")
    stream->request.target = std::move(v);
  else if (!n.starts_with(':'))
    stream->request.headers.emplace_back(std::string(n), std::move(v));
  return 0;
}

/// Whether a frame carries a request forward: a whole header block, or data.
bool isProgress(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_HEADERS) return true;
  return frame.hd.type == NGHTTP2_DATA && frame.hd.length > frame.data.padlen;
}

int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& conn = *static_cast<Http2Connection*>(user);
  if (isProgress(*frame)) conn.idle->touch();
  auto* stream =
      static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!stream) return 0;
  const bool headersEnd =
      frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  const bool requestEnds = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                           (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (requestEnds) stream->requestWhole = true;
  int rv = 0;
  // An oversized request is answered as soon as its headers are in, whether
  // or not its sender has ended it, and never again.
  if (stream->headersTooLarge && headersEnd)
    rv = submit(conn, *stream, finishResponse("", headerListTooLarge(), std::time(nullptr)));
  else if (requestEnds && !stream->headersTooLarge)
    respond(conn, *stream);
  return rv == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (isProgress(*frame)) static_cast<Http2Connection*>(user)->progressQueued = true;
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* user) {
  static_cast<Http2Connection*>(user)->streams.erase(streamId);
  return 0;
}

SessionPtr newServerSession(Http2Connection& conn) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session* session = nullptr;
  const int rv = nghttp2_session_server_new(&session, callbacks, &conn);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::bad_alloc();
  return SessionPtr(session, &nghttp2_session_del);
}

/// Feeds everything the peer sends to the session and wakes the writer.
asio::awaitable<void> readLoop(asio::ip::tcp::socket& socket, nghttp2_session* session,
                               Wakeup& wake) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), useTuple);
    if (ec) co_return;
    if (nghttp2_session_mem_recv(session, buf.data(), n) < 0) co_return;
    wake.try_send(boost::system::error_code{});
  }
}

/// Writes what the session has to send; ends once it wants neither to read
/// nor to write (after a GOAWAY both ways).
asio::awaitable<void> writeLoop(asio::ip::tcp::socket& socket, nghttp2_session* session,
                                Http2Connection& conn, Wakeup& wake) {
  std::string out;
  for (;;) {
    out.clear();
    while (out.size() < writeBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) co_return;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      const bool progress = std::exchange(conn.progressQueued, false);
      // Set before the write: a slow reader takes bytes of it long before it
      // completes.
      if (progress) conn.idle->beginWrite(conn.bytesWritten + out.size());
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), useTuple);
      if (ec) co_return;
      conn.bytesWritten += n;
      if (progress) conn.idle->touch();
      continue;
    }
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) co_return;
    auto [ec] = co_await wake.async_receive(useTuple);
    if (ec) co_return;
  }
}

/// Resets the streams whose request has not arrived whole by its deadline.
void resetLateRequests(Http2Connection& conn, Clock::time_point now) {
  bool reset = false;
  for (auto& [id, s] : conn.streams) {
    if (s->requestWhole || now < s->requestDue) continue;
    s->requestWhole = true;
    nghttp2_submit_rst_stream(conn.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    reset = true;
  }
  if (reset) wakeWriter(conn);
}

/// Resets the streams whose request has not arrived whole in time, as they
/// fall due. A stream that begins after the timer was set falls due a limit
/// later, after the timer.
asio::awaitable<void> requestDeadlines(Http2Connection& conn) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto due = Clock::now() + conn.idleLimit;
    for (const auto& [id, s] : conn.streams)
      if (!s->requestWhole) due = std::min(due, s->requestDue);
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(useTuple);
    if (ec) co_return;
    resetLateRequests(conn, Clock::now());
  }
}

}  // namespace

asio::awaitable<void> serveHttp2(asio::ip::tcp::socket socket, std::string initialBytes,
                                 HttpHandler handler, std::shared_ptr<FilePool> files,
                                 Clock::duration idleLimit) {
  const auto ex = co_await asio::this_coro::executor;
  Wakeup wake(ex, 1);
  Http2Connection conn;
  conn.handler = std::move(handler);
  conn.files = std::move(files);
  conn.executor = ex;
  conn.wake = &wake;
  conn.idleLimit = idleLimit;
  // Before anything is written: it counts the bytes from the first. Until a
  // response goes out, nothing the client takes counts: the settings and the
  // answers to its pings are all it could take.
  IdleTimeout idle(socket, idleLimit, 0);
  conn.idle = &idle;
  const SessionPtr session = newServerSession(conn);
  conn.session = session.get();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, http2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, http2HeaderTableSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, headerListLimit}};
  if (nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
    co_return;
  if (nghttp2_session_mem_recv(session.get(),
                               reinterpret_cast<const std::uint8_t*>(initialBytes.data()),
                               initialBytes.size()) < 0)
    co_return;

  // Whichever ends first ends the connection; their errors are dropped.
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, readLoop(socket, session.get(), wake), asio::deferred),
      asio::co_spawn(ex, writeLoop(socket, session.get(), conn, wake), asio::deferred),
      asio::co_spawn(ex, requestDeadlines(conn), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::deferred);
}

}  // namespace tarvel
