// The bridge's exceptions. Four signal the bridge's own events: each is a
// type of its own whose text is its name, and none is an input/output error,
// so a handler catches exactly one. The other two are errors with context in
// their text: the serial port's input/output error and a failed start.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tarvel {

/// Stops the transmit worker.
struct TxTerminateException : std::exception {
  const char* what() const noexcept override { return "TxTerminateException"; }
};
/// Stops the receive worker.
struct RxTerminateException : std::exception {
  const char* what() const noexcept override { return "RxTerminateException"; }
};
/// A client's message did not decode into a command.
struct BadRequestException : std::exception {
  const char* what() const noexcept override { return "BadRequestException"; }
};
/// The bridge has shut down.
struct ShutdownException : std::exception {
  const char* what() const noexcept override { return "ShutdownException"; }
};

/// An input/output error of the serial port: its text names the failed call
/// and carries the system's message, e.g. "write: Input/output error".
struct SerialIoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A failure of startBridge's own steps (port text, address, socket).
struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tarvel
