// Placeholder entry point: starts the bridge on the given port and stops it on "q".
#include <boost/asio/io_context.hpp>
#include <iostream>
#include <string>

#include "activity.hpp"
#include "bridge.hpp"

int main(int argc, char** argv) {
  tarvel::setProgramName(argc > 0 ? argv[0] : "tarvel");
  if (argc < 2) return 0;
  boost::asio::io_context io;
  try {
    auto session = tarvel::startBridge({io.get_executor(), [](std::exception_ptr) {}}, argv[1],
                                       "127.0.0.1", "30110", "tarvel-www");
    tarvel::stopBridge(*session);
  } catch (const std::exception& e) {
    tarvel::reportError(e.what());
    return 1;
  }
  return 0;
}
