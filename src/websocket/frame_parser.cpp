// See frame_parser.hpp. The header is gathered in a small buffer so that a
// frame split across reads at any byte parses the same as one read whole;
// payload bytes are unmasked straight into the message being assembled.
#include "websocket/frame_parser.hpp"

#include <algorithm>
#include <utility>

#include "protocol/utf8.hpp"

namespace tarvel {

namespace {

bool isControl(WsOpcode op) {
  // Opcodes with bit 0x8 set are control frames; the data opcodes 0x0 to 0x2 lack it.
  return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

bool isKnownOpcode(std::uint8_t op) {
  return op <= 0x2 || (op >= 0x8 && op <= 0xA);
}

}  // namespace

bool isValidCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

WsFrameParser::WsFrameParser(std::size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

std::optional<WsEvent> WsFrameParser::fail(std::uint16_t code, std::string reason) {
  state_ = State::Failed;
  error_ = WsProtocolError{code, std::move(reason)};
  // The parser never leaves Failed, so the partial message and control payload are released here
  // rather than held until destruction.
  message_ = std::string();
  control_ = std::string();
  return error_;
}

std::optional<WsEvent> WsFrameParser::next(std::string_view& input) {
  for (;;) {
    switch (state_) {
      case State::Failed:
        return error_;

      case State::Header: {
        // Two bytes tell how long the rest of the header is.
        std::size_t need = 2;
        if (headerHave_ >= 2) {
          // For example, a second byte of 0xFE has len7 126, so need is 2 + 2 + 4 = 8. A len7 of
          // 127 gives 14, the full size of header_. Anything below 126 gives 6: two bytes plus the
          // mask.
          const unsigned len7 = header_[1] & 0x7F;
          need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        }
        if (input.empty()) return std::nullopt;
        const std::size_t take = std::min(need - headerHave_, input.size());
        std::copy_n(input.data(), take, header_ + headerHave_);
        headerHave_ += take;
        input.remove_prefix(take);
        if (headerHave_ < need) return std::nullopt;
        // need is 2 only on the pass that has just completed the first two bytes. After startFrame
        // accepts them, the loop recomputes need from len7 and goes on gathering the extended
        // length and mask.
        if (need == 2) {
          // Everything that the first two bytes can already refute, refuted
          // before waiting for more.
          if (auto e = startFrame()) return e;
          continue;
        }
        const unsigned len7 = header_[1] & 0x7F;
        std::uint64_t length = len7;
        std::size_t pos = 2;
        if (len7 == 126) {
          length = (std::uint64_t{header_[2]} << 8) | header_[3];
          pos = 4;
        } else if (len7 == 127) {
          length = 0;
          for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
          pos = 10;
          // A 64-bit length with its top bit set is refused.
          if (length >> 63) return fail(wsCloseProtocolError, "Invalid frame length");
        }
        std::copy_n(header_ + pos, 4, mask_);
        // Each fragment is checked against what the message already holds, so fragments together
        // cannot pass maxMessageSize_. Control frames skip this check because startFrame already
        // limited them to 125 bytes.
        if (!isControl(opcode_) && length > maxMessageSize_ - message_.size())
          return fail(wsCloseTooBig, "Message Too Big");
        remaining_ = length;
        maskPos_ = 0;
        state_ = State::Payload;
        continue;
      }

      case State::Payload: {
        // A zero-length payload goes straight to finishFrame, so an empty frame completes without
        // waiting for more input.
        if (remaining_ > 0) {
          if (input.empty()) return std::nullopt;
          std::string& out = isControl(opcode_) ? control_ : message_;
          const std::size_t take =
              static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
          const std::size_t base = out.size();
          out.resize(base + take);
          for (std::size_t i = 0; i < take; ++i)
            out[base + i] = static_cast<char>(input[i] ^ mask_[(maskPos_ + i) & 3]);
          maskPos_ = (maskPos_ + take) & 3;
          remaining_ -= take;
          input.remove_prefix(take);
          if (remaining_ > 0) return std::nullopt;
        }
        if (auto e = finishFrame()) return e;
        continue;
      }
    }
  }
}

std::optional<WsEvent> WsFrameParser::startFrame() {
  const unsigned char b0 = header_[0];
  const unsigned char b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  if (b0 & 0x70) return fail(wsCloseProtocolError, "Reserved bits set");
  if (!isKnownOpcode(b0 & 0x0F)) return fail(wsCloseProtocolError, "Unknown opcode");
  opcode_ = static_cast<WsOpcode>(b0 & 0x0F);
  if (!(b1 & 0x80)) return fail(wsCloseProtocolError, "Unmasked frame");
  const unsigned len7 = b1 & 0x7F;
  if (isControl(opcode_)) {
    if (!fin_) return fail(wsCloseProtocolError, "Fragmented control frame");
    if (len7 > 125) return fail(wsCloseProtocolError, "Control frame too long");
    // Control frames may arrive between the fragments of a data message. They are gathered in
    // control_, so message_ keeps the fragments read so far.
    control_.clear();
    return std::nullopt;
  }
  if (opcode_ == WsOpcode::Continuation) {
    if (!inMessage_) return fail(wsCloseProtocolError, "Continuation without a message");
  } else {
    if (inMessage_) return fail(wsCloseProtocolError, "Expected a continuation frame");
    inMessage_ = true;
    messageBinary_ = opcode_ == WsOpcode::Binary;
    message_.clear();
  }
  return std::nullopt;
}

std::optional<WsEvent> WsFrameParser::finishFrame() {
  // The state returns to Header before any event is returned, so the next call begins a fresh
  // frame.
  state_ = State::Header;
  headerHave_ = 0;
  switch (opcode_) {
    case WsOpcode::Ping:
      return WsPing{std::exchange(control_, std::string())};
    case WsOpcode::Pong:
      return WsPong{std::exchange(control_, std::string())};
    case WsOpcode::Close: {
      std::string payload = std::exchange(control_, std::string());
      if (payload.empty()) return WsClose{};
      // A close payload must be empty or start with a two-byte code; one byte can be neither.
      if (payload.size() == 1) return fail(wsCloseProtocolError, "Close payload of one byte");
      const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                   static_cast<unsigned char>(payload[1]));
      if (!isValidCloseCode(code)) return fail(wsCloseProtocolError, "Invalid close code");
      std::string reason = payload.substr(2);
      if (!isValidUtf8(reason)) return fail(wsCloseInvalidPayload, "Invalid close reason");
      return WsClose{code, std::move(reason)};
    }
    default:
      // A non-final fragment produces no event, and next goes on to read the following frame's
      // header.
      if (!fin_) return std::nullopt;
      inMessage_ = false;
      return WsDataMessage{messageBinary_, std::exchange(message_, std::string())};
  }
}

}  // namespace tarvel
