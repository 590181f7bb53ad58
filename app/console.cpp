// The operator's console; see console.hpp. Console text is taken and written
// as bytes, without any decoding: the only line compared is "q", and port
// names and host texts reach the bridge exactly as typed.
#include "console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <utility>

#include "activity.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tarvel {

namespace {

constexpr std::string_view readContext = "reading a line of standard input: ";

int savedFlags = -1;

/// _exit skips the leak check that a sanitizer build runs at a normal exit;
/// run it here, so that every way out is checked. Whatever the abandoned
/// activities still hold is reachable from the io_context and is no leak.
[[noreturn]] void exitNow(int status) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace

void saveConsoleFlags() {
  savedFlags = ::fcntl(STDIN_FILENO, F_GETFL);
}

void restoreConsoleFlags() {
  if (savedFlags != -1) ::fcntl(STDIN_FILENO, F_SETFL, savedFlags);
}

void endProcess(int status) {
  // Flags first: with a terminal, standard output may share standard input's
  // non-blocking mode, and a flush in that mode could lose output.
  restoreConsoleFlags();
  std::fflush(stdout);
  exitNow(status);
}

void endWithError(std::string_view description) {
  restoreConsoleFlags();
  reportError(description);
  exitNow(exitError);
}

ConsoleInput::ConsoleInput(asio::any_io_executor ex) : stream_(ex) {
  boost::system::error_code ec;
  stream_.assign(STDIN_FILENO, ec);
  if (ec) throw ConsoleError(std::string(readContext) + ec.message());
}

ConsoleInput::~ConsoleInput() {
  if (stream_.is_open()) stream_.release();
}

asio::awaitable<std::string> ConsoleInput::readLine(FatalChannel& fatal) {
  namespace ex = asio::experimental;
  auto [order, readError, length, receiveError, raised] =
      co_await ex::make_parallel_group(
          asio::async_read_until(stream_, asio::dynamic_buffer(buffer_), '\n', asio::deferred),
          fatal.async_receive(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::deferred);
  if (order[0] == 1) {
    if (receiveError) throw ConsoleError(std::string(readContext) + receiveError.message());
    throw ConsoleError(std::string(readContext) + describeError(raised));
  }
  std::string line;
  if (!readError) {
    line = buffer_.substr(0, length - 1);
    buffer_.erase(0, length);
    if (line.ends_with('\r')) line.pop_back();
  } else if (readError == asio::error::eof && !buffer_.empty()) {
    line = std::exchange(buffer_, {});
  } else if (readError == asio::error::eof) {
    throw ConsoleError(std::string(readContext) + "end of file");
  } else {
    throw ConsoleError(std::string(readContext) + readError.message());
  }
  co_return line;
}

}  // namespace tarvel
