// finishResponse: what every answer carries, and which answers keep a body.
#include "http/response_finish.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tarvel {
namespace {

// A fixed clock, so the Date header can be compared with a constant string.
constexpr std::time_t now = 784111777;

// Exact name match, first occurrence; the tests control the spelling of every header they look
// for.
std::optional<std::string> header(const HttpResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

// A response whose body is a file of `size` bytes. The descriptor is -1, so no file on disk is
// needed; only whether the pointer survives is checked.
HttpResponse withFile(int status, std::uint64_t size) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"ETag", "tag"}};
  r.file = std::make_shared<const FileDescriptor>(-1);
  r.fileSize = size;
  return r;
}

// Each row gives the expected Content-Length, the body left to send and whether the file is kept.
// For example, the 404 body "File not found" has 14 bytes, and HEAD keeps "14" but empties the
// body.
TEST(FinishResponse, BodyAndLengthByMethodAndStatus) {
  const struct {
    const char* method;
    HttpResponse answer;
    std::optional<std::string> length;  ///< Content-Length, if any
    std::string body;                   ///< the body left to send
    bool file;                          ///< whether the file is left to send
  } cases[] = {
      {"GET", textResponse(404, "", "File not found", "text/plain"), "14", "File not found", false},
      {"HEAD", textResponse(404, "", "File not found", "text/plain"), "14", "", false},
      {"POST", textResponse(405, "", "Only GET or HEAD is supported", "text/plain"), "29",
       "Only GET or HEAD is supported", false},
      {"GET", withFile(200, 11), "11", "", true},
      {"HEAD", withFile(200, 11), "11", "", false},
      {"GET", withFile(304, 11), std::nullopt, "", false},
      {"GET", textResponse(304, "", "ignored", "text/plain"), std::nullopt, "", false},
      {"GET", textResponse(204, "", "ignored", "text/plain"), std::nullopt, "", false},
      {"GET", textResponse(101, "", "", "text/plain"), std::nullopt, "", false},
      {"", textResponse(400, "", "Bad Request", "text/plain"), "11", "Bad Request", false},
  };
  for (const auto& c : cases) {
    // Labels any failure with method and status, since several rows share both.
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.answer.status));
    const HttpResponse r = finishResponse(c.method, c.answer, now);
    EXPECT_EQ(r.status, c.answer.status);
    EXPECT_EQ(header(r, "Content-Length"), c.length);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.file != nullptr, c.file);
    // The answer's own headers first, then the server's.
    ASSERT_GE(r.headers.size(), c.answer.headers.size() + 2);
    // finishResponse only appends, so the answer's first header stays first.
    EXPECT_EQ(r.headers.front(), c.answer.headers.front());
    EXPECT_EQ(header(r, "Server"), "Tarvel/0.6.0.0");
    EXPECT_EQ(header(r, "Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
  }
}

TEST(FinishResponse, NoAnswerIsTheServerError) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // With no answer, both GET and HEAD must get the server's own 500.
    const HttpResponse r = finishResponse(method, std::nullopt, now);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    // "Something went wrong" is 20 bytes, and the header keeps that length for HEAD too.
    EXPECT_EQ(header(r, "Content-Length"), "20");
    EXPECT_EQ(r.body, std::string(method) == "HEAD" ? "" : "Something went wrong");
  }
}

}  // namespace
}  // namespace tarvel
