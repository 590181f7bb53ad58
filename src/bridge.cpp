// Start and stop of the bridge.
#include "bridge.hpp"

#include "host_names.hpp"
#include "http/http_server.hpp"
#include "serial/transmit_worker.hpp"
#include "websocket/origin_check.hpp"

namespace tarvel {

SessionPtr startBridge(const MainThread& mainThread, std::string_view serialPortName,
                       std::string_view hostText, std::string_view portText,
                       std::string_view publicDir, std::uint16_t* boundPort) {
  const HostPreference host = hostPreference(hostText);
  // The port is read right after binding, so a port text that reads as 0 yields the port the
  // system chose.
  Listener listener = openListener(mainThread.executor, host, portText);
  if (boundPort) *boundPort = listener->local_endpoint().port();
  SerialPort port;
  try {
    // The listener is already open here, so a failed serial open closes it before rethrowing.
    port = openSerialPort(mainThread.executor, serialPortName);
  } catch (...) {
    closeListener(listener);
    throw;
  }
  auto session = std::make_shared<Session>(mainThread.executor, std::move(port));
  // The serial side closes the listener only through this step.
  startTransmitWorker(
      mainThread, [listener](Session& s) { closeBridge(listener, s); }, session);
  startHttpServer(std::string(publicDir), listener, session,
                  serverNames(listeningName(host), machineName()));
  return session;
}

void stopBridge(Session& session) {
  // append, unlike appendWhenRoom, never waits, even when the queue is past its bound.
  session.sesTxChan.append(TxClose{});
}

void closeBridge(const Listener& listener, Session& session) {
  // RxClose goes out before anything is closed; the channel never cuts off a subscription for it.
  session.sesRxChan.publish(RxClose{});
  closeSerialPort(session.sesPort);
  closeListener(listener);
}

}  // namespace tarvel
