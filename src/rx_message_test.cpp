// A line's message is rendered in one pass into memory of its exact size;
// these check it byte for byte against the plain path (decode, encode, frame)
// across the frame's three header lengths, escapes and invalid bytes.
#include "rx_message.hpp"

#include <gtest/gtest.h>

#include "protocol/frame_writer.hpp"
#include "protocol/message_encoder.hpp"
#include "protocol/utf8.hpp"

namespace tarvel {
namespace {

std::string plainFrame(const Rx& rx) {
  const std::string json = toJSON(rx);
  std::string frame;
  appendFrameHeader(frame, WsOpcode::Text, json.size());
  return frame + json;
}

TEST(RxMessage, LineFrameIsTheDecodedTextInJsonInOneTextFrame) {
  // A line's JSON is its text plus 26 bytes: 99 and 100 bytes of text sit on
  // either side of the 7-bit length, 65509 and 65510 of the 16-bit one.
  const std::string lines[] = {
      "",
      "ok",
      "\"quoted\"\\path\t\r\x01\x1f\x7f/",
      "caf\xC3\xA9 \xE2\x96\xA1 \xF0\x9F\x98\x80",
      "bad \xFF\xC3 \xED\xA0\x80 end\xE2\x96",
      std::string(99, 'a'),
      std::string(100, 'a'),
      std::string(98, 'a') + "\n",
      std::string(65509, 'x'),
      std::string(65510, 'x'),
      std::string(65508, 'x') + "\xFF",
  };
  for (const std::string& line : lines) {
    const std::string text = decodeUtf8Lossy(line);
    const RxPtr m = lineMessage(line);
    EXPECT_EQ(m->frame, plainFrame(RxText{text})) << testing::PrintToString(line.substr(0, 40));
    EXPECT_EQ(m->payloadSize, text.size());
    EXPECT_FALSE(m->close);
    EXPECT_EQ(rxMessage(RxText{text})->frame, m->frame);
  }
  EXPECT_EQ(lineMessage("ok")->frame,
            "\x81\x1c"
            R"({"value":"ok","type":"text"})");
  EXPECT_EQ(lineMessage(std::string(100, 'a'))->frame.substr(0, 4),
            std::string_view("\x81\x7e\x00\x7e", 4));
}

TEST(RxMessage, ChunkAndCloseMessages) {
  const RxPtr chunk = rxMessage(RxBinary{{1, 2, 255}});
  EXPECT_EQ(chunk->frame,
            "\x81\x23"
            R"({"value":[1,2,255],"type":"binary"})");
  EXPECT_EQ(chunk->payloadSize, 3u);
  const RxPtr close = rxMessage(RxClose{});
  EXPECT_TRUE(close->close);
  EXPECT_TRUE(close->frame.empty());
}

}  // namespace
}  // namespace tarvel
