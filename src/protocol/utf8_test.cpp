/*
 * Checks decodeUtf8Lossy on valid, broken, truncated, overlong, surrogate and out-of-range input,
 * and appendUtf8 at both ends of each encoded length. For every lossy case, the output must itself
 * validate. isValidUtf8 must also hold exactly when decoding leaves the input unchanged.
 */
#include "protocol/utf8.hpp"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

// U+25A1 as a std::string, so expected outputs can be built with +.
const std::string box(replacementUtf8);

TEST(DecodeUtf8Lossy, ReplacesEachByteThatStartsOrCompletesNoSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ASCII line, long enough for the word loop\r",
       "plain ASCII line, long enough for the word loop\r"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xC3\xA9", "\xC3\xA9"},                                          // é
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                          // U+1F600
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
      {"\xC3\x28", box + "("},  // broken sequence: "(" decoded afresh
      {"\xE2\x82", box + box},  // truncated at the end: one per byte
      {"\xE2\x41", box + "A"},
      {"\xED\xA0\x80", box + box + box},            // surrogate U+D800
      {"\xC0\x80", box + box},                      // overlong NUL
      {"\xE0\x9F\xBF", box + box + box},            // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", box + box + box + box},  // overlong U+FFFF
      {"\xF4\x90\x80\x80", box + box + box + box},  // above U+10FFFF
      {"\xFF", box},
      {"\x80", box},
      {"abcdefgh\xFFijklmnop\xC3\xA9q", "abcdefgh" + box + "ijklmnop\xC3\xA9q"},
      {"\xE2\x96\xA1", box},  // a real U+25A1 stays one
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(decodeUtf8Lossy(in), want) << testing::PrintToString(in);
    EXPECT_TRUE(isValidUtf8(decodeUtf8Lossy(in)));
    // The last case keeps this rule sound: a real U+25A1 in the input is valid and comes out
    // unchanged.
    EXPECT_EQ(isValidUtf8(in), in == want) << testing::PrintToString(in);
  }
}

TEST(AppendUtf8, EncodesEachLengthAtItsBounds) {
  // Pairs 0x7F/0x80, 0x7FF/0x800 and 0xFFFF/0x10000 sit on each side of a length change, and
  // 0x10FFFF is the highest scalar value.
  const std::pair<char32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, want] : cases) {
    // Starting from "x" checks that the bytes are appended and do not replace what is there.
    std::string out = "x";
    appendUtf8(out, cp);
    EXPECT_EQ(out, "x" + want) << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace tarvel
