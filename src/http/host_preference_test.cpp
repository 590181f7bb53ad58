/*
 * Checks readPort against every accepted form of port text and a set of refused ones, and that
 * hostPreference gives a wildcard kind only for the five exact texts, keeping any other text whole
 * as a Named host.
 */
#include "http/host_preference.hpp"

#include <gtest/gtest.h>

#include "exceptions.hpp"

namespace tarvel {
namespace {

// "0o17620" is 1·4096 + 7·512 + 6·64 + 2·8 = 8080 in octal, while "007" has no prefix and reads as
// decimal 7.
TEST(ReadPort, AcceptsEveryLiteralForm) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"8080", 8080},       {"  8080  ", 8080}, {"(8080)", 8080}, {"((8080))", 8080},
      {" ( 8080 ) ", 8080}, {"0x1F90", 8080},   {"0X1f90", 8080}, {"0o17620", 8080},
      {"0O17620", 8080},    {"-0", 0},          {"- 0", 0},       {"0", 0},
      {"65535", 65535},     {"007", 7},
  };
  for (auto [text, port] : cases) EXPECT_EQ(readPort(text), port) << text;
}

// "0b101" and "1e3" stop on a letter that is too large a digit for base 10, and "+8080" has no
// sign that number accepts.
TEST(ReadPort, RefusesEverythingElse) {
  const char* cases[] = {"",
                         " ",
                         "8080a",
                         "+8080",
                         "80.0",
                         "0x",
                         "0xG",
                         "(8080",
                         "8080)",
                         "()",
                         "80 80",
                         "65536",
                         "-1",
                         "- 1",
                         "0b101",
                         "1e3",
                         "0o8",
                         "--1",
                         "99999999999999999999999"};
  for (const char* text : cases) EXPECT_THROW(readPort(text), StartError) << '"' << text << '"';
}

TEST(HostPreference, WildcardsAreWholeTexts) {
  EXPECT_EQ(hostPreference("*").kind, HostKind::Any);
  EXPECT_EQ(hostPreference("*4").kind, HostKind::AnyIPv4First);
  EXPECT_EQ(hostPreference("!4").kind, HostKind::IPv4Only);
  EXPECT_EQ(hostPreference("*6").kind, HostKind::AnyIPv6First);
  EXPECT_EQ(hostPreference("!6").kind, HostKind::IPv6Only);
  for (const char* named : {"127.0.0.1", "localhost", "* ", "*46", "", "!"}) {
    EXPECT_EQ(hostPreference(named), (HostPreference{HostKind::Named, named})) << named;
  }
}

}  // namespace
}  // namespace tarvel
