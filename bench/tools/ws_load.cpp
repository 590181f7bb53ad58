// ws_load: the load client of the benchmarks. Opens N WebSocket connections
// from T threads (each with its own epoll), then reads every frame that
// arrives and counts it: a text frame is one message (one line of the
// device), a binary frame carries raw device bytes and counts one message per
// line feed. With --latency, every "@<nanoseconds>" found in the payload is a
// CLOCK_MONOTONIC time stamp written by the device (pty_stream on the same
// host) and gives one latency sample.
//
// Usage: ws_load --port P [--host 127.0.0.1] [--path /serial] [-c N] [-t T]
//                [--slow K] [--latency]
// --slow K: the first K connections never read after the handshake, until
// the "wake" command. Prints "ready OPEN FAILED MS" once the handshakes are
// done, then takes commands on standard input, one per line:
//   snap   print the counts since the previous snap (see printSnap)
//   wake   let the slow connections read again
//   quit   exit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/serial";
  int connections = 1;
  int threads = 1;
  int slow = 0;
  bool latency = false;
  bool busy = false;
};

/// Latency histogram in microseconds; samples of 100 ms and more land in the last bucket.
constexpr std::size_t histBuckets = 100001;

/// One counter with a single writer (its connection's thread) and a reader
/// (the snap): plain relaxed stores, no locked instruction on the hot path.
struct Counter {
  std::atomic<std::uint64_t> v{0};
  void add(std::uint64_t n) {
    v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t get() const { return v.load(std::memory_order_relaxed); }
};

struct Conn {
  int fd = -1;
  bool slow = false;
  bool open = false;
  Counter msgs;
  Counter bytes;
  std::atomic<int> closeCode{0};  // close code received, -1 for a drop without close frame
  // Frame parser state.
  std::uint8_t hdr[14];
  int hlen = 0;
  int need = 2;
  bool inPayload = false;
  std::uint64_t remain = 0;
  std::uint8_t op = 0;
  bool fin = false;
  std::uint8_t dataOp = 0;
  std::string control;
  // Time stamp scanner state.
  bool inStamp = false;
  std::uint64_t stamp = 0;
  int stampDigits = 0;
};

struct Worker {
  std::vector<std::unique_ptr<Conn>> conns;
  std::unique_ptr<std::atomic<std::uint32_t>[]> hist {
    new std::atomic<std::uint32_t>[ histBuckets ]
  };
  std::atomic<std::uint64_t> latMax{0};
  Counter closed;
  int epfd = -1;
};

std::atomic<bool> gQuit{false};
std::atomic<bool> gWake{false};

bool sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= std::size_t(w);
  }
  return true;
}

/// A masked client frame (the mask is zero: the bytes are sent as they are).
std::string clientFrame(std::uint8_t opcode, const std::string& payload) {
  std::string f;
  f += char(0x80 | opcode);
  f += char(0x80 | payload.size());  // control payloads stay under 126 bytes
  f.append(4, '\0');
  f += payload;
  return f;
}

/// Blocking connect and handshake; the leftover bytes after the response go
/// to the frame parser. Returns the descriptor or -1.
int connectAndHandshake(const Options& o, std::string& leftover) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(o.port));
  ::inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" +
                    std::to_string(o.port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!sendAll(fd, req.data(), req.size())) {
    ::close(fd);
    return -1;
  }
  std::string resp;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    resp.append(buf, std::size_t(n));
    auto end = resp.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (resp.compare(0, 12, "HTTP/1.1 101") != 0) {
      ::close(fd);
      return -1;
    }
    leftover = resp.substr(end + 4);
    return fd;
  }
}

class Reader {
 public:
  Reader(Worker& w, const Options& o) : w_(w), o_(o) {}

  void feed(Conn& c, const char* p, std::size_t n, std::uint64_t now) {
    const char* end = p + n;
    std::uint64_t msgs = 0;
    while (p < end) {
      if (!c.inPayload) {
        c.hdr[c.hlen++] = std::uint8_t(*p++);
        if (c.hlen == 2) {
          const int len7 = c.hdr[1] & 0x7f;
          c.need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((c.hdr[1] & 0x80) ? 4 : 0);
        }
        if (c.hlen < 2 || c.hlen < c.need) continue;
        const int len7 = c.hdr[1] & 0x7f;
        std::uint64_t len = std::uint64_t(len7);
        if (len7 == 126) len = (std::uint64_t(c.hdr[2]) << 8) | c.hdr[3];
        if (len7 == 127) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | c.hdr[i];
        }
        c.op = c.hdr[0] & 0x0f;
        c.fin = (c.hdr[0] & 0x80) != 0;
        if (c.op != 0 && c.op < 8) c.dataOp = c.op;
        c.remain = len;
        c.inPayload = true;
        c.hlen = 0;
        c.need = 2;
        c.control.clear();
      } else {
        const std::size_t take =
            std::size_t(std::min<std::uint64_t>(c.remain, std::uint64_t(end - p)));
        payload(c, p, take, now, msgs);
        p += take;
        c.remain -= take;
      }
      if (c.inPayload && c.remain == 0) {
        c.inPayload = false;
        if (c.op >= 8) {
          control(c);
        } else if (c.fin && c.dataOp == 1) {
          ++msgs;
        }
      }
    }
    c.msgs.add(msgs);
    c.bytes.add(n);
  }

 private:
  void payload(Conn& c, const char* p, std::size_t n, std::uint64_t now, std::uint64_t& msgs) {
    if (c.op >= 8) {
      c.control.append(p, n);
      return;
    }
    if (c.dataOp == 2) {
      for (const char* q = p;
           (q = static_cast<const char*>(std::memchr(q, '\n', std::size_t(p + n - q)))); ++q)
        ++msgs;
    }
    if (o_.latency) scanStamps(c, p, n, now);
  }

  void scanStamps(Conn& c, const char* p, std::size_t n, std::uint64_t now) {
    const char* end = p + n;
    while (p < end) {
      if (!c.inStamp) {
        p = static_cast<const char*>(std::memchr(p, '@', std::size_t(end - p)));
        if (!p) return;
        ++p;
        c.inStamp = true;
        c.stamp = 0;
        c.stampDigits = 0;
        continue;
      }
      if (*p >= '0' && *p <= '9') {
        c.stamp = c.stamp * 10 + std::uint64_t(*p - '0');
        ++c.stampDigits;
        ++p;
        continue;
      }
      c.inStamp = false;
      if (c.stampDigits > 0 && now >= c.stamp) record(now - c.stamp);
    }
  }

  void record(std::uint64_t ns) {
    std::uint64_t us = ns / 1000;
    w_.hist[std::min<std::uint64_t>(us, histBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
    if (ns > w_.latMax.load(std::memory_order_relaxed))
      w_.latMax.store(ns, std::memory_order_relaxed);
  }

  void control(Conn& c) {
    if (c.op == 9) {
      std::string pong = clientFrame(10, c.control);
      (void)::send(c.fd, pong.data(), pong.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else if (c.op == 8) {
      int code = c.control.size() >= 2
                     ? (std::uint8_t(c.control[0]) << 8) | std::uint8_t(c.control[1])
                     : 1005;
      c.closeCode = code;
      std::string answer = clientFrame(8, c.control.substr(0, 2));
      (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  Worker& w_;
  const Options& o_;
};

void closeConn(Worker& w, Conn& c) {
  if (!c.open) return;
  ::epoll_ctl(w.epfd, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  c.open = false;
  if (c.closeCode == 0) c.closeCode = -1;
  w.closed.add(1);
}

void runWorker(Worker& w, const Options& o) {
  Reader reader(w, o);
  std::vector<char> buf(256 * 1024);
  epoll_event events[256];
  bool woken = false;
  while (!gQuit.load(std::memory_order_relaxed)) {
    if (!woken && gWake.load()) {
      woken = true;
      for (auto& c : w.conns) {
        if (!c->open || !c->slow) continue;
        epoll_event ev{EPOLLIN, {.ptr = c.get()}};
        ::epoll_ctl(w.epfd, EPOLL_CTL_ADD, c->fd, &ev);
      }
    }
    int n = ::epoll_wait(w.epfd, events, 256, o.busy ? 0 : 100);
    if (n <= 0) continue;
    const std::uint64_t now = o.latency ? nowNs() : 0;
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      if (!c.open) continue;
      ssize_t r = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (r > 0) {
        reader.feed(c, buf.data(), std::size_t(r), now);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        closeConn(w, c);
      }
    }
  }
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/// One line: msgs, bytes, connections closed, min and max per-connection
/// messages (over connections that read), latency count, p50, p99 and max in
/// microseconds, close codes seen on slow connections, and this process's CPU
/// seconds so far.
void printSnap(std::vector<Worker>& workers, std::vector<std::uint64_t>& lastMsgs,
               std::uint64_t& lastBytes, std::uint64_t& lastClosed) {
  std::uint64_t msgs = 0, bytes = 0, closed = 0, minMsgs = UINT64_MAX, maxMsgs = 0;
  std::vector<std::uint64_t> hist(histBuckets, 0);
  std::uint64_t latMax = 0;
  std::string slowCodes;
  std::size_t k = 0;
  for (auto& w : workers) {
    for (auto& c : w.conns) {
      const std::uint64_t m = c->msgs.get();
      const std::uint64_t d = m - lastMsgs[k];
      lastMsgs[k++] = m;
      msgs += d;
      bytes += c->bytes.get();
      if (!c->slow) {
        minMsgs = std::min(minMsgs, d);
        maxMsgs = std::max(maxMsgs, d);
      } else {
        if (!slowCodes.empty()) slowCodes += ',';
        slowCodes += std::to_string(c->closeCode.load());
      }
    }
    closed += w.closed.get();
    for (std::size_t i = 0; i < histBuckets; ++i)
      hist[i] += w.hist[i].exchange(0, std::memory_order_relaxed);
    latMax = std::max(latMax, w.latMax.exchange(0));
  }
  std::uint64_t count = 0;
  for (auto h : hist) count += h;
  auto pct = [&](double q) -> std::uint64_t {
    if (count == 0) return 0;
    const std::uint64_t rank = std::uint64_t(q * double(count - 1));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < histBuckets; ++i) {
      seen += hist[i];
      if (seen > rank) return i;
    }
    return histBuckets - 1;
  };
  if (minMsgs == UINT64_MAX) minMsgs = 0;
  std::printf(
      "msgs %llu bytes %llu closed %llu min_conn %llu max_conn %llu lat_n %llu p50_us %llu "
      "p99_us %llu max_us %.1f slow_close %s cpu_s %.3f\n",
      (unsigned long long)msgs, (unsigned long long)(bytes - lastBytes),
      (unsigned long long)(closed - lastClosed), (unsigned long long)minMsgs,
      (unsigned long long)maxMsgs, (unsigned long long)count, (unsigned long long)pct(0.50),
      (unsigned long long)pct(0.99), double(latMax) / 1000.0,
      slowCodes.empty() ? "-" : slowCodes.c_str(), cpuSeconds());
  std::fflush(stdout);
  lastBytes = bytes;
  lastClosed = closed;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--host")
      o.host = next();
    else if (a == "--port")
      o.port = std::atoi(next().c_str());
    else if (a == "--path")
      o.path = next();
    else if (a == "-c")
      o.connections = std::atoi(next().c_str());
    else if (a == "-t")
      o.threads = std::atoi(next().c_str());
    else if (a == "--slow")
      o.slow = std::atoi(next().c_str());
    else if (a == "--latency")
      o.latency = true;
    else if (a == "--busy")
      o.busy = true;
    else {
      std::fprintf(stderr,
                   "usage: ws_load --port P [--host H] [--path /serial] [-c N] [-t T] [--slow K] "
                   "[--latency] [--busy]\n");
      return 2;
    }
  }
  if (o.port == 0 || o.connections < 1) return 2;
  o.threads = std::max(1, std::min(o.threads, o.connections));
  struct rlimit nofile {};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  std::vector<Worker> workers(std::size_t(o.threads));
  for (int i = 0; i < o.connections; ++i) {
    auto c = std::make_unique<Conn>();
    c->slow = i < o.slow;
    workers[std::size_t(i % o.threads)].conns.push_back(std::move(c));
  }

  // Handshakes: each thread opens its own connections one after the other,
  // retrying a refused or reset attempt (a full accept queue) a few times.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> failed{0};
  {
    std::vector<std::thread> openers;
    for (auto& w : workers) {
      openers.emplace_back([&w, &o, &failed] {
        w.epfd = ::epoll_create1(0);
        Reader reader(w, o);
        for (auto& c : w.conns) {
          std::string leftover;
          int fd = -1;
          for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
            fd = connectAndHandshake(o, leftover);
          }
          if (fd < 0) {
            failed++;
            continue;
          }
          c->fd = fd;
          c->open = true;
          timeval none{0, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
          if (!leftover.empty()) reader.feed(*c, leftover.data(), leftover.size(), nowNs());
          if (!c->slow) {
            epoll_event ev{EPOLLIN, {.ptr = c.get()}};
            ::epoll_ctl(w.epfd, EPOLL_CTL_ADD, fd, &ev);
          }
        }
      });
    }
    for (auto& t : openers) t.join();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("ready %d %d %.0f\n", o.connections - failed.load(), failed.load(), ms);
  std::fflush(stdout);

  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w, &o] { runWorker(w, o); });

  std::vector<std::uint64_t> lastMsgs(std::size_t(o.connections), 0);
  std::uint64_t lastBytes = 0, lastClosed = 0;
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "snap")
      printSnap(workers, lastMsgs, lastBytes, lastClosed);
    else if (cmd == "wake")
      gWake = true;
    else if (cmd == "quit")
      break;
  }
  gQuit = true;
  for (auto& t : threads) t.join();
  for (auto& w : workers)
    for (auto& c : w.conns)
      if (c->open) ::close(c->fd);
  return 0;
}
