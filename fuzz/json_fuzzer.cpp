// Fuzzes the client protocol: any payload must decode or be refused without a
// crash, and what the server writes must read back to what it wrote.
//   decodeCommand(payload) never crashes, hangs or blows up in memory;
//   the text of a decoded "text" command, encoded as a message, decodes back
//   to the same command (the message and command formats mirror each other);
//   so do the bytes of a decoded "binary" command;
//   the lossy UTF-8 decoding of the payload is valid UTF-8, leaves valid input
//   as it is, and survives the same round trip;
//   the payload taken as a serial line gives a text frame holding exactly
//   the message of that decoded line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/command_decoder.hpp"
#include "protocol/frame_writer.hpp"
#include "protocol/message_encoder.hpp"
#include "protocol/utf8.hpp"
#include "rx_message.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRoundTrip(const tarvel::Rx& rx, const tarvel::Tx& want) {
  check(tarvel::decodeCommand(tarvel::toJSON(rx)) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);

  const std::optional<tarvel::Tx> tx = tarvel::decodeCommand(payload);
  if (tx) {
    check(!std::holds_alternative<tarvel::TxClose>(*tx));
    if (const auto* text = std::get_if<tarvel::TxText>(&*tx)) {
      check(tarvel::isValidUtf8(text->text));
      checkRoundTrip(tarvel::RxText{text->text}, *tx);
    } else if (const auto* binary = std::get_if<tarvel::TxBinary>(&*tx)) {
      if (!binary->bytes.empty()) checkRoundTrip(tarvel::RxBinary{binary->bytes}, *tx);
    }
  }

  const std::string line = tarvel::decodeUtf8Lossy(payload);
  check(tarvel::isValidUtf8(line));
  check(line.size() >= payload.size());
  if (tarvel::isValidUtf8(payload)) check(line == payload);
  checkRoundTrip(tarvel::RxText{line}, tarvel::TxText{line});

  const std::string json = tarvel::toJSON(tarvel::RxText{line});
  std::string frame;
  tarvel::appendFrameHeader(frame, tarvel::WsOpcode::Text, json.size());
  const tarvel::RxPtr message = tarvel::lineMessage(payload);
  check(message->frame == frame + json);
  check(message->payloadSize == line.size() && !message->close);
  return 0;
}
