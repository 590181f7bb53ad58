// The main thread as the bridge's activities see it: where they run, and how
// a serial input/output error is handed to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <functional>

namespace tarvel {

namespace asio = boost::asio;

/// The main thread as the bridge sees it: where its activities run, and how a
/// serial input/output error is handed to it (it ends the process).
struct MainThread {
  asio::any_io_executor executor;
  std::function<void(std::exception_ptr)> raise;
};

}  // namespace tarvel
