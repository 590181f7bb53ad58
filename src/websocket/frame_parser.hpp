// Incoming WebSocket frames (RFC 6455, version 13, no extensions) from a
// client: bytes in, whole messages and control frames out. Pure and
// incremental, so it can be fed whatever a socket read returns and fuzzed.
//
// We frame WebSocket ourselves instead of using Beast's stream because the
// endpoint needs what Beast cannot do: no UTF-8 check of text messages, a
// client's close echoed with its own reason, a close frame sent without
// waiting for the peer, and custom ping payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/ws_codes.hpp"

namespace tarvel {

/// A complete data message, fragments joined, text unchecked.
struct WsDataMessage {
  bool binary = false;
  std::string payload;
  friend bool operator==(const WsDataMessage&, const WsDataMessage&) = default;
};
struct WsPing {
  std::string payload;
  friend bool operator==(const WsPing&, const WsPing&) = default;
};
struct WsPong {
  std::string payload;
  friend bool operator==(const WsPong&, const WsPong&) = default;
};
/// A close frame: no code when its payload was empty.
struct WsClose {
  std::optional<std::uint16_t> code;
  std::string reason;
  friend bool operator==(const WsClose&, const WsClose&) = default;
};
/// The client broke the protocol; `code` and `reason` are what to close with.
struct WsProtocolError {
  std::uint16_t code = wsCloseProtocolError;
  std::string reason;
  friend bool operator==(const WsProtocolError&, const WsProtocolError&) = default;
};
using WsEvent = std::variant<WsDataMessage, WsPing, WsPong, WsClose, WsProtocolError>;

/// Whether a close frame may carry `code` (RFC 6455 section 7.4 and the IANA
/// registry): 1000-1003, 1007-1014 and 3000-4999.
bool isValidCloseCode(std::uint16_t code);

class WsFrameParser {
 public:
  /// `maxMessageSize` bounds a data message's payload, all fragments together.
  explicit WsFrameParser(std::size_t maxMessageSize);

  /// Consumes bytes from the front of `input` until one event is complete and
  /// returns it; returns nullopt once `input` is used up without one. After a
  /// WsProtocolError every later call returns that error again and consumes
  /// nothing.
  std::optional<WsEvent> next(std::string_view& input);

 private:
  enum class State { Header, Payload, Failed };

  std::optional<WsEvent> fail(std::uint16_t code, std::string reason);
  std::optional<WsEvent> startFrame();
  std::optional<WsEvent> finishFrame();

  std::size_t maxMessageSize_;
  State state_ = State::Header;
  unsigned char header_[14] = {};
  std::size_t headerHave_ = 0;
  // The frame being read.
  bool fin_ = false;
  WsOpcode opcode_ = WsOpcode::Continuation;
  std::uint8_t mask_[4] = {};
  std::uint64_t remaining_ = 0;
  std::size_t maskPos_ = 0;
  // Data message in progress (fragments so far) and the current control frame.
  bool inMessage_ = false;
  bool messageBinary_ = false;
  std::string message_;
  std::string control_;
  WsProtocolError error_;
};

}  // namespace tarvel
