#include "websocket/origin_check.hpp"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

struct Case {
  std::optional<std::string_view> origin;
  std::optional<std::string_view> host;
};

std::string describe(const Case& c) {
  return "Origin " + (c.origin ? '"' + std::string(*c.origin) + '"' : "absent") + ", Host " +
         (c.host ? '"' + std::string(*c.host) + '"' : "absent");
}

TEST(OriginCheck, AcceptsClientsWithoutOriginThisServersPagesAndThisMachinesPages) {
  const Case cases[] = {
      // Not a browser.
      {std::nullopt, "127.0.0.1:30110"},
      {std::nullopt, std::nullopt},
      // The server's own pages, reached by any name.
      {"http://tarvel.test:8080", "tarvel.test:8080"},
      {"http://tarvel.test", "tarvel.test"},
      {"http://tarvel.test", "tarvel.test:80"},
      {"http://tarvel.test:80", "tarvel.test"},
      {"http://Tarvel.TEST:8080", "tarvel.test:8080"},
      {"HTTP://tarvel.test:8080", "TARVEL.test:8080"},
      {"http://192.168.1.5:30110", "192.168.1.5:30110"},
      {"http://[fe80::1]:30110", "[FE80::1]:30110"},
      // Pages of this machine, on any port, whatever name the request used.
      {"http://localhost:5173", "tarvel.test:8080"},
      {"http://LOCALHOST", "127.0.0.1:30110"},
      {"https://localhost", "127.0.0.1:30110"},
      {"https://localhost:8443", std::nullopt},
      {"http://127.0.0.5", "tarvel.test"},
      {"http://127.255.255.255:1", "tarvel.test"},
      {"http://[::1]:8000", "tarvel.test"},
      {"http://[0:0:0:0:0:0:0:1]", "tarvel.test"},
  };
  for (const Case& c : cases) EXPECT_TRUE(isOriginAllowed(c.origin, c.host)) << describe(c);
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
      {"ftp://localhost", "localhost"},
      {"ws://localhost", "localhost"},
      {"file://", "localhost"},
      {"chrome-extension://abcdefgh", "localhost"},
  };
  for (const Case& c : cases) EXPECT_FALSE(isOriginAllowed(c.origin, c.host)) << describe(c);
}

}  // namespace
}  // namespace tarvel
