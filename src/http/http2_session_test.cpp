// HTTP/2 against independent clients (curl and nghttp from nghttp2-client) on
// a loopback listener that hands each connection to serveHttp2 after reading
// the preface, as the server's connection layer does.
#include "http/http2_session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "http/entity_tag.hpp"
#include "http/file_work.hpp"
#include "http/slow_reader_test.hpp"
#include "http/static_files.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;

/// A loopback HTTP/2 server on its own thread, with its own file pool.
class Http2Server {
 public:
  static constexpr std::size_t poolThreads = 2;

  using MakeHandler = std::function<HttpHandler(std::shared_ptr<FilePool>)>;
  /// `sendBuffer`, unless 0, is each accepted socket's: as small as on a
  /// real network, rather than loopback's large one.
  explicit Http2Server(const MakeHandler& makeHandler,
                       std::chrono::steady_clock::duration idleLimit = httpIdleTimeout,
                       int sendBuffer = 0)
      : handler_(makeHandler(pool_)), idleLimit_(idleLimit), sendBuffer_(sendBuffer) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Http2Server() {
    io_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  unsigned short port() const { return port_; }
  /// Connections the server has finished serving.
  std::size_t connectionsEnded() const { return ended_; }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      if (sendBuffer_ > 0) socket.set_option(asio::socket_base::send_buffer_size(sendBuffer_));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string preface(NGHTTP2_CLIENT_MAGIC_LEN, '\0');
    co_await asio::async_read(socket, asio::buffer(preface), asio::use_awaitable);
    co_await serveHttp2(std::move(socket), std::move(preface), handler_, pool_, idleLimit_);
    ++ended_;
  }

  asio::io_context io_;
  // Gone before the io_context: the jobs left in the pool hold coroutines
  // of the io_context.
  std::shared_ptr<FilePool> pool_ = std::make_shared<FilePool>(poolThreads, 1);
  HttpHandler handler_;
  std::chrono::steady_clock::duration idleLimit_;
  int sendBuffer_;
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  unsigned short port_ = acceptor_.local_endpoint().port();
  std::atomic<std::size_t> ended_{0};
  std::thread thread_;
};

/// Standard output of a shell command.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

bool haveTool(const char* name) {
  return run(std::string("command -v ") + name + " >/dev/null && echo yes") == "yes\n";
}

// A client that writes HTTP/2 frames by hand, for what no tool will send.

struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload = {}) {
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>(payload.size() >> shift);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  return f.append(payload);
}

/// The header block of a GET for `path` (shorter than 127 bytes), in HPACK
/// without indexing or Huffman coding.
std::string getRequestBlock(std::string_view path) {
  std::string b = "\x82\x86\x04";  // :method GET, :scheme http, :path literal
  b += static_cast<char>(path.size());
  b += path;
  return b + "\x01\x09localhost";  // :authority
}

/// Plain blocking socket calls, so that the client owns exactly one descriptor.
class RawHttp2Client {
 public:
  using Clock = std::chrono::steady_clock;

  /// Connects and sends the preface with `settings` (SETTINGS payload);
  /// `receiveBuffer`, unless 0, is the socket's before it connects.
  RawHttp2Client(unsigned short port, std::string_view settings, int receiveBuffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("cannot connect to the test server");
    send(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
         frame(NGHTTP2_SETTINGS, 0, 0, settings));
  }
  ~RawHttp2Client() { ::close(fd_); }
  RawHttp2Client(const RawHttp2Client&) = delete;
  RawHttp2Client& operator=(const RawHttp2Client&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) throw std::runtime_error("cannot send to the test server");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  /// The next frame, or nothing when the deadline passes first or the server
  /// has closed the connection (then `closed()`).
  std::optional<Frame> next(Clock::time_point deadline) {
    while (!closed_) {
      if (buffer_.size() >= 9) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
        const std::size_t n = byte(0) << 16 | byte(1) << 8 | byte(2);
        if (buffer_.size() >= 9 + n) {
          Frame f{byte(3), byte(4),
                  static_cast<std::uint32_t>((byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 |
                                             byte(8)),
                  buffer_.substr(9, n)};
          buffer_.erase(0, 9 + n);
          return f;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count()) + 1) == 0)
        return std::nullopt;
      std::array<char, 65536> chunk;
      const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (got <= 0)
        closed_ = true;
      else
        buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }
  bool closed() const { return closed_; }

  /// Takes at most `most` bytes that have arrived, without waiting; their
  /// frames come from `next`. How many it took.
  std::size_t takeSome(std::size_t most) {
    std::string chunk(most, '\0');
    const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got == 0) closed_ = true;
    if (got <= 0) return 0;
    buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

/// Descriptors open in this process.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

asio::awaitable<HttpResponse> failing() {
  throw std::runtime_error("handler failed");
  co_return HttpResponse();
}

/// The request as the handler got it, as a text body.
asio::awaitable<HttpResponse> echo(HttpRequest r) {
  HttpResponse res;
  res.headers = {{"Content-Type", "text/plain"}};
  res.body = r.method + " " + r.target + "\n";
  for (const auto& [n, v] : r.headers) res.body += n + ": " + v + "\n";
  co_return res;
}

/// As long as the short idle limits of the tests below, several times over:
/// as a handler that waits for other clients' file work would take.
constexpr std::chrono::milliseconds slowHandlerTakes{3500};

asio::awaitable<HttpResponse> echoAfterAWhile(HttpRequest r) {
  asio::steady_timer timer(co_await asio::this_coro::executor, slowHandlerTakes);
  co_await timer.async_wait(asio::use_awaitable);
  co_return co_await echo(std::move(r));
}

class Http2 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("curl") || !haveTool("nghttp")) GTEST_SKIP() << "curl or nghttp missing";
    std::string tmpl = (fs::temp_directory_path() / "tarvel-h2-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "www");
    std::ofstream(dir / "www" / "hello.txt") << "hello world";
    startServer(httpIdleTimeout);
  }
  /// `poolBusyFor`: see testing::SlowReader; `poolFreeAt` tells when it was
  /// free again.
  void startServer(std::chrono::steady_clock::duration idleLimit, int sendBuffer = 0,
                   std::chrono::milliseconds poolBusyFor = {}) {
    server.reset();
    poolFreeAt = std::make_shared<testing::PoolFreeAt>();
    const auto makeHandler = [www = (dir / "www").string(), poolBusyFor,
                              freeAt = poolFreeAt](std::shared_ptr<FilePool> pool) {
      const HttpHandler files = testing::withBusyPool(
          [pool, www](HttpRequest r, ClientWatch watch) {
            return serveStaticFileInPool(pool, www, std::move(r), std::move(watch));
          },
          pool, Http2Server::poolThreads, poolBusyFor, freeAt);
      return HttpHandler([files](HttpRequest r, ClientWatch watch) {
        if (r.target == "/throw") return failing();
        if (r.target.starts_with("/echo")) return echo(std::move(r));
        if (r.target == "/slow") return echoAfterAWhile(std::move(r));
        return files(std::move(r), std::move(watch));
      });
    };
    server = std::make_unique<Http2Server>(makeHandler, idleLimit, sendBuffer);
  }
  void TearDown() override {
    server.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  /// Response headers and body from curl over HTTP/2 with prior knowledge.
  std::pair<std::string, std::string> curl(const std::string& args, std::string_view path) {
    const fs::path headers = dir / "headers", body = dir / "body";
    fs::remove(headers);
    fs::remove(body);
    run("curl -s --http2-prior-knowledge -D " + headers.string() + " -o " + body.string() + " " +
        args + " '" + server->url(path) + "'");
    return {readFile(headers), readFile(body)};
  }

  fs::path dir;
  std::unique_ptr<Http2Server> server;
  std::shared_ptr<testing::PoolFreeAt> poolFreeAt;
};

TEST_F(Http2, ServesAFileWithTheHandlersHeaders) {
  auto [headers, body] = curl("", "/hello.txt");
  EXPECT_EQ(body, "hello world");
  for (const char* line :
       {"HTTP/2 200", "server: Tarvel/0.6.0.0\r\n", "content-type: text/plain\r\n",
        "content-length: 11\r\n", "etag: XrY7u+Ae7tCTyyK7j1rNww==\r\n",
        "cache-control: public, max-age=31536000\r\n", "expires: Thu, 31 Dec 2037 23:55:55 GMT\r\n",
        "date: "})
    EXPECT_NE(headers.find(line), std::string::npos) << line << " in\n" << headers;

  // With -I, curl writes the headers where the body would go.
  std::tie(headers, body) = curl("-I", "/hello.txt");
  EXPECT_EQ(body.find("hello world"), std::string::npos);
  EXPECT_TRUE(headers.starts_with("HTTP/2 200")) << headers;
  EXPECT_NE(headers.find("content-length: 11\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("etag: XrY7u+Ae7tCTyyK7j1rNww==\r\n"), std::string::npos) << headers;
}

TEST_F(Http2, ErrorsConditionalsAndRedirects) {
  const struct {
    std::string args, path, status, body;
  } cases[] = {
      {"", "/missing", "HTTP/2 404", "File not found"},
      {"-d x", "/hello.txt", "HTTP/2 405", "Only GET or HEAD is supported"},
      {"--path-as-is", "/../secret", "HTTP/2 403", "Forbidden"},
      {"", "//hello.txt", "HTTP/2 301", "Redirect"},
      {"-H 'If-None-Match: XrY7u+Ae7tCTyyK7j1rNww=='", "/hello.txt", "HTTP/2 304", ""},
      {"", "/throw", "HTTP/2 500", "Something went wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [headers, body] = curl(c.args, c.path);
    EXPECT_TRUE(headers.starts_with(c.status)) << headers;
    EXPECT_NE(headers.find("server: Tarvel/0.6.0.0\r\n"), std::string::npos) << headers;
    EXPECT_EQ(body, c.body);
  }
  EXPECT_NE(curl("", "//hello.txt").first.find("location: /hello.txt\r\n"), std::string::npos);
}

TEST_F(Http2, RequestCarriesRawPathQueryAndHeaders) {
  auto [headers, body] = curl("-H 'X-Probe: one two'", "/echo%20x/?a=%2F&b");
  EXPECT_NE(body.find("GET /echo%20x/?a=%2F&b\n"), std::string::npos) << body;
  EXPECT_NE(body.find("x-probe: one two\n"), std::string::npos) << body;
  EXPECT_EQ(body.find(":path"), std::string::npos) << body;
}

TEST_F(Http2, LargeFileIntactUnderSmallFlowControlWindows) {
  std::string data(24 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(dir / "www" / "big.bin", std::ios::binary) << data;
  const auto expected = fileEntityTag((dir / "www" / "big.bin").string());

  curl("", "/big.bin");
  EXPECT_EQ(fileEntityTag((dir / "body").string()), expected);

  // 64 KiB windows for the connection and the stream: the server must wait
  // for WINDOW_UPDATE frames many times over.
  run("nghttp -w 16 -W 16 '" + server->url("/big.bin") + "' > " + (dir / "nghttp.out").string());
  EXPECT_EQ(fs::file_size(dir / "nghttp.out"), data.size());
  EXPECT_EQ(fileEntityTag((dir / "nghttp.out").string()), expected);
}

TEST_F(Http2, StreamsAreServedConcurrently) {
  std::ofstream(dir / "www" / "big.bin", std::ios::binary) << std::string(4 * 1024 * 1024, 'b');
  // One connection, two streams: the large file first (stream 1) with small
  // windows, then the small one (stream 3), which must finish first.
  const std::string log = run("nghttp -nv -w 16 -W 16 '" + server->url("/big.bin") + "' '" +
                              server->url("/hello.txt") + "'");
  // Request streams in the order sent (nghttp opens idle streams for
  // priorities first, so their numbers vary).
  std::vector<std::string> ids;
  for (auto at = log.find("send HEADERS frame <"); at != std::string::npos;
       at = log.find("send HEADERS frame <", at + 1)) {
    const auto id = log.find("stream_id=", at) + 10;
    ids.push_back(log.substr(id, log.find('>', id) - id));
  }
  ASSERT_EQ(ids.size(), 2u) << log.substr(0, 4000);
  const auto big = log.find("flags=0x01, stream_id=" + ids[0] + ">");
  const auto small = log.find("flags=0x01, stream_id=" + ids[1] + ">");
  ASSERT_NE(small, std::string::npos) << log.substr(0, 4000);
  ASSERT_NE(big, std::string::npos) << log.substr(0, 4000);
  EXPECT_LT(small, big);
}

TEST_F(Http2, MalformedFramesCloseTheConnection) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), server->port()});
  std::string bytes(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
  bytes += std::string(64, '\xff');
  asio::write(s, asio::buffer(bytes));
  std::array<char, 4096> buf;
  boost::system::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  while (!ec) s.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Http2, IdleConnectionIsClosedAfterTheLimit) {
  startServer(std::chrono::milliseconds(300));
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), server->port()});
  const std::string preface(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
  const char emptySettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  asio::write(s, asio::buffer(preface));
  asio::write(s, asio::buffer(emptySettings));
  const auto start = std::chrono::steady_clock::now();
  std::array<char, 4096> buf;
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(buf), ec);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// A client that stalls its responses behind a closed flow-control window and
// keeps the connection busy with frames that carry no request or response,
// reading every answer to them at once, must not keep the files of those
// responses open: it takes nothing of the responses, and is closed as a
// reader that stops is. A client that keeps asking must be kept.
TEST_F(Http2, OnlyRequestsAndResponsesRenewTheIdleLimit) {
  using namespace std::chrono_literals;
  using Clock = RawHttp2Client::Clock;
  constexpr auto limit = testing::slowReaderLimit, busyFor = 3 * limit;
  static_assert(testing::latestCut < busyFor);
  startServer(limit);
  const std::string zeroWindow{0, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0, 0, 0, 0};
  const std::string chatter = frame(NGHTTP2_PING, 0, 0, "12345678") +
                              frame(NGHTTP2_SETTINGS, 0, 0) +
                              frame(NGHTTP2_PRIORITY, 0, 1, std::string{0, 0, 0, 0, 16}) +
                              frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string{0, 0, 0, 1});

  const struct {
    const char* name;
    bool progress;
    std::chrono::milliseconds tick;
  } cases[] = {{"stalled responses and chatter", false, 10ms},
               {"a request every tick", true, limit / 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t descriptorsBefore = openDescriptors();
    const auto start = Clock::now();
    RawHttp2Client client(server->port(), c.progress ? "" : zeroWindow);
    std::uint32_t nextStream = 1;
    if (!c.progress) {
      // A file too large to be read whole with its tag: its response holds
      // it open until the body has gone.
      std::ofstream(dir / "www" / "large.bin") << std::string(2 * smallFileLimit, 'l');
      // Two more than the server takes at once, sent before its settings
      // could have been seen, as clients do.
      for (std::uint32_t i = 0; i < http2MaxConcurrentStreams + 2; ++i, nextStream += 2)
        client.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                          nextStream, getRequestBlock("/large.bin")));
    }

    std::map<std::uint32_t, int> responses;  // stream → status frames seen
    std::map<std::uint32_t, std::string> resets;
    std::size_t descriptorsWhileBusy = 0;
    Clock::time_point lastHead = start;
    for (auto at = start; !client.closed() && at < start + busyFor; at += c.tick) {
      if (c.progress) {
        client.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                          nextStream, getRequestBlock("/hello.txt")));
        nextStream += 2;
      } else {
        client.send(chatter);
      }
      while (auto f = client.next(at + c.tick)) {
        if (f->type == NGHTTP2_HEADERS) {
          ++responses[f->stream];
          lastHead = Clock::now();
        }
        if (f->type == NGHTTP2_RST_STREAM) resets[f->stream] = f->payload;
      }
      descriptorsWhileBusy = std::max(descriptorsWhileBusy, openDescriptors());
    }
    // Then nothing more comes from the client: the limit runs out.
    const auto latest = Clock::now() + testing::latestCut + 2s;
    while (!client.closed() && Clock::now() < latest) client.next(latest);
    const auto closedAt = Clock::now();
    ASSERT_TRUE(client.closed());

    if (c.progress) {
      EXPECT_GE(closedAt - start, busyFor);
      EXPECT_EQ(responses.size(), (nextStream - 1) / 2);
    } else {
      EXPECT_GE(closedAt - start, testing::earliestCut);
      EXPECT_LE(closedAt - lastHead, testing::latestCut)
          << std::chrono::duration<double>(closedAt - lastHead).count() << " s";
      // Every stream the server took got its response head and holds its
      // file; the two over the limit were refused.
      EXPECT_EQ(responses.size(), http2MaxConcurrentStreams);
      const std::string refused{0, 0, 0, NGHTTP2_REFUSED_STREAM};
      EXPECT_EQ(resets, (std::map<std::uint32_t, std::string>{{17, refused}, {19, refused}}));
      // Two ends of the connection and the files.
      EXPECT_EQ(descriptorsWhileBusy, descriptorsBefore + 2 + http2MaxConcurrentStreams);
    }
    // The server's end and the files are gone once the connection is over.
    const auto deadline = Clock::now() + 5s;
    while (openDescriptors() > descriptorsBefore + 1 && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openDescriptors(), descriptorsBefore + 1);
  }
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

using namespace std::chrono_literals;

/// Windows as large as the protocol allows, so that only TCP paces a body:
/// the settings for the streams, and the frame that widens the connection's.
const std::string widestStreamWindows{
    0, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7f, '\xff', '\xff', '\xff'};
std::string widestConnectionWindow() {
  const std::uint32_t more = 0x7fffffff - 65535;
  std::string increment;
  for (int shift : {24, 16, 8, 0}) increment += static_cast<char>(more >> shift);
  return frame(NGHTTP2_WINDOW_UPDATE, 0, 0, increment);
}

/// Waits, for at most `longest`, until `server` has ended `count`
/// connections; when it had, or nothing.
std::optional<RawHttp2Client::Clock::time_point> waitUntilEnded(const Http2Server& server,
                                                                std::size_t count,
                                                                std::chrono::milliseconds longest) {
  using Clock = RawHttp2Client::Clock;
  for (const auto until = Clock::now() + longest; Clock::now() < until;) {
    if (server.connectionsEnded() >= count) return Clock::now();
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// A client that takes a large body slowly, far slower than the kernel's send
// buffer needs to let a write complete within the limit, completes no write
// for several limits; it is still taking bytes, and must get the whole file.
// One that takes nothing, or stops taking, is closed the limit and the slack
// after the last byte it took, not a limit later.
TEST_F(Http2, SlowReaderIsKeptWhileItTakesBytesAndClosedOnceItStops) {
  using Clock = RawHttp2Client::Clock;
  const std::size_t size = testing::slowReaderFileSize;
  std::ofstream(dir / "www" / "big.bin", std::ios::binary) << std::string(size, 'b');

  std::size_t clients = 0;
  for (const testing::SlowReader& c : testing::slowReaders) {
    SCOPED_TRACE(c.name);
    // The connection of the case before has ended: the client closed it.
    ASSERT_TRUE(waitUntilEnded(*server, clients, 5s));
    startServer(testing::slowReaderLimit, c.serverSendBuffer, c.poolBusyFor);
    clients = 1;
    RawHttp2Client client(server->port(), widestStreamWindows, testing::slowReaderReceiveBuffer);
    std::this_thread::sleep_for(c.asksAfter);
    // Each time taken before the step it stands for, so that the server
    // cannot have seen the step earlier.
    auto lastRead = Clock::now();
    client.send(widestConnectionWindow() + frame(NGHTTP2_HEADERS,
                                                 NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                                                 1, getRequestBlock("/big.bin")));
    for (const auto start = Clock::now(); Clock::now() < start + c.takes;) {
      const auto now = Clock::now();
      if (client.takeSome(c.takenPerTick) > 0) lastRead = now;
      std::this_thread::sleep_for(testing::slowReadTick);
    }
    // Nothing more is taken until the server has ended the connection, or
    // until long after it should have.
    std::optional<Clock::time_point> cut;
    if (c.stops) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          lastRead + testing::latestCut + 5s - Clock::now());
      cut = waitUntilEnded(*server, clients, waited);
    }
    // Then as fast as it comes.
    std::size_t body = 0;
    bool ended = false;
    while (!ended) {
      const auto f = client.next(Clock::now() + 10s);
      if (!f) break;
      if (f->type != NGHTTP2_DATA || f->stream != 1) continue;
      body += f->payload.size();
      ended = f->flags & NGHTTP2_FLAG_END_STREAM;
    }
    if (!c.stops) {
      EXPECT_TRUE(ended);
      EXPECT_EQ(body, size);
      EXPECT_FALSE(client.closed());
      EXPECT_LT(server->connectionsEnded(), clients);
      continue;
    }
    EXPECT_FALSE(ended);
    EXPECT_LT(body, size);
    EXPECT_TRUE(client.closed());
    ASSERT_TRUE(cut.has_value());
    lastRead = std::max(lastRead, poolFreeAt->load());
    const auto cutAfter = *cut - lastRead;
    EXPECT_GE(cutAfter, testing::earliestCut);
    EXPECT_LE(cutAfter, testing::latestCut)
        << std::chrono::duration<double>(cutAfter).count() << " s";
  }
}

// A response stalled behind a closed window, resumed once the connection has
// been quiet a while and then taken nothing of, is closed the limit and the
// slack after the bytes the client's system took when it resumed. With a
// send buffer as small as a real network's, the first write of the resumed
// body does not complete: the write's beginning has to count.
TEST_F(Http2, ResumedResponseTakenNothingOfIsClosedOnTime) {
  using Clock = RawHttp2Client::Clock;
  startServer(testing::slowReaderLimit, 16 * 1024);
  std::ofstream(dir / "www" / "big.bin", std::ios::binary)
      << std::string(testing::slowReaderFileSize, 'b');
  const std::string zeroWindow{0, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0, 0, 0, 0};
  RawHttp2Client client(server->port(), zeroWindow, testing::slowReaderReceiveBuffer);
  client.send(widestConnectionWindow() + frame(NGHTTP2_HEADERS,
                                               NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                                               1, getRequestBlock("/big.bin")));
  std::optional<Frame> head;
  while (!head || head->type != NGHTTP2_HEADERS) {
    head = client.next(Clock::now() + 10s);
    ASSERT_TRUE(head.has_value());
  }
  std::this_thread::sleep_for(testing::slowReaderLimit / 2);
  const auto resumed = Clock::now();
  client.send(frame(NGHTTP2_WINDOW_UPDATE, 0, 1, std::string{0x7f, '\xff', '\xff', '\xff'}));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      resumed + testing::latestCut + 5s - Clock::now());
  const auto cut = waitUntilEnded(*server, 1, waited);
  ASSERT_TRUE(cut.has_value());
  EXPECT_GE(*cut - resumed, testing::earliestCut);
  EXPECT_LE(*cut - resumed, testing::latestCut)
      << std::chrono::duration<double>(*cut - resumed).count() << " s";
}

// A client that asks for nothing takes nothing that counts, however it takes
// the answers to its pings: here it reads them in bursts, so that they wait
// in the server's send queue between its reads and it is seen taking them. It
// is closed the limit and the slack after it came.
TEST_F(Http2, ClientThatAsksNothingIsClosedHoweverItTakesPingAnswers) {
  using Clock = RawHttp2Client::Clock;
  constexpr auto tick = 20ms, readEvery = testing::slowReaderLimit / 6;
  constexpr int pingsPerTick = 10;
  startServer(testing::slowReaderLimit);
  std::string pings;
  for (int i = 0; i < pingsPerTick; ++i) pings += frame(NGHTTP2_PING, 0, 0, "pingping");
  // Taken before the client connects, so that the server cannot have seen it
  // earlier.
  const auto start = Clock::now();
  RawHttp2Client client(server->port(), "", 4096);
  std::size_t taken = 0;
  auto nextRead = start + readEvery;
  std::optional<Clock::time_point> cut;
  for (auto at = start; !cut && at < start + testing::latestCut + 5s; at += tick) {
    try {
      client.send(pings);
    } catch (const std::runtime_error&) {
      // The server has closed the connection, and is about to count it.
    }
    if (Clock::now() >= nextRead) {
      while (const std::size_t n = client.takeSome(64 * 1024)) taken += n;
      nextRead += readEvery;
    }
    std::this_thread::sleep_until(at + tick);
    if (server->connectionsEnded() > 0) cut = Clock::now();
  }
  EXPECT_GT(taken, 0u);
  ASSERT_TRUE(cut.has_value()) << "still open after "
                               << std::chrono::duration<double>(Clock::now() - start).count()
                               << " s";
  EXPECT_GE(*cut - start, testing::earliestCut);
  EXPECT_LE(*cut - start, testing::latestCut)
      << std::chrono::duration<double>(*cut - start).count() << " s";
}

// A request must arrive whole within the limit of its first frame, however
// steadily its body trickles in: a late one has its stream reset, and the
// connection goes on serving others. One that arrives in time is answered.
TEST_F(Http2, TrickledRequestIsResetAtItsDeadline) {
  using Clock = RawHttp2Client::Clock;
  constexpr std::chrono::milliseconds limit = 2s, tick = 100ms;
  startServer(limit);
  const struct {
    const char* name;
    int bytesOfBody;  ///< one per tick, the last with the end of the stream
    bool answered;
  } cases[] = {{"body in time", 3, true}, {"body past the deadline", 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp2Client client(server->port(), "");
    const auto start = Clock::now();
    client.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, getRequestBlock("/echo")));
    std::optional<Frame> answer;
    auto at = start;
    for (int i = 0; i < c.bytesOfBody && !answer && !client.closed(); ++i, at += tick) {
      const bool last = i + 1 == c.bytesOfBody;
      client.send(frame(NGHTTP2_DATA, last ? NGHTTP2_FLAG_END_STREAM : 0, 1, "x"));
      // Far beyond any deadline: the case has failed.
      if (at > start + 30 * limit) break;
      while (auto f = client.next(at + tick))
        if (f->stream == 1 && (f->type == NGHTTP2_HEADERS || f->type == NGHTTP2_RST_STREAM)) {
          answer = f;
          break;
        }
    }
    while (!answer && !client.closed())
      if (auto f = client.next(Clock::now() + 10s); !f || f->stream == 1) answer = f;
    ASSERT_TRUE(answer.has_value());
    if (c.answered) {
      EXPECT_EQ(answer->type, NGHTTP2_HEADERS);
      continue;
    }
    EXPECT_EQ(answer->type, NGHTTP2_RST_STREAM);
    EXPECT_EQ(answer->payload, (std::string{0, 0, 0, NGHTTP2_CANCEL}));
    // Its deadline, not the idle check's slack nor a limit later.
    const auto resetAfter = Clock::now() - start;
    EXPECT_GE(resetAfter, limit);
    EXPECT_LE(resetAfter, limit + limit / 2)
        << std::chrono::duration<double>(resetAfter).count() << " s";
    // The connection is still there for the next request.
    client.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 3,
                      getRequestBlock("/hello.txt")));
    std::optional<Frame> next;
    while (!next || next->stream != 3) {
      next = client.next(Clock::now() + 10s);
      if (!next) break;
    }
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->type, NGHTTP2_HEADERS);
  }
}

// The time a handler works (waiting for the file pool, say) is the server's,
// not the client's: the connection stays, and the answer arrives.
TEST_F(Http2, HandlerAtWorkKeepsTheConnection) {
  using Clock = RawHttp2Client::Clock;
  constexpr std::chrono::milliseconds limit = 1s;
  static_assert(limit * 3 < slowHandlerTakes);
  startServer(limit);
  RawHttp2Client client(server->port(), "");
  // The handler cannot have ended sooner than this.
  const auto handlerEnded = Clock::now() + slowHandlerTakes;
  client.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                    getRequestBlock("/slow")));
  std::string body;
  bool ended = false;
  while (!ended) {
    const auto f = client.next(Clock::now() + 10s);
    if (!f) break;
    if (f->type != NGHTTP2_DATA || f->stream != 1) continue;
    body += f->payload;
    ended = f->flags & NGHTTP2_FLAG_END_STREAM;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(body, "GET /slow\n");
  // The idle limit runs again once the answer is out, with the check's slack
  // (which lets a WebSocket's own ping win), not a limit later.
  const auto answered = Clock::now();
  EXPECT_GE(answered, handlerEnded);
  constexpr auto latestClose = limit + idleCheckSlack + idleSamplePeriod(limit) + 750ms;
  static_assert(latestClose < 2 * limit + idleCheckSlack);
  const auto waitUntil = answered + latestClose + 5s;
  while (!client.closed() && Clock::now() < waitUntil) client.next(waitUntil);
  const auto closedAt = Clock::now();
  EXPECT_TRUE(client.closed());
  EXPECT_GE(closedAt - handlerEnded, limit + idleCheckSlack);
  EXPECT_LE(closedAt - answered, latestClose)
      << std::chrono::duration<double>(closedAt - answered).count() << " s";
}

}  // namespace
}  // namespace tarvel
