// The program: banner, command line, start of the bridge, start-up lines, and
// the console loop that waits for "q". Everything runs on one io_context on
// the main thread; the bridge's activities are coroutines on it too.
//
// The process never returns from main: every end goes through endProcess or
// endWithError, which restore standard input's flags, flush standard output
// and _exit at once. The bridge is never waited for: after "q" it has only
// been told to stop, and on an error or an interrupt not even that.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "activity.hpp"
#include "bridge.hpp"
#include "command_line.hpp"
#include "console.hpp"
#include "http/host_preference.hpp"
#include "messages.hpp"
#include "standard_output.hpp"

namespace tarvel {

namespace {

/// The port the start-up lines show: the port text as typed, except a text
/// that reads as 0, for which the system chose the port that `boundPort` holds.
std::string shownPort(std::string_view portText, std::uint16_t boundPort) {
  return readPort(portText) == 0 ? std::to_string(boundPort) : std::string(portText);
}

/// The address to open in a browser: the loopback and wildcard IPv4 texts
/// become "localhost"; an IPv6 literal (the only host text with a ":") goes in
/// brackets, as a URL needs; any other host text is shown as given.
std::string visitUrl(const std::string& host, const std::string& port) {
  std::string urlHost = host;
  if (host == "127.0.0.1" || host == "0.0.0.0")
    urlHost = "localhost";
  else if (host.find(':') != std::string::npos)
    urlHost = "[" + host + "]";
  return "http://" + urlHost + ":" + port;
}

/// Throws StandardOutputError. "opend." is spelled so on purpose: these lines
/// are the program's own text, kept byte for byte because clients and scripts
/// match them to know the bridge is up. Do not correct it.
void writeStartupLines(std::string_view serialPortName, const std::string& host,
                       const std::string& port) {
  writeLine("* Serial port " + std::string(serialPortName) + " opend.");
  writeLine("* HTTP server listening on " + host + ":" + port + " started.");
  writeLine("");
  writeLine("For details, visit URL below.");
  writeLine(visitUrl(host, port));
  writeLine("");
  flushOutput();
}

/// Parses the arguments, starts the bridge, announces it and waits for "q",
/// then tells the bridge to stop. Shows the usage text instead when there is
/// no serial port name or an option lacks its argument. Every error passes
/// through to the caller.
asio::awaitable<void> runWithArgs(std::vector<std::string> args) {
  const ParseResult parsed = parseCommandLine(args, cmdOptions);
  if (parsed.operands.empty() || !parsed.errors.empty()) {
    printUsage();
    co_return;
  }
  const std::string& serialPortName = parsed.operands.front();
  const auto executor = co_await asio::this_coro::executor;
  auto fatal = std::make_shared<FatalChannel>(executor, 1);
  const MainThread mainThread{executor, [fatal](std::exception_ptr error) {
                                // A second error finds the channel full: the
                                // first one already ends the process.
                                fatal->try_send(boost::system::error_code{}, error);
                              }};
  const Options options = foldSetters(parsed.setters, defaultOptions);
  std::uint16_t boundPort = 0;
  SessionPtr session = startBridge(mainThread, serialPortName, options.optWsHost, options.optWsPort,
                                   options.optRoot, &boundPort);
  writeStartupLines(serialPortName, options.optWsHost, shownPort(options.optWsPort, boundPort));

  ConsoleInput console(executor);
  while (co_await console.readLine(*fatal) != "q") {
  }
  stopBridge(*session);
}

}  // namespace

}  // namespace tarvel

int main(int argc, char** argv) {
  using namespace tarvel;
  saveConsoleFlags();
  setProgramName(argc > 0 ? argv[0] : "tarvel");

  // A write to a pipe or socket whose reader has gone fails with EPIPE and is
  // reported where it happens, instead of killing the process silently.
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  // Caught through asio rather than left to their default action so that
  // standard output is flushed and standard input's flags restored first.
  asio::signal_set interrupts(io, SIGINT, SIGQUIT, SIGHUP);
  interrupts.async_wait([](const boost::system::error_code& error, int) {
    if (!error) endProcess(exitInterrupted);
  });

  try {
    writeRaw(std::string(serverName) + " " + std::string(serverVersion) + "\n");
    writeLine("");
    flushOutput();
  } catch (const StandardOutputError& error) {
    endWithError(error.what());
  }

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  asio::co_spawn(io, runWithArgs(std::move(args)), [](std::exception_ptr error) {
    if (error) endWithError(describeError(error));
    endProcess(exitOk);
  });
  io.run();
  endProcess(exitOk);
}
