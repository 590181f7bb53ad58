#include "serial/transmit_worker.hpp"

namespace tarvel {

ActivityPtr startTransmitWorker(const MainThread& mainThread, Listener, SessionPtr) {
  return startActivity(mainThread.executor, []() -> asio::awaitable<void> { co_return; });
}

}  // namespace tarvel
