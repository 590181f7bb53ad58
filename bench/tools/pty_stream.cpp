// pty_stream: the device of the benchmarks. Opens a pseudo-terminal pair,
// prints the slave's path, and writes fixed-length lines to the master on
// command, each starting with "@" and the CLOCK_MONOTONIC time in nanoseconds
// at which it was written, so that a client on the same host can measure the
// latency of every line it receives.
//
// Commands on standard input, one per line:
//   flat            write lines as fast as the pty takes them, until "stop"
//   rate N          write N lines per second until "stop" (one write per line up
//                   to 2000 lines/s, one write per millisecond above)
//   stop            stop writing; prints "lines L bytes B seconds S"
//   drain           (only with --self-read) read the slave here: raw pty throughput
//   quit            exit
// Options: --line-bytes N (default 32, including the line feed).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pty_stream: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

struct Stats {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
};

/// Renders line `seq` stamped `ns` into out[0, lineBytes): "@<ns> <seq> xxx...\n".
void renderLine(char* out, std::size_t lineBytes, std::uint64_t ns, std::uint64_t seq) {
  char head[64];
  int n = std::snprintf(head, sizeof head, "@%llu %llu ", static_cast<unsigned long long>(ns),
                        static_cast<unsigned long long>(seq));
  std::size_t body = lineBytes - 1;
  std::size_t take = std::min<std::size_t>(std::size_t(n), body);
  std::memcpy(out, head, take);
  std::memset(out + take, 'x', body - take);
  out[body] = '\n';
}

/// Writes all of buf to the (blocking) master; false once `stop` is set and
/// the pty accepts nothing more.
bool writeAll(int fd, const char* buf, std::size_t n, const std::atomic<bool>& stop) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (stop.load(std::memory_order_relaxed)) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      if (errno == EIO) return false;  // nobody holds the slave open
      die("write");
    }
    buf += w;
    n -= std::size_t(w);
  }
  return true;
}

Stats writeFlat(int master, std::size_t lineBytes, const std::atomic<bool>& stop) {
  // Lines go out in 64 KiB writes; every line of one write carries the time
  // the write was prepared.
  const std::size_t perWrite = std::max<std::size_t>(1, 65536 / lineBytes);
  std::string buf(perWrite * lineBytes, '\0');
  Stats s;
  const std::uint64_t start = nowNs();
  std::uint64_t seq = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const std::uint64_t ns = nowNs();
    for (std::size_t i = 0; i < perWrite; ++i)
      renderLine(&buf[i * lineBytes], lineBytes, ns, seq++);
    if (!writeAll(master, buf.data(), buf.size(), stop)) break;
    s.lines += perWrite;
    s.bytes += buf.size();
  }
  s.seconds = double(nowNs() - start) / 1e9;
  return s;
}

Stats writeRate(int master, std::size_t lineBytes, double linesPerSecond,
                const std::atomic<bool>& stop) {
  // Up to 2000 lines/s every line is its own write at its own time, as a
  // device at serial speed sends them; above, the lines due in each
  // millisecond go out in one write.
  const std::uint64_t tickNs = linesPerSecond > 2000 ? 1000000 : 0;
  std::string buf;
  Stats s;
  const std::uint64_t start = nowNs();
  const double intervalNs = 1e9 / linesPerSecond;
  std::uint64_t seq = 0;
  std::uint64_t tick = start;
  while (!stop.load(std::memory_order_relaxed)) {
    std::uint64_t due = tickNs ? tick : start + std::uint64_t(double(seq) * intervalNs);
    timespec ts{time_t(due / 1000000000u), long(due % 1000000000u)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    const std::uint64_t now = nowNs();
    std::uint64_t upTo = seq + 1;
    if (tickNs) {
      upTo = std::uint64_t(double(now - start) / intervalNs) + 1;
      tick += tickNs;
    }
    if (upTo <= seq) continue;
    buf.resize((upTo - seq) * lineBytes);
    for (std::size_t i = 0; seq < upTo; ++i) renderLine(&buf[i * lineBytes], lineBytes, now, seq++);
    if (!writeAll(master, buf.data(), buf.size(), stop)) break;
    s.lines += buf.size() / lineBytes;
    s.bytes += buf.size();
  }
  s.seconds = double(nowNs() - start) / 1e9;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lineBytes = 32;
  bool selfRead = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--line-bytes" && i + 1 < argc) {
      lineBytes = std::size_t(std::atoi(argv[++i]));
    } else if (a == "--self-read") {
      selfRead = true;
    } else {
      std::fprintf(stderr, "usage: pty_stream [--line-bytes N] [--self-read]\n");
      return 2;
    }
  }
  if (lineBytes < 24) lineBytes = 24;

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) die("posix_openpt");
  const char* name = ::ptsname(master);
  if (!name) die("ptsname");
  const std::string slavePath = name;
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // The slave is held open here as well, in raw mode, so that the pty keeps
  // its settings and the master stays writable between two servers.
  int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) die("open slave");
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  std::printf("%s\n", slavePath.c_str());
  std::fflush(stdout);

  // Whatever a server writes to the device is read and dropped, so that it
  // can never fill the pty and block anybody.
  std::atomic<bool> quit{false};
  std::thread sink([&] {
    char buf[4096];
    while (!quit.load()) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) (void)!::read(master, buf, sizeof buf);
    }
  });

  std::atomic<bool> stop{false};
  std::thread writer;
  std::thread reader;
  std::atomic<std::uint64_t> drained{0};
  Stats last;
  auto stopWriter = [&] {
    if (!writer.joinable()) return;
    stop = true;
    writer.join();
    std::printf("lines %llu bytes %llu seconds %.3f\n", (unsigned long long)last.lines,
                (unsigned long long)last.bytes, last.seconds);
    std::fflush(stdout);
  };

  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "flat") {
      stopWriter();
      stop = false;
      writer = std::thread([&] { last = writeFlat(master, lineBytes, stop); });
    } else if (cmd.rfind("rate ", 0) == 0) {
      stopWriter();
      stop = false;
      double rate = std::atof(cmd.c_str() + 5);
      writer = std::thread([&, rate] { last = writeRate(master, lineBytes, rate, stop); });
    } else if (cmd == "stop") {
      stopWriter();
    } else if (cmd == "drain" && selfRead) {
      // Baseline: read the slave in this process, 64 KiB per call, counting
      // line feeds; what the pty alone can carry.
      if (!reader.joinable()) {
        reader = std::thread([&] {
          std::string buf(65536, '\0');
          while (!quit.load()) {
            pollfd p{slave, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            ssize_t n = ::read(slave, buf.data(), buf.size());
            if (n > 0) drained.fetch_add(std::uint64_t(n), std::memory_order_relaxed);
          }
        });
      }
      std::printf("draining\n");
      std::fflush(stdout);
    } else if (cmd == "drained") {
      std::printf("drained %llu\n", (unsigned long long)drained.load());
      std::fflush(stdout);
    } else if (cmd == "quit") {
      break;
    }
  }
  stopWriter();
  quit = true;
  sink.join();
  if (reader.joinable()) reader.join();
  return 0;
}
