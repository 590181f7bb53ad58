#include "websocket/origin_check.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel {
namespace {

/// What the server at tarvel.test (given with -h) on the machine "bench"
/// vouches for.
const std::vector<std::string> benchNames{"tarvel.test", "bench", "bench.local"};

struct Case {
  std::optional<std::string_view> origin;
  std::optional<std::string_view> host;
  std::span<const std::string> names = benchNames;
};

std::string describe(const Case& c) {
  std::string names;
  for (const std::string& name : c.names) names += " " + name;
  return "Origin " + (c.origin ? '"' + std::string(*c.origin) + '"' : "absent") + ", Host " +
         (c.host ? '"' + std::string(*c.host) + '"' : "absent") + ", names" + names;
}

TEST(OriginCheck, AcceptsClientsWithoutOriginThisServersPagesAndThisMachinesPages) {
  const Case cases[] = {
      // Not a browser.
      {std::nullopt, "127.0.0.1:30110"},
      {std::nullopt, std::nullopt},
      {std::nullopt, "evil.example:30110", {}},
      // The server's own pages, reached by a name it vouches for.
      {"http://tarvel.test:8080", "tarvel.test:8080"},
      {"http://tarvel.test", "tarvel.test"},
      {"http://tarvel.test", "tarvel.test:80"},
      {"http://tarvel.test:80", "tarvel.test"},
      {"http://Tarvel.TEST:8080", "tarvel.test:8080"},
      {"HTTP://tarvel.test:8080", "TARVEL.test:8080"},
      {"http://bench:30110", "bench:30110"},
      {"http://BENCH.local:30110", "bench.LOCAL:30110"},
      // ... or by one of its addresses, whatever names it has.
      {"http://192.168.1.5:30110", "192.168.1.5:30110", {}},
      {"http://192.168.1.5", "192.168.1.5", {}},
      {"http://[fe80::1]:30110", "[FE80::1]:30110", {}},
      {"http://[2001:db8::7]", "[2001:db8::7]:80", {}},
      // Pages of this machine, on any port, whatever name the request used.
      {"http://localhost:5173", "tarvel.test:8080"},
      {"http://LOCALHOST", "127.0.0.1:30110"},
      {"https://localhost", "127.0.0.1:30110"},
      {"https://localhost:8443", std::nullopt},
      {"http://127.0.0.5", "tarvel.test"},
      {"http://127.255.255.255:1", "tarvel.test"},
      {"http://[::1]:8000", "tarvel.test"},
      {"http://[0:0:0:0:0:0:0:1]", "tarvel.test"},
      {"http://app.localhost:5173", "127.0.0.1:30110", {}},
      {"https://a.b.LOCALHOST", "evil.example", {}},
      {"http://app.localhost:30110", "app.localhost:30110", {}},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(isOriginAllowed(c.origin, c.host, c.names)) << describe(c);
}

TEST(OriginCheck, RefusesOtherPagesAndMalformedOrigins) {
  const Case cases[] = {
      // Another page.
      {"http://tarvel.test:8081", "tarvel.test:8080"},
      {"http://tarvel.test", "tarvel.test:8080"},
      {"http://tarvel.test:8080", "tarvel.test"},
      {"http://evil.test:8080", "tarvel.test:8080"},
      {"http://tarvel.test.evil.test:8080", "tarvel.test:8080"},
      {"http://evil.test", "127.0.0.1:30110"},
      {"https://tarvel.test:8080", "tarvel.test:8080"},
      {"http://128.0.0.1", "127.0.0.1:30110"},
      {"http://126.255.255.255", "127.0.0.1:30110"},
      {"http://127.0.0.1.evil.test", "127.0.0.1:30110"},
      {"http://localhost.evil.test", "127.0.0.1:30110"},
      {"http://127.1", "127.0.0.1:30110"},
      {"http://[::2]", "127.0.0.1:30110"},
      // A site whose name was made to resolve to this machine: its page and
      // the request name the same host, which is none of the server's.
      {"http://evil.example:30110", "evil.example:30110"},
      {"http://evil.example", "evil.example"},
      {"http://EVIL.example:30110", "evil.EXAMPLE:30110"},
      {"http://tarvel.test:8080", "tarvel.test:8080", {}},
      {"http://bench.example:30110", "bench.example:30110"},
      {"http://bench.local.example:30110", "bench.local.example:30110"},
      {"http://xbench:30110", "xbench:30110"},
      {"http://127.1:30110", "127.1:30110"},
      {"http://localhost.example:30110", "localhost.example:30110"},
      {"http://xlocalhost:30110", "xlocalhost:30110"},
      {"http://.localhost:30110", ".localhost:30110"},
      // Own host and port, but no Host to compare with, or a bad one.
      {"http://tarvel.test:8080", std::nullopt},
      {"http://tarvel.test:8080", "tarvel.test:8080/x"},
      {"http://tarvel.test", ""},
      // A page opened from a file, or sandboxed.
      {"null", "127.0.0.1:30110"},
      // Not scheme "://" host [":" port].
      {"", "127.0.0.1:30110"},
      {"localhost", "localhost"},
      {"localhost:8000", "localhost:8000"},
      {"http:/localhost", "localhost"},
      {"http://", "localhost"},
      {"http://:8000", "localhost:8000"},
      {"http://localhost/", "localhost"},
      {"http://localhost:8000/path", "localhost:8000"},
      {"http://localhost:", "localhost"},
      {"http://localhost:99999", "localhost:99999"},
      {"http://localhost:123456", "localhost"},
      {"http://localhost:80a", "localhost"},
      {"http://user@localhost", "localhost"},
      {"http://localhost?x", "localhost"},
      {"http://localhost#x", "localhost"},
      {" http://localhost", "localhost"},
      {"http://localhost ", "localhost"},
      {"http://local host", "localhost"},
      {"http://%6cocalhost", "localhost"},
      {"http://localhost http://evil.test", "localhost"},
      {"http://[::1", "localhost"},
      {"http://[::1]x", "localhost"},
      {"http://[127.0.0.1]", "localhost"},
      {"http://app.localhost/", "localhost"},
      {"ftp://localhost", "localhost"},
      {"ws://localhost", "localhost"},
      {"file://", "localhost"},
      {"chrome-extension://abcdefgh", "localhost"},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(isOriginAllowed(c.origin, c.host, c.names)) << describe(c);
}

TEST(OriginCheck, ServerNamesAreTheListeningNameAndTheMachinesName) {
  struct NamesCase {
    std::optional<std::string_view> listening;
    std::optional<std::string_view> machine;
    std::vector<std::string> names;
  };
  const NamesCase cases[] = {
      // A wildcard (no listening name) names no host; without a machine name
      // only -h counts.
      {std::nullopt, std::nullopt, {}},
      {std::nullopt, "", {}},
      {"tarvel.test", std::nullopt, {"tarvel.test"}},
      // The machine's name is known with and without ".local".
      {std::nullopt, "bench", {"bench", "bench.local"}},
      {std::nullopt, "Bench.LOCAL", {"Bench", "Bench.local"}},
      {"tarvel.test", "bench.local", {"tarvel.test", "bench", "bench.local"}},
      {"127.0.0.1", "bench", {"127.0.0.1", "bench", "bench.local"}},
  };
  for (const NamesCase& c : cases)
    EXPECT_EQ(serverNames(c.listening, c.machine), c.names)
        << c.listening.value_or("(wildcard)") << " on " << c.machine.value_or("(no name)");
}

}  // namespace
}  // namespace tarvel
