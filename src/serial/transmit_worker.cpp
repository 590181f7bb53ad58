// See transmit_worker.hpp.
#include "serial/transmit_worker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exceptions.hpp"
#include "serial/receive_worker.hpp"

namespace tarvel {

namespace {

struct TxWorkerState {
  RxWorkerContext rxContext;  ///< how to start a receive worker
  ActivityPtr receiveWorker;  ///< the one started last
  SerialPort port;            ///< the current port
};

asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, txPause);
  co_await timer.async_wait(asio::use_awaitable);
}

// Stops the current receive worker and waits until it has ended, so that two
// workers never read the port at once.
asio::awaitable<void> stopReceiveWorker(TxWorkerState& st) {
  st.receiveWorker->stop();
  co_await st.receiveWorker->join();
}

asio::awaitable<void> restartReceiveWorker(TxWorkerState& st) {
  co_await stopReceiveWorker(st);
  st.receiveWorker = forkRxWorker(st.rxContext);
}

// Carries out commands until TxClose.
asio::awaitable<void> txLoop(TxWorkerState& st) {
  Session& s = *st.rxContext.session;
  for (;;) {
    Tx tx = co_await s.sesTxChan.take();
    if (auto* t = std::get_if<TxText>(&tx)) {
      co_await writeSerial(st.port, asio::buffer(t->text));
      static const char lineFeed = '\n';
      co_await writeSerial(st.port, asio::buffer(&lineFeed, 1));
      co_await pause();
    } else if (auto* b = std::get_if<TxBinary>(&tx)) {
      co_await writeSerial(st.port, asio::buffer(b->bytes));
      co_await pause();
    } else if (std::holds_alternative<TxEsc>(tx)) {
      static const char escape = 0x1B;
      co_await writeSerial(st.port, asio::buffer(&escape, 1));
      co_await pause();
    } else if (auto* m = std::get_if<TxRxMode>(&tx)) {
      s.sesRxMode = m->mode;
      co_await restartReceiveWorker(st);
    } else if (auto* sp = std::get_if<TxSpeed>(&tx)) {
      SerialSettings settings = s.sesPort.settings;
      settings.speed = sp->rate;
      s.sesPort = applySettings(s.sesPort, settings);
      st.port = s.sesPort;
      co_await restartReceiveWorker(st);
    } else {  // TxClose
      co_await stopReceiveWorker(st);
      st.rxContext.shutdown(s);
      co_return;
    }
  }
}

asio::awaitable<void> txWorker(std::shared_ptr<ActivityPtr> self, MainThread mainThread,
                               ShutdownStep shutdown, SessionPtr session) {
  TxWorkerState st{RxWorkerContext{mainThread, std::move(shutdown), session, *self}, nullptr, {}};
  st.receiveWorker = forkRxWorker(st.rxContext);
  st.port = session->sesPort;
  std::exception_ptr failure;
  try {
    co_await txLoop(st);
  } catch (const SerialIoError&) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Stopped by the receive worker's failure path: it runs the shutdown.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return;
  // The failure path of a write or a speed change.
  co_await stopReceiveWorker(st);
  st.rxContext.shutdown(*session);
  mainThread.raise(failure);
}

}  // namespace

ActivityPtr startTransmitWorker(const MainThread& mainThread, ShutdownStep shutdown,
                                SessionPtr session) {
  // The body runs only when this thread gives way, by which time `self` holds
  // the handle that receive workers need to stop this worker.
  auto self = std::make_shared<ActivityPtr>();
  *self = startActivity(mainThread.executor, [self, mainThread, shutdown, session] {
    return txWorker(self, mainThread, shutdown, session);
  });
  return *self;
}

}  // namespace tarvel
