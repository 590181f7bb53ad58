/*
 * Tables of JSON payloads, each paired with its expected command or nullopt, run through
 * decodeCommand. They cover every command type, the number forms that count as exact integers and
 * their ranges, string escapes and UTF-8 checks, repeated member names, and what may stand around
 * the single value. A timing check bounds the work spent on huge exponents, and parseLineFeed is
 * also tested on its own.
 */
#include "protocol/command_decoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace tarvel {
namespace {

struct Case {
  std::string payload;
  std::optional<Tx> want;
};

// The whole optional Tx is compared, so both the command kind and its fields must match. The
// payload is printed so that a failure names its case.
void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::optional<Tx> got = decodeCommand(c.payload);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.payload);
  }
}

Tx rxText(LineFeed lf) {
  return TxRxMode{RxMText{lf}};
}
Tx rxBinary(std::int64_t size) {
  return TxRxMode{RxMBinary{size}};
}

TEST(DecodeCommand, TypeIsComparedExactlyAfterUnescaping) {
  expectAll({
      {R"({"type":"esc"})", TxEsc{}},
      {R"({"value":5,"type":"esc","mode":null,"x":[{}]})", TxEsc{}},
      {R"({"type":"te\u0078t","value":"a"})", TxText{"a"}},
      {R"({"\u0074ype":"text","value":"a"})", TxText{"a"}},
      {R"({"type":"Text","value":"a"})", std::nullopt},
      {R"({"type":"text ","value":"a"})", std::nullopt},
      {R"({"type":"text\u0000","value":"a"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"({"Type":"esc"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"type":"esc"}])", std::nullopt},
      {R"("esc")", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
  });
}

// Escapes, including a surrogate pair, become UTF-8, and raw control bytes are kept. A truncated
// sequence, an encoded surrogate, a lone high surrogate and a reversed pair all fail.
TEST(DecodeCommand, Text) {
  expectAll({
      {R"({"type":"text","value":""})", TxText{""}},
      {R"({"type":"text","value":"h\u00e9\ud83d\ude00 \"q\" \\ \/"})",
       TxText{"h\xC3\xA9\xF0\x9F\x98\x80 \"q\" \\ /"}},
      {"{\"type\":\"text\",\"value\":\"a\tb\nc\x01\"}", TxText{"a\tb\nc\x01"}},
      {R"({"type":"text","value":5})", std::nullopt},
      {R"({"type":"text","value":null})", std::nullopt},
      {R"({"type":"text"})", std::nullopt},
      {"{\"type\":\"text\",\"value\":\"\xC3\"}", std::nullopt},
      {"{\"type\":\"text\",\"value\":\"\xED\xA0\x80\"}", std::nullopt},
      {R"({"type":"text","value":"\ud800"})", std::nullopt},
      {R"({"type":"text","value":"\ude00\ud83d"})", std::nullopt},
  });
}

// 65.0, 6.5e1, 2550e-1 and 25500E-2 are exact integers, and -0 and 0.0e-5 give 0. A fraction, a
// value out of range, a wrong type or a nested array rejects the whole array.
TEST(DecodeCommand, BinaryElementsAreExactIntegersFrom0To255) {
  expectAll({
      {R"({"type":"binary","value":[]})", TxBinary{}},
      {R"({"type":"binary","value":[0,255,65.0,6.5e1,-0,0.0e-5,2550e-1,25500E-2]})",
       TxBinary{{0, 255, 65, 65, 0, 0, 255, 255}}},
      {R"({"type":"binary","value":[1,256]})", std::nullopt},
      {R"({"type":"binary","value":[-1]})", std::nullopt},
      {R"({"type":"binary","value":[65.5]})", std::nullopt},
      {R"({"type":"binary","value":[1e-1]})", std::nullopt},
      {R"({"type":"binary","value":["65"]})", std::nullopt},
      {R"({"type":"binary","value":[true]})", std::nullopt},
      {R"({"type":"binary","value":[1,2,null]})", std::nullopt},
      {R"({"type":"binary","value":[[1]]})", std::nullopt},
      {R"({"type":"binary","value":[1e1000000000]})", std::nullopt},
      {R"({"type":"binary","value":"AB"})", std::nullopt},
      {R"({"type":"binary"})", std::nullopt},
  });
}

// The linefeed value is required and must be lowercase. A "buffsize" member, even an invalid one,
// is ignored in text mode.
TEST(DecodeCommand, RxModeText) {
  expectAll({
      {R"({"type":"rxmode","mode":"text","linefeed":"lf"})", rxText(LineFeed::LfLF)},
      {R"({"type":"rxmode","mode":"text","linefeed":"cr"})", rxText(LineFeed::LfCR)},
      {R"({"type":"rxmode","mode":"text","linefeed":"crlf","buffsize":"x"})",
       rxText(LineFeed::LfCRLF)},
      {R"({"type":"rxmode","mode":"text","linefeed":"CRLF"})", std::nullopt},
      {R"({"type":"rxmode","mode":"text","linefeed":"\r\n"})", std::nullopt},
      {R"({"type":"rxmode","mode":"text","linefeed":1})", std::nullopt},
      {R"({"type":"rxmode","mode":"text","buffsize":1024})", std::nullopt},
      {R"({"type":"rxmode","mode":"bin","buffsize":1024})", std::nullopt},
      {R"({"type":"rxmode","mode":1,"linefeed":"lf"})", std::nullopt},
      {R"({"type":"rxmode","linefeed":"lf"})", std::nullopt},
  });
}

// The int64 bounds are inclusive, in integer or exponent form. One past either bound, 2^64, 1e19
// or a fractional size fails.
TEST(DecodeCommand, RxModeBinaryTakesAnySigned64BitSize) {
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  expectAll({
      {R"({"type":"rxmode","mode":"binary","buffsize":1024})", rxBinary(1024)},
      {R"({"type":"rxmode","mode":"binary","buffsize":1024.0})", rxBinary(1024)},
      {R"({"type":"rxmode","mode":"binary","buffsize":1.024e3,"linefeed":7})", rxBinary(1024)},
      {R"({"type":"rxmode","mode":"binary","buffsize":0})", rxBinary(0)},
      {R"({"type":"rxmode","mode":"binary","buffsize":-1})", rxBinary(-1)},
      {R"({"type":"rxmode","mode":"binary","buffsize":9223372036854775807})", rxBinary(max)},
      {R"({"type":"rxmode","mode":"binary","buffsize":-9223372036854775808})", rxBinary(min)},
      {R"({"type":"rxmode","mode":"binary","buffsize":-9.223372036854775808e18})", rxBinary(min)},
      {R"({"type":"rxmode","mode":"binary","buffsize":9223372036854775808})", std::nullopt},
      {R"({"type":"rxmode","mode":"binary","buffsize":-9223372036854775809})", std::nullopt},
      {R"({"type":"rxmode","mode":"binary","buffsize":18446744073709551616})", std::nullopt},
      {R"({"type":"rxmode","mode":"binary","buffsize":1e19})", std::nullopt},
      {R"({"type":"rxmode","mode":"binary","buffsize":1e400})", std::nullopt},
      {R"({"type":"rxmode","mode":"binary","buffsize":1e1000000000})", std::nullopt},
      {R"({"type":"rxmode","mode":"binary","buffsize":1024.5})", std::nullopt},
      {R"({"type":"rxmode","mode":"binary","buffsize":"1024"})", std::nullopt},
      {R"({"type":"rxmode","mode":"binary"})", std::nullopt},
  });
}

// Zero and negative values fail. 9600 plus 2^64 fails as well, instead of wrapping around to 9600,
// and so does a nonzero value with a huge negative exponent.
TEST(DecodeCommand, SpeedMustEqualARateExactly) {
  std::vector<Case> cases = {
      {R"({"type":"speed","value":9600})", TxSpeed{BaudRate::Baud9600}},
      {R"({"type":"speed","value":9600.0})", TxSpeed{BaudRate::Baud9600}},
      {R"({"type":"speed","value":9.6e3})", TxSpeed{BaudRate::Baud9600}},
      {R"({"type":"speed","value":96e2})", TxSpeed{BaudRate::Baud9600}},
      {R"({"type":"speed","value":960000e-2})", TxSpeed{BaudRate::Baud9600}},
      {R"({"type":"speed","value":9601})", std::nullopt},
      {R"({"type":"speed","value":9600.5})", std::nullopt},
      {R"({"type":"speed","value":-9600})", std::nullopt},
      {R"({"type":"speed","value":"9600"})", std::nullopt},
      {R"({"type":"speed","speed":9600})", std::nullopt},
      {R"({"type":"speed","value":0})", std::nullopt},
      {R"({"type":"speed","value":18446744073709561216})", std::nullopt},  // 9600 + 2^64
      {R"({"type":"speed","value":1e1000000000})", std::nullopt},
      {R"({"type":"speed","value":1e99999999999999999999})", std::nullopt},
      {R"({"type":"speed","value":9600e-99999999999999999999})", std::nullopt},
  };
  // Each of the eleven rates is also written as a plain integer and must decode to itself.
  for (BaudRate r : allBaudRates)
    cases.push_back(
        {R"({"type":"speed","value":)" + std::to_string(bitsPerSecond(r)) + "}", TxSpeed{r}});
  expectAll(cases);
}

// Two thousand decodes must take under a second, so the size of an exponent must not drive the
// work.
TEST(DecodeCommand, HugeExponentsAreRefusedAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(decodeCommand(R"({"type":"speed","value":1e1000000000})"));
    EXPECT_FALSE(decodeCommand(R"({"type":"rxmode","mode":"binary","buffsize":-1e1000000000})"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The first member counts even when it fails its check: a numeric "value" of 5 rejects the command
// rather than falling through to "b".
TEST(DecodeCommand, FirstOfRepeatedNamesCounts) {
  expectAll({
      {R"({"type":"esc","type":"text","value":"a"})", TxEsc{}},
      {R"({"type":"text","value":"a","value":"b"})", TxText{"a"}},
      {R"({"type":"text","value":5,"value":"b"})", std::nullopt},
      {R"({"type":"speed","value":9600,"value":"x"})", TxSpeed{BaudRate::Baud9600}},
  });
}

// Only space, tab, CR and LF may surround the value. A form feed, a no-break space, a byte-order
// mark, a trailing NUL, a second value, a trailing comma or a missing closing brace all fail.
TEST(DecodeCommand, OnlyWhiteSpaceMayStandAroundTheOneValue) {
  expectAll({
      {" \t\r\n{\"type\":\"esc\"} \t\r\n", TxEsc{}},
      {"{ \"type\" : \"esc\" }", TxEsc{}},
      {"", std::nullopt},
      {" \r\n\t", std::nullopt},
      {R"({"type":"esc"}x)", std::nullopt},
      {R"({"type":"esc"}{"type":"esc"})", std::nullopt},
      {std::string("{\"type\":\"esc\"}\0", 15), std::nullopt},
      {"\f{\"type\":\"esc\"}", std::nullopt},
      {"\xC2\xA0{\"type\":\"esc\"}", std::nullopt},
      {"\xEF\xBB\xBF{\"type\":\"esc\"}", std::nullopt},  // no byte-order mark either
      {R"({"type":"esc",})", std::nullopt},
      {R"({"type":"esc")", std::nullopt},
  });
}

TEST(ParseLineFeed, OnlyTheThreeTexts) {
  // The result of readJson is dereferenced unchecked, which is sound only because every input in
  // this test is valid JSON.
  auto lf = [](const char* json) { return parseLineFeed(*readJson(json)); };
  EXPECT_EQ(lf(R"("lf")"), LineFeed::LfLF);
  EXPECT_EQ(lf(R"("cr")"), LineFeed::LfCR);
  EXPECT_EQ(lf(R"("crlf")"), LineFeed::LfCRLF);
  for (const char* other : {R"("LF")", R"("")", R"("lf ")", "null", "1", R"(["lf"])"})
    EXPECT_EQ(lf(other), std::nullopt) << other;
}

}  // namespace
}  // namespace tarvel
