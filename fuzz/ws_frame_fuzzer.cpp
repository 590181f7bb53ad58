// Fuzzes the WebSocket frame parser with bytes from a client, cut into reads
// at points the fuzzer chooses:
//   the same events come out whatever the cuts (whole, cut, byte by byte);
//   no data message is larger than the limit, no control payload larger than
//   125 bytes, and a close carries a valid code and a UTF-8 reason;
//   a call returns nothing only when it has used up its input, and an event
//   only after consuming bytes;
//   after a protocol error every call gives that error again and consumes
//   nothing.
// Input: the first byte gives the message size limit (its high five bits: 0
// to 30 bytes, or 31 for 100,000) and the number of cuts (its low three
// bits), the next bytes the distances between cuts, the rest is the byte
// stream. Small limits put the limit's edge within easy reach.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/utf8.hpp"
#include "websocket/frame_parser.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkEvent(const tarvel::WsEvent& event, std::size_t maxMessage) {
  if (const auto* m = std::get_if<tarvel::WsDataMessage>(&event)) {
    check(m->payload.size() <= maxMessage);
  } else if (const auto* p = std::get_if<tarvel::WsPing>(&event)) {
    check(p->payload.size() <= 125);
  } else if (const auto* p = std::get_if<tarvel::WsPong>(&event)) {
    check(p->payload.size() <= 125);
  } else if (const auto* c = std::get_if<tarvel::WsClose>(&event)) {
    check(c->code ? tarvel::isValidCloseCode(*c->code) : c->reason.empty());
    check(c->reason.size() <= 123 && tarvel::isValidUtf8(c->reason));
  }
}

/// The events of `stream` fed in pieces that end at `cuts`, up to the first
/// protocol error.
std::vector<tarvel::WsEvent> parse(std::string_view stream, const std::vector<std::size_t>& cuts,
                                   std::size_t maxMessage) {
  tarvel::WsFrameParser parser(maxMessage);
  std::vector<tarvel::WsEvent> events;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
    // A buffer of exactly the piece's size, so that ASan sees any read past it.
    const std::size_t size = end - start;
    std::unique_ptr<char[]> piece(new char[size ? size : 1]);
    stream.copy(piece.get(), size, start);
    std::string_view in(piece.get(), size);
    start = end;
    for (;;) {
      const std::size_t before = in.size();
      auto event = parser.next(in);
      if (!event) {
        check(in.empty());
        break;
      }
      checkEvent(*event, maxMessage);
      events.push_back(*event);
      if (std::holds_alternative<tarvel::WsProtocolError>(*event)) {
        const std::size_t left = in.size();
        check(parser.next(in) == event);
        check(in.size() == left);
        return events;
      }
      check(in.size() < before);
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limitBits = data[0] >> 3;
  const std::size_t maxMessage = limitBits < 31 ? limitBits : 100000;
  const std::size_t cutCount = data[0] & 7;
  if (size < 1 + cutCount) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + cutCount,
                                size - 1 - cutCount);

  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (std::size_t i = 0; i < cutCount; ++i) {
    at = std::min(at + data[1 + i], stream.size());
    cuts.push_back(at);
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);

  const auto whole = parse(stream, {}, maxMessage);
  check(parse(stream, cuts, maxMessage) == whole);
  check(parse(stream, everyByte, maxMessage) == whole);
  return 0;
}
