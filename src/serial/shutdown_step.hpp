// The bridge's shutdown step as the serial workers receive it: a callable, so
// that the serial side runs it without knowing the listening socket it closes.
#pragma once

#include <functional>

#include "session.hpp"

namespace tarvel {

/// Publishes RxClose on the session, closes its serial port, then closes the
/// listening socket the step was bound to. Throws SerialIoError when the port
/// cannot be closed; the listening socket then stays open.
using ShutdownStep = std::function<void(Session&)>;

}  // namespace tarvel
