// See rx_message.hpp. The message and its frame share one block: a
// shared_ptr to an array (one allocation with its counts), the message
// constructed at its start and the frame after it, handed out through an
// aliasing shared_ptr. The message is trivially destructible, so freeing the
// array is all its destruction takes.
#include "rx_message.hpp"

#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "protocol/frame_writer.hpp"
#include "protocol/message_encoder.hpp"
#include "protocol/utf8.hpp"

namespace tarvel {

namespace {

using Unit = std::max_align_t;
static_assert(std::is_trivially_destructible_v<RxMessage>);
static_assert(alignof(RxMessage) <= alignof(Unit));

/// A message with room for a frame of `frameSize` bytes, at `frame`.
RxPtr allocateMessage(bool close, std::size_t payloadSize, std::size_t frameSize, char*& frame) {
  const std::size_t units = (sizeof(RxMessage) + frameSize + sizeof(Unit) - 1) / sizeof(Unit);
  std::shared_ptr<Unit[]> block = std::make_shared_for_overwrite<Unit[]>(units);
  char* start = reinterpret_cast<char*>(block.get());
  frame = start + sizeof(RxMessage);
  const auto* message =
      new (start) RxMessage{close, payloadSize, std::string_view(frame, frameSize)};
  return RxPtr(std::move(block), message);
}

/// The message of a line whose decoded text is `text`.
RxPtr textMessage(std::string_view text) {
  const std::size_t json = textJSONSize(text);
  char* frame;
  RxPtr message = allocateMessage(false, text.size(), frameHeaderSize(json) + json, frame);
  writeTextJSON(writeFrameHeader(frame, WsOpcode::Text, json), text);
  return message;
}

/// textMessage for a text of which isPlainText holds.
RxPtr plainTextMessage(std::string_view text) {
  const std::size_t json = text.size() + plainTextOverhead;
  char* frame;
  RxPtr message = allocateMessage(false, text.size(), frameHeaderSize(json) + json, frame);
  writePlainTextJSON(writeFrameHeader(frame, WsOpcode::Text, json), text);
  return message;
}

// One case per alternative of Rx, picked by std::visit in rxMessage: a new
// alternative without its case here does not compile.

RxPtr messageOf(const RxText& text) {
  return textMessage(text.text);
}

RxPtr messageOf(const RxBinary& binary) {
  std::string rendered(wsMaxHeaderSize, '\0');
  appendBinaryJSON(rendered, binary.bytes);
  finishReservedFrame(rendered, WsOpcode::Text);
  char* frame;
  RxPtr message = allocateMessage(false, binary.bytes.size(), rendered.size(), frame);
  std::memcpy(frame, rendered.data(), rendered.size());
  return message;
}

RxPtr messageOf(const RxClose&) {
  char* frame;
  return allocateMessage(true, 0, 0, frame);
}

}  // namespace

RxPtr lineMessage(std::string_view rawLine) {
  // Lines are rendered straight from the read buffer; only one that is not
  // valid UTF-8 takes a decoded copy.
  if (isPlainText(rawLine)) return plainTextMessage(rawLine);
  if (isValidUtf8(rawLine)) return textMessage(rawLine);
  return textMessage(decodeUtf8Lossy(rawLine));
}

RxPtr rxMessage(const Rx& rx) {
  return std::visit([](const auto& alternative) { return messageOf(alternative); }, rx);
}

}  // namespace tarvel
