// See endpoint.hpp.
#include "websocket/endpoint.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <ctime>
#include <optional>
#include <string>

#include "activity.hpp"
#include "exceptions.hpp"
#include "http/http1_response.hpp"
#include "http/lingering_close.hpp"
#include "http/response_finish.hpp"
#include "websocket/forwarder.hpp"
#include "websocket/handshake.hpp"
#include "websocket/origin_check.hpp"
#include "websocket/pinger.hpp"
#include "websocket/receiver.hpp"

namespace tarvel {

namespace {

/// How a session's end is answered.
enum class Ending { Quiet, Shutdown, BadRequest, TooSlow, Unhandled };

Ending endingFor(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const WsConnectionError&) {
    return Ending::Quiet;
  } catch (const ShutdownException&) {
    return Ending::Shutdown;
  } catch (const BadRequestException&) {
    return Ending::BadRequest;
  } catch (const BacklogExceeded&) {
    return Ending::TooSlow;
  } catch (...) {
    return Ending::Unhandled;
  }
}

/// Writes the answer to the upgrade request; only an accepted connection
/// stays open after it.
asio::awaitable<void> writeResponse(asio::ip::tcp::socket& socket, IdleTimeout& idle,
                                    const HttpResponse& response) {
  const bool keepOpen = response.status == 101;
  const HttpResponse finished = finishResponse("GET", response, std::time(nullptr));
  const std::string head = responseHead(finished, keepOpen, 1);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(finished.body)};
  idle.beginWrite();
  co_await asio::async_write(socket, buffers, asio::use_awaitable);
  idle.touch();
}

/// Answers the upgrade request. The bytes the client sent after its request
/// once the connection is accepted; nothing for a target that is not the
/// endpoint or a page of another origin (each refused with a response);
/// WsHandshakeError for a bad request. A refused client may have sent more
/// behind its request (its first frames), which is read and dropped so that
/// the refusal reaches it (see lingeringClose).
asio::awaitable<std::optional<std::string>> wsHandshake(asio::ip::tcp::socket& socket,
                                                        IdleTimeout& idle, PendingUpgrade pending,
                                                        std::span<const std::string> serverNames) {
  if (!isEndpointTarget(pending.request.target)) {
    co_await writeResponse(socket, idle, refusalResponse());
    co_await lingeringClose(socket, idle);
    co_return std::nullopt;
  }
  // Refused before the handshake: a foreign page never gets a connection,
  // so nothing it sends can become a command.
  if (!isOriginAllowed(pending.request.header("Origin"), pending.request.header("Host"),
                       serverNames)) {
    co_await writeResponse(socket, idle, originRefusalResponse());
    co_await lingeringClose(socket, idle);
    co_return std::nullopt;
  }
  const HandshakeAnswer answer = answerHandshake(pending.request);
  co_await writeResponse(socket, idle, answer.response);
  if (answer.accepted) co_return std::move(pending.leftover);
  co_await lingeringClose(socket, idle);
  throw WsHandshakeError("WebSocket handshake refused");
}

}  // namespace

asio::awaitable<void> wsSession(Session& session, WsConnection& connection,
                                Subscription& subscription) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, forwarderError, receiverError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, wsForwardRx(connection, subscription), asio::deferred),
          asio::co_spawn(ex, wsReceiveTx(session, connection), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // A loop stopped because the other failed carries only the stop; a loop
  // that failed of its own accord counts, and the forwarder's failure wins.
  if (forwarderError && !isStopError(forwarderError)) std::rethrow_exception(forwarderError);
  if (receiverError) std::rethrow_exception(receiverError);
  if (forwarderError) std::rethrow_exception(forwarderError);
}

asio::awaitable<void> wsServerApp(Session& session, asio::ip::tcp::socket& socket,
                                  IdleTimeout& idle, PendingUpgrade pending,
                                  std::span<const std::string> serverNames) {
  // The request, its headers and the answer live in the frame of the
  // handshake, which is gone before the connection settles in for its life.
  std::optional<std::string> leftover =
      co_await wsHandshake(socket, idle, std::move(pending), serverNames);
  if (!leftover) co_return;

  WsConnection connection(socket, idle, std::move(*leftover));
  ActivityPtr pinger = startPinger(connection, wsPingInterval);
  auto subscription = dupRxChan(session);

  std::exception_ptr failure;
  try {
    co_await wsSession(session, connection, *subscription);
  } catch (...) {
    failure = std::current_exception();
  }
  // What the client had still to take is of no use any more.
  subscription.reset();

  std::exception_ptr closeFailure;
  try {
    switch (failure ? endingFor(failure) : Ending::Quiet) {
      case Ending::Shutdown:
        co_await connection.sendClose(wsCloseNormal, closeShutdownReason);
        break;
      case Ending::BadRequest:
        co_await connection.sendClose(wsCloseNormal, closeBadRequestReason);
        break;
      case Ending::TooSlow:
        co_await connection.sendClose(wsClosePolicyViolation, closeTooSlowReason);
        break;
      case Ending::Quiet:
      case Ending::Unhandled:
        break;
    }
  } catch (...) {
    closeFailure = std::current_exception();
  }

  // The pinger uses the connection: it must have ended before the connection
  // goes. Shutting the socket down ends a ping write that a dead peer holds up.
  pinger->stop();
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_await pinger->join();

  if (closeFailure) std::rethrow_exception(closeFailure);
  if (failure && endingFor(failure) == Ending::Unhandled) std::rethrow_exception(failure);
}

}  // namespace tarvel
