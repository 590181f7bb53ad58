/*
 * Checks readJson against texts it must accept and texts it must refuse, then covers surrogate
 * escape pairing, UTF-8 validation of strings and names, the nesting limit for arrays and objects,
 * keeping repeated member names, the normal form of numbers, and how toBoundedInteger decides
 * ranges. Every number case goes through readJson, so the reader's split into integer, fraction
 * and exponent digits is tested together with makeJsonNumber.
 */
#include "protocol/json_reader.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvel {
namespace {

TEST(ReadJson, AcceptsRfc8259AndRawControlsInStrings) {
  for (const char* text :
       {"null", "true", "false", "0", "-0", "1.5e+3", "2E-2", "[]", "{}", R"([1,[2,{"a":[]}],"x"])",
        R"({"":0})", "\"tab\there\"", "\"\x01\x1f\x7f\"", R"("\b\f\n\r\t\/\\\"")",
        R"("\u00E9\uD83D\uDe00")", " [ 1 , 2 ] "}) {
    EXPECT_TRUE(readJson(text).has_value()) << text;
  }
}

TEST(ReadJson, RefusesWhatRfc8259Refuses) {
  // A leading zero in "01", a bare sign, a missing fraction or exponent digit, trailing commas and
  // comments are all refused.
  for (const char* text : {"",      "nul",     "True",      "nulll",       "01",          "-",
                           "+1",    ".5",      "1.",        "1.e3",        "1e",          "1e+",
                           "0x10",  "--1",     "NaN",       "Infinity",    "[1,]",        "[,1]",
                           "[1 2]", "{\"a\"}", "{\"a\":}",  "{a:1}",       "{\"a\":1,}",  "{'a':1}",
                           "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\U0041\"", "[",
                           "]",     "{",       "[1]]",      "1 2",         "/*c*/1"}) {
    EXPECT_FALSE(readJson(text).has_value()) << text;
  }
}

TEST(ReadJson, SurrogateEscapesMustPair) {
  EXPECT_EQ(*asString(*readJson(R"("\ud83d\ude00")")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(*asString(*readJson(R"("\udbff\udfff")")), "\xF4\x8F\xBF\xBF");
  // Cases in order: a high half alone, a low half alone, a high half followed by a plain
  // character, by a non-surrogate escape, by another high half, and the halves reversed.
  for (const char* lone : {R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")",
                           R"("\ud83d\ud83d")", R"("\ude00\ud83d")"}) {
    EXPECT_FALSE(readJson(lone).has_value()) << lone;
  }
}

TEST(ReadJson, StringsMustBeValidUtf8) {
  EXPECT_TRUE(readJson("\"\xC3\xA9\\n\xE2\x96\xA1\"").has_value());
  // The last case shows that member names go through the same UTF-8 check as values.
  for (const char* bad : {"\"\xC3\"", "\"\xC3\\n\xA9\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"",
                          "\"\xF4\x90\x80\x80\"", "\"\xFF\"", "{\"\xFF\":1}"}) {
    EXPECT_FALSE(readJson(bad).has_value()) << testing::PrintToString(bad);
  }
}

TEST(ReadJson, NestingIsBounded) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Exactly jsonMaxDepth levels pass and one more fails, pinning the limit at both sides.
  EXPECT_TRUE(readJson(nested(jsonMaxDepth)).has_value());
  EXPECT_FALSE(readJson(nested(jsonMaxDepth + 1)).has_value());
  // A million unclosed brackets fail once the depth passes the limit, so recursion stays bounded
  // by jsonMaxDepth rather than by the input.
  EXPECT_FALSE(readJson(std::string(1'000'000, '[')).has_value());
  std::string objects;
  for (std::size_t i = 0; i < jsonMaxDepth + 1; ++i) objects += "{\"a\":";
  objects += "0" + std::string(jsonMaxDepth + 1, '}');
  // The same limit applies through object, one {"a": per level.
  EXPECT_FALSE(readJson(objects).has_value());
}

TEST(ReadJson, KeepsRepeatedNamesAndFindsTheFirst) {
  // The second "a" is kept as its own member, so the object has three.
  const JsonValue v = *readJson(R"({"a":1,"b":2,"a":3})");
  const JsonObject& object = *asObject(v);
  ASSERT_EQ(object.size(), 3u);
  EXPECT_EQ(asNumber(*findMember(object, "a"))->coefficient, "1");
  EXPECT_EQ(findMember(object, "c"), nullptr);
}

TEST(ReadJson, NumbersAreExactDecimalsInNormalForm) {
  const std::pair<const char*, JsonNumber> cases[] = {
      {"0", {false, "0", 0}},
      {"-0.000e-7", {false, "0", 0}},
      {"9600", {false, "96", 2}},
      {"9600.0", {false, "96", 2}},
      {"9.6e3", {false, "96", 2}},
      {"0.0096E6", {false, "96", 2}},
      {"-65.5", {true, "655", -1}},
      {"123456789012345678901234567890", {false, "12345678901234567890123456789", 1}},
      {"1e1000000000", {false, "1", 1000000000}},
      {"1e99999999999999999999", {false, "1", jsonExponentLimit}},
      {"1e-99999999999999999999", {false, "1", -jsonExponentLimit}},
      {"10e9223372036854775807", {false, "1", jsonExponentLimit}},
  };
  for (const auto& [text, want] : cases) {
    const std::optional<JsonValue> v = readJson(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*asNumber(*v), want) << text;
  }
}

TEST(ToBoundedInteger, DecidesFromCoefficientAndExponent) {
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  const auto convert = [](const char* text, std::int64_t lo, std::int64_t hi) {
    return toBoundedInteger(*asNumber(*readJson(text)), lo, hi);
  };
  EXPECT_EQ(convert("255", 0, 255), 255);
  EXPECT_EQ(convert("2.55e2", 0, 255), 255);
  // A zero coefficient skips the exponent checks entirely, so even a huge exponent yields 0.
  EXPECT_EQ(convert("0e99999999999999999999", 0, 255), 0);
  EXPECT_EQ(convert("256", 0, 255), std::nullopt);
  EXPECT_EQ(convert("-1", 0, 255), std::nullopt);
  // -0 normalizes to a non-negative zero, which lies within [0, 255].
  EXPECT_EQ(convert("-0", 0, 255), 0);
  EXPECT_EQ(convert("9223372036854775807", min, max), max);
  // The magnitude 2^63 is accepted only with the sign and becomes the minimum.
  EXPECT_EQ(convert("-9223372036854775808", min, max), min);
  EXPECT_EQ(convert("9223372036854775808", min, max), std::nullopt);
  EXPECT_EQ(convert("99999999999999999999", min, max), std::nullopt);  // 20 digits
  // Nineteen digits pass the length check but the magnitude exceeds the maximum.
  EXPECT_EQ(convert("9999999999999999999", min, max), std::nullopt);   // 19 digits, > max
  EXPECT_EQ(convert("1e18", min, max), 1'000'000'000'000'000'000);
  // One digit with exponent 19 exceeds the 18 that 19 - 1 allows, so 1e19 is refused before any
  // multiplication.
  EXPECT_EQ(convert("1e19", min, max), std::nullopt);
  EXPECT_EQ(convert("1e-99999999999999999999", min, max), std::nullopt);
  EXPECT_EQ(convert("10.5", min, max), std::nullopt);
}

}  // namespace
}  // namespace tarvel
