// Reads a published message back in tests. Its frame's payload has the shape
// of a client's text or binary command, so the command decoder parses it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/command_decoder.hpp"
#include "rx_message.hpp"

namespace tarvel::testing {

/// The payload of the message's frame (an unmasked server frame).
inline std::string_view framePayload(const RxMessage& m) {
  const std::string_view f = m.frame;
  const auto len7 = static_cast<unsigned char>(f.at(1)) & 0x7F;
  return f.substr(len7 < 126 ? 2 : len7 == 126 ? 4 : 10);
}

inline Tx payloadOf(const RxPtr& m) {
  std::optional<Tx> tx = decodeCommand(framePayload(*m));
  if (!tx) ADD_FAILURE() << "not a message frame: " << m->frame;
  return tx ? *tx : Tx{TxClose{}};
}

inline std::string textOf(const RxPtr& m) {
  Tx tx = payloadOf(m);
  return std::holds_alternative<TxText>(tx) ? std::get<TxText>(tx).text : "<not text>";
}

inline Bytes bytesOf(const RxPtr& m) {
  Tx tx = payloadOf(m);
  return std::holds_alternative<TxBinary>(tx) ? std::get<TxBinary>(tx).bytes : Bytes{};
}

}  // namespace tarvel::testing
