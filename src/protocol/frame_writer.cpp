// See frame_writer.hpp.
#include "protocol/frame_writer.hpp"

namespace tarvel {

std::size_t frameHeaderSize(std::uint64_t payloadSize) {
  return payloadSize <= 125 ? 2 : payloadSize <= 0xFFFF ? 4 : 10;
}

char* writeFrameHeader(char* out, WsOpcode opcode, std::uint64_t payloadSize) {
  *out++ = static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  if (payloadSize <= 125) {
    *out++ = static_cast<char>(payloadSize);
  } else if (payloadSize <= 0xFFFF) {
    *out++ = static_cast<char>(126);
    *out++ = static_cast<char>(payloadSize >> 8);
    *out++ = static_cast<char>(payloadSize & 0xFF);
  } else {
    *out++ = static_cast<char>(127);
    // The 64-bit length goes most significant byte first: shift 56 writes the top byte and shift 0
    // the lowest.
    for (int shift = 56; shift >= 0; shift -= 8)
      *out++ = static_cast<char>((payloadSize >> shift) & 0xFF);
  }
  return out;
}

void appendFrameHeader(std::string& out, WsOpcode opcode, std::uint64_t payloadSize) {
  char header[wsMaxHeaderSize];
  // writeFrameHeader returns the end of what it wrote, so only the used 2, 4 or 10 bytes of the
  // stack buffer are appended.
  out.append(header, writeFrameHeader(header, opcode, payloadSize));
}

void finishReservedFrame(std::string& buffer, WsOpcode opcode) {
  const std::uint64_t payloadSize = buffer.size() - wsMaxHeaderSize;
  std::string header;
  appendFrameHeader(header, opcode, payloadSize);
  // The header ends exactly where the payload begins; for a 300-byte payload the header is 4
  // bytes, so start is 6, bytes 6 to 9 are overwritten and the first 6 are erased.
  const std::size_t start = wsMaxHeaderSize - header.size();
  buffer.replace(start, header.size(), header);
  buffer.erase(0, start);
}

std::string controlFrame(WsOpcode opcode, std::string_view payload) {
  std::string frame;
  // Two header bytes are enough under the 125-byte payload precondition.
  frame.reserve(2 + payload.size());
  appendFrameHeader(frame, opcode, payload.size());
  frame += payload;
  return frame;
}

std::string closeFrame(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) return controlFrame(WsOpcode::Close, {});
  std::string payload;
  payload += static_cast<char>(*code >> 8);
  payload += static_cast<char>(*code & 0xFF);
  // The two code bytes plus at most 123 reason bytes keep the payload within 125.
  payload += reason.substr(0, 123);
  return controlFrame(WsOpcode::Close, payload);
}

}  // namespace tarvel
