// The bridge's meeting points with the front end: startBridge, stopBridge
// (and serverName, serverVersion in messages.hpp), plus the shutdown step.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/listener.hpp"
#include "main_thread.hpp"
#include "session.hpp"

namespace tarvel {

/// Listens on host/port, opens the serial port, creates the Session, starts
/// the transmit worker and the HTTP server, and returns the Session. Throws
/// StartError (port text, address, socket) or SerialIoError (the device); a
/// failed serial open closes the listening socket first. When `boundPort` is
/// given it receives the port the socket is bound to: the system's choice
/// when the port text reads as 0.
SessionPtr startBridge(const MainThread& mainThread, std::string_view serialPortName,
                       std::string_view hostText, std::string_view portText,
                       std::string_view publicDir, std::uint16_t* boundPort = nullptr);

/// Queues the stop request behind every queued command; never waits or fails.
void stopBridge(Session& session);

/// The shutdown step: publish RxClose, close the serial port (a failure is a
/// SerialIoError and leaves the listening socket open), close the listener.
void closeBridge(const Listener& listener, Session& session);

}  // namespace tarvel
