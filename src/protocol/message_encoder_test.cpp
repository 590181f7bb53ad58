/*
 * Checks the JSON encoder byte for byte against expected strings. Texts go through toJSON of an
 * RxText and chunks through RxBinary. The plain-text path is held against the general one, and
 * appendJSON is checked to add to a string that already holds data. Text cases place each escaped
 * byte, multibyte UTF-8 and the bytes that pass unchanged at every position of a long text.
 */
#include "protocol/message_encoder.hpp"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

std::string textJSON(const std::string& text) {
  return toJSON(RxText{text});
}

TEST(MessageEncoder, WorkedExamplesByteForByte) {
  EXPECT_EQ(textJSON("ok"), R"({"value":"ok","type":"text"})");
  // 28 is the 2 bytes of "ok" plus the 26 of plainTextOverhead: 9 for {"value":, 2 quotes and 15
  // for ,"type":"text"}.
  EXPECT_EQ(textJSON("ok").size(), 28u);
  EXPECT_EQ(toJSON(RxBinary{{1, 2}}), R"({"value":[1,2],"type":"binary"})");
  // 31 is 9 for {"value":, 5 for [1,2] and 17 for ,"type":"binary"}.
  EXPECT_EQ(toJSON(RxBinary{{1, 2}}).size(), 31u);
}

TEST(MessageEncoder, EscapesExactlyTheTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"line\r", R"("line\r")"},
      {"\"\\\t\x1b", R"("\"\\\t\u001b")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\b\f\x1f\n", R"("\u0008\u000c\u001f\n")"},
      {"/\x7F", "\"/\x7F\""},
      {"\xE2\x96\xA1\xC3\xA9\xF0\x9F\x98\x80", "\"\xE2\x96\xA1\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\"b\"c", R"("a\"b\"c")"},
  };
  for (const auto& [text, string] : cases)
    EXPECT_EQ(textJSON(text), R"({"value":)" + string + R"(,"type":"text"})")
        << testing::PrintToString(text);
}

TEST(MessageEncoder, EscapesAtEveryPositionOfLongTexts) {
  // Long texts take the eight-bytes-at-a-time path; the filler holds bytes
  // that differ from '"' and '\\' only in the top bit (A2, DC) and the
  // neighbours of the escaped bytes (20, 21, 23, 5B, 5D).
  const std::string filler = "a\xC2\xA2\xDC\x80 /\x7F~!\xF0\x9F\x98\x80#[]{}xyz";
  const std::pair<char, std::string> escapes[] = {
      {'\0', R"(\u0000)"}, {'\x1f', R"(\u001f)"}, {'"', R"(\")"}, {'\\', R"(\\)"}, {'\n', R"(\n)"}};
  for (const auto& [c, escaped] : escapes) {
    // p runs up to filler.size() inclusive, so the escaped byte also lands before the first and
    // after the last filler byte.
    for (std::size_t p = 0; p <= filler.size(); ++p) {
      const std::string text = filler.substr(0, p) + c + filler.substr(p);
      const std::string want = '"' + filler.substr(0, p) + escaped + filler.substr(p) + '"';
      EXPECT_EQ(textJSON(text), R"({"value":)" + want + R"(,"type":"text"})")
          << "byte " << int(c) << " at " << p;
    }
  }
}

TEST(MessageEncoder, PlainTextIsAsciiWithNothingToEscape) {
  // Every length up to three words, each byte that spoils it at every
  // position (word or tail), beside the ASCII bytes next to them that do not.
  const std::string spoilers = std::string(1, '\0') + "\x1f\"\\\x80\xC3\xFF";
  for (std::size_t n = 0; n <= 24; ++n) {
    // Eight plain ASCII bytes follow n spaces, so lengths run from 8 to 32 and the fast path's
    // word and tail steps both meet them.
    const std::string plain = std::string(n, ' ') + "/\x7F~!#[]";
    EXPECT_TRUE(isPlainText(plain)) << n;
    std::string written(plain.size() + plainTextOverhead, '\0');
    // The fast path must end exactly plainTextOverhead bytes past the text's length and give the
    // same bytes as the general path.
    EXPECT_EQ(writePlainTextJSON(written.data(), plain), written.data() + written.size());
    EXPECT_EQ(written, textJSON(plain));
    for (std::size_t p = 0; p < n; ++p) {
      for (char c : spoilers) {
        // A run of 'a' with one spoiler at p; at n == 0 there is no position, so only the plain
        // check runs.
        std::string text(n, 'a');
        text[p] = c;
        EXPECT_FALSE(isPlainText(text)) << "byte " << int(c) << " at " << p << " of " << n;
      }
    }
  }
}

TEST(MessageEncoder, WritesEveryByteValueInDecimal) {
  EXPECT_EQ(toJSON(RxBinary{{0, 255}}), R"({"value":[0,255],"type":"binary"})");
  Bytes all;
  std::string want = R"({"value":[)";
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<std::uint8_t>(b));
    // Values are joined by commas, and the bracket closes after 255.
    want += std::to_string(b) + (b == 255 ? "]" : ",");
  }
  want += R"(,"type":"binary"})";
  EXPECT_EQ(toJSON(RxBinary{all}), want);
}

TEST(MessageEncoder, AppendsToWhatIsThere) {
  std::string out = "prefix";
  // A binary then a text message are appended after the existing "prefix" with nothing between
  // them.
  appendJSON(out, RxBinary{{7}});
  appendJSON(out, RxText{"x"});
  EXPECT_EQ(out, R"(prefix{"value":[7],"type":"binary"}{"value":"x","type":"text"})");
}

}  // namespace
}  // namespace tarvel
