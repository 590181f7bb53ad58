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
  RxWorkerContext rxContext;  ///< how to start a receive worker; holds the session
  ActivityPtr receiveWorker;  ///< the one started last
};

// The port as the session holds it: the worker writes through the value that a
// speed change stored last.
const SerialPort& currentPort(const TxWorkerState& st) {
  return st.rxContext.session->sesPort;
}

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

/// What the loop does once a command has been carried out.
enum class AfterCommand { TakeNext, End };

// One coroutine per alternative of Tx; std::visit in txLoop picks it, so a new
// alternative without one here does not compile.

asio::awaitable<AfterCommand> carryOut(TxWorkerState& st, const TxText& t) {
  co_await writeSerial(currentPort(st), asio::buffer(t.text));
  static const char lineFeed = '\n';
  co_await writeSerial(currentPort(st), asio::buffer(&lineFeed, 1));
  co_await pause();
  co_return AfterCommand::TakeNext;
}

asio::awaitable<AfterCommand> carryOut(TxWorkerState& st, const TxBinary& b) {
  co_await writeSerial(currentPort(st), asio::buffer(b.bytes));
  co_await pause();
  co_return AfterCommand::TakeNext;
}

asio::awaitable<AfterCommand> carryOut(TxWorkerState& st, const TxEsc&) {
  static const char escape = 0x1B;
  co_await writeSerial(currentPort(st), asio::buffer(&escape, 1));
  co_await pause();
  co_return AfterCommand::TakeNext;
}

asio::awaitable<AfterCommand> carryOut(TxWorkerState& st, const TxRxMode& m) {
  st.rxContext.session->sesRxMode = m.mode;
  co_await restartReceiveWorker(st);
  co_return AfterCommand::TakeNext;
}

asio::awaitable<AfterCommand> carryOut(TxWorkerState& st, const TxSpeed& sp) {
  Session& s = *st.rxContext.session;
  SerialSettings settings = s.sesPort.settings;
  settings.speed = sp.rate;
  s.sesPort = applySettings(s.sesPort, settings);
  co_await restartReceiveWorker(st);
  co_return AfterCommand::TakeNext;
}

asio::awaitable<AfterCommand> carryOut(TxWorkerState& st, const TxClose&) {
  co_await stopReceiveWorker(st);
  st.rxContext.shutdown(*st.rxContext.session);
  co_return AfterCommand::End;
}

// Carries out commands until TxClose.
asio::awaitable<void> txLoop(TxWorkerState& st) {
  for (;;) {
    const Tx tx = co_await st.rxContext.session->sesTxChan.take();
    const AfterCommand after =
        co_await std::visit([&](const auto& command) { return carryOut(st, command); }, tx);
    if (after == AfterCommand::End) co_return;
  }
}

asio::awaitable<void> txWorker(std::shared_ptr<ActivityPtr> self, MainThread mainThread,
                               ShutdownStep shutdown, SessionPtr session) {
  TxWorkerState st{RxWorkerContext{mainThread, std::move(shutdown), session, *self}, nullptr};
  st.receiveWorker = forkRxWorker(st.rxContext);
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
