// The operator's console: lines from standard input (a wait that an error
// raised by the bridge ends at once), and the ways the process ends, each
// restoring standard input's flags first. Standard output: standard_output.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvel {

namespace asio = boost::asio;

/// Exit statuses of the process.
inline constexpr int exitOk = 0;
inline constexpr int exitError = 1;
inline constexpr int exitInterrupted = 252;

/// Remembers the file status flags of standard input. Asio switches the
/// descriptor to non-blocking mode, and a terminal shares that mode with the
/// shell that started us, so it must be put back before the process ends.
void saveConsoleFlags();

/// Puts the flags saved by saveConsoleFlags back (nothing if none were saved).
void restoreConsoleFlags();

/// Restores standard input's flags, flushes standard output (a failure there
/// can no longer change the status) and ends the process with `status` at
/// once, abandoning every activity.
[[noreturn]] void endProcess(int status);

/// As endProcess(exitError), after writing "<program>: <description>" and a
/// bare line feed to standard error.
[[noreturn]] void endWithError(std::string_view description);

/// An error that ends the console's wait for a line; its text is the
/// description for the error line.
struct ConsoleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Where the bridge drops a serial error for the main thread. It holds one
/// error: the first one ends the process, so a later one has nothing to add.
using FatalChannel =
    asio::experimental::channel<void(boost::system::error_code, std::exception_ptr)>;

/// Standard input read a line at a time, asynchronously on the io_context.
class ConsoleInput {
 public:
  explicit ConsoleInput(asio::any_io_executor ex);
  /// Leaves descriptor 0 open.
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  /// The next line, without its line feed and a carriage return before it;
  /// characters after the last line feed count as a last line. Throws
  /// ConsoleError when the input ends with nothing left, when it cannot be
  /// read, or when an error arrives on `fatal` first (the read is then
  /// cancelled, and the text ends with the error's own text).
  asio::awaitable<std::string> readLine(FatalChannel& fatal);

 private:
  asio::posix::stream_descriptor stream_;
  std::string buffer_;  ///< bytes read but not yet handed out as lines
};

}  // namespace tarvel
