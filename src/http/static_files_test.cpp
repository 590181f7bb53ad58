// The static-file rules, run as the server runs them: serveStaticFileInPool
// in a file pool, awaited on an io_context.
#include "http/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <system_error>

#include "http/entity_tag.hpp"
#include "http/file_work.hpp"
#include "http/http_date.hpp"
#include "http/mime_types.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

/// The answer serveStaticFileInPool gives in `pool`, its client watch giving
/// `stop`; what it throws is thrown.
HttpResponse answerInPool(const std::shared_ptr<FilePool>& pool, std::string publicDir,
                          HttpRequest request, std::stop_token stop = {}) {
  // A fresh io_context serves each call, so no state passes between requests. The client watch is
  // a callable that returns the same `stop` token on every call. With a token stopped beforehand,
  // the watch reports a departed client from the start.
  asio::io_context io;
  std::optional<HttpResponse> answer;
  std::exception_ptr failure;
  asio::co_spawn(io,
                 serveStaticFileInPool(pool, std::move(publicDir), std::move(request),
                                       [stop] { return stop; }),
                 [&](std::exception_ptr e, HttpResponse r) {
                   // The handler stores exactly one of the two results. On failure the response it
                   // is given is dropped, so `answer` stays empty and `failure` is rethrown below.
                   failure = e;
                   if (!e) answer = std::move(r);
                 });
  // run() keeps going until the io_context has no work left, and the spawned coroutine's
  // completion is part of that work. So when run() returns, the handler has already stored its
  // result.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*answer);
}

/// A temporary directory holding the public directory "www" and, beside it,
/// a file that must never be served.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why it is handed the string's own
    // writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "tarvel-static-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top = tmpl;
    www = top / "www";
    fs::create_directories(www);
    // This file lies outside the public directory. Each traversal test aims at it, and it must
    // never appear in an answer.
    write(top / "secret.txt", "top secret");
  }
  // Removing `top` also removes the file outside "www", so nothing is left behind between tests.
  void TearDown() override { fs::remove_all(top); }

  // Missing parent directories are created first, so a nested path such as sub/deep/x.js can be
  // written in one call. The temporary stream is closed at the end of the statement, so the file
  // is complete before anything is requested.
  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Every request goes through the fixture's pool and its "www" directory. The default is a GET
  // with no headers.
  HttpResponse get(std::string target, std::string method = "GET",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return answerInPool(pool, www.string(),
                        HttpRequest{std::move(method), std::move(target), std::move(headers)});
  }

  // Returns the first header whose name matches exactly, with case counted. "<absent>" lets a test
  // assert that a header is missing with a plain equality check.
  static std::string header(const HttpResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return "<absent>";
  }

  fs::path top, www;
  std::shared_ptr<FilePool> pool = std::make_shared<FilePool>(2, 1);
};

/// Everything `fd` holds, read from its start.
std::string contentOf(int fd) {
  // pread at offset out.size() reads from the start without moving the descriptor's own offset, so
  // the descriptor can be read again later. The loop ends at end of file (0) or on error (-1).
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

/// The body the server would send: a small file's content is read with its
/// tag, a larger one is streamed from its descriptor.
std::string bodyOf(const HttpResponse& r) {
  // The content is cut to fileSize, the size taken when the file was opened, so growth after the
  // open does not show. Without a descriptor, the in-memory body is what is sent.
  return r.file ? contentOf(r.file->fd).substr(0, r.fileSize) : r.body;
}

// The handler's generated answers carry no file path and no descriptor, and their first header is
// Content-Type.
void expectPlain(const HttpResponse& r, int status, std::string_view body,
                 std::string_view type = "text/plain") {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_TRUE(r.filePath.empty());
  EXPECT_EQ(r.file, nullptr);
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"Content-Type", type}));
}

TEST_F(StaticFiles, OnlyGetAndHeadAreServed) {
  write(www / "a.txt", "x");
  // Lowercase "get" and mixed-case "Head" are refused too, so the method is matched exactly, byte
  // for byte.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", "Head"}) {
    SCOPED_TRACE(method);
    const HttpResponse r = get("/a.txt", method);
    expectPlain(r, 405, "Only GET or HEAD is supported");
    EXPECT_EQ(header(r, "Allow"), "GET, HEAD");
  }
  // The method is refused before the path is looked at.
  expectPlain(get("/../secret.txt", "POST"), 405, "Only GET or HEAD is supported");
}

TEST_F(StaticFiles, ServesAFileWithCacheHeadersAndContentTag) {
  write(www / "hello.txt", "hello world");
  const HttpResponse r = get("/hello.txt");
  EXPECT_EQ(r.status, 200);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "text/plain"},
      {"Cache-Control", "public, max-age=31536000"},
      {"Expires", "Thu, 31 Dec 2037 23:55:55 GMT"},
      {"ETag", "XrY7u+Ae7tCTyyK7j1rNww=="},
  };
  // The whole header list is compared, so order matters and no extra header may appear. For
  // example, no Last-Modified header is sent when a tag is present.
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(r.filePath, (www / "hello.txt").string());
  // Small enough to be read with its tag.
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.file, nullptr);

  // HEAD is answered as GET; the body is left out when the response is finished.
  const HttpResponse head = get("/hello.txt", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, expected);
  EXPECT_EQ(head.body, "hello world");
}

TEST_F(StaticFiles, FilesOverTheSmallLimitAreStreamedFromTheirDescriptor) {
  // Exactly smallFileLimit bytes is still read whole, because the limit is inclusive. One byte
  // more, or three times the limit, is streamed instead.
  for (const std::uint64_t size : {smallFileLimit, smallFileLimit + 1, 3 * smallFileLimit}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'x');
    write(www / "f.bin", content);
    const HttpResponse r = get("/f.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.file != nullptr, size > smallFileLimit);
    EXPECT_EQ(bodyOf(r), content);
    // A streamed file's tag must equal the tag of the same bytes hashed in memory, so hashing from
    // the file and hashing in memory agree.
    EXPECT_EQ(header(r, "ETag"), contentEntityTag(content));
  }
}

TEST_F(StaticFiles, AClientThatLeftAbandonsOnlyTheHashing) {
  write(www / "small.txt", "small");
  write(www / "large.bin", std::string(smallFileLimit + 1, 'x'));
  std::stop_source left;
  // The stop is requested before any request is made. The small file and the 404 still get
  // answers; only the large file's hashing sees the stop.
  left.request_stop();
  // Answered in one quick job, without watching the client.
  EXPECT_EQ(answerInPool(pool, www.string(), {"GET", "/small.txt", {}}, left.get_token()).body,
            "small");
  EXPECT_EQ(answerInPool(pool, www.string(), {"GET", "/missing", {}}, left.get_token()).status,
            404);
  // No answer for nobody: the hashing ends with an error, not with a
  // response validated by date.
  try {
    answerInPool(pool, www.string(), {"GET", "/large.bin", {}}, left.get_token());
    // Reached only when no exception was thrown.
    ADD_FAILURE() << "an abandoned hashing gave an answer";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::operation_canceled);
  }
}

TEST_F(StaticFiles, DecodesSegmentsAndIgnoresTheQuery) {
  write(www / "my file.txt", "hello world");
  write(www / "sub" / "deep" / "x.js", "x");
  EXPECT_EQ(get("/my%20file.txt").filePath, (www / "my file.txt").string());
  // Everything after "?" is dropped before the path is checked, even a "../.." inside the query.
  EXPECT_EQ(get("/my%20file.txt?v=2&b=/../..").status, 200);
  const HttpResponse js = get("/sub/deep/x.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(header(js, "Content-Type"), "text/javascript");
}

TEST_F(StaticFiles, RefusesSegmentsThatCouldLeaveTheDirectory) {
  // These files are written so that a 403 for them cannot come from the file being absent.
  write(www / ".hidden", "h");
  write(www / "sub" / ".git" / "config", "c");
  write(www / "a:b", "colon");
  write(www / "x\\y", "backslash");
  fs::create_directories(www / "sub");
  const char* targets[] = {
      "/.hidden",
      "/..",
      "/../secret.txt",
      "/sub/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2e/secret.txt",
      "/.%2e/secret.txt",
      "/sub/.git/config",
      "/.",
      "/./hello",
      "/..%2fsecret.txt",
      "/sub%2f..%2f..%2fsecret.txt",
      "/%2Fetc%2Fpasswd",
      "/..%5csecret.txt",
      "/x%5cy",
      "/x\\y",
      "/a:b",
      "/a%3ab",
      "/C%3A",
      "/%00",
      "/hello.txt%00.png",
      "/sub/%2e",
      "/.well-known/x",
      "/sub/..?x=1",
  };
  // Each target must get the same 403 body. The list covers dot segments written raw or
  // percent-encoded, encoded slashes and backslashes, colons, NUL bytes, and any segment that
  // starts with a dot.
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    expectPlain(get(target), 403, "Forbidden");
  }
  // HEAD is refused alike.
  expectPlain(get("/..", "HEAD"), 403, "Forbidden");
}

TEST_F(StaticFiles, MalformedEscapesAreBadRequests) {
  // The cases are a lone "%", a "%" followed by a single hex digit, and a "%" followed by non-hex
  // characters. The body and the charset in Content-Type differ from the handler's other plain
  // answers.
  for (const char* target : {"/%", "/%4", "/a%zz", "/%g0/x", "/ok/%2"}) {
    SCOPED_TRACE(target);
    // The same 400 as for any other malformed request.
    expectPlain(get(target), 400, "Bad Request", "text/plain; charset=utf-8");
  }
}

TEST_F(StaticFiles, EmptySegmentsRedirectToThePathWithoutThem) {
  write(www / "a" / "b", "b");
  const std::pair<const char*, const char*> cases[] = {
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a//b/", "/a/b/"},
      {"/a///", "/a/"},
      {"//", "/"},
      {"///", "/"},
      {"//a?x=1&y", "/a?x=1&y"},
      {"//evil.example/x", "/evil.example/x"},
      {"/my%20dir//f", "/my%20dir/f"},
  };
  // The Location keeps the query and the raw escapes. "//evil.example/x" turns into a one-slash
  // path, so the Location never starts with "//", which would be read as a reference to another
  // host.
  for (auto [target, location] : cases) {
    SCOPED_TRACE(target);
    const HttpResponse r = get(target);
    expectPlain(r, 301, "Redirect");
    EXPECT_EQ(header(r, "Location"), location);
  }
  // A single trailing slash is no empty segment in the middle.
  EXPECT_NE(get("/a/").status, 301);
}

TEST_F(StaticFiles, IndexFilesInOrder) {
  // With no index file present, the root gives 404. index.html then takes priority over index.htm
  // once both exist, following the order of staticIndexFiles.
  EXPECT_EQ(get("/").status, 404);
  write(www / "index.htm", "htm");
  HttpResponse r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.filePath, (www / "index.htm").string());
  EXPECT_EQ(header(r, "Content-Type"), "text/html");

  write(www / "index.html", "<h1>html</h1>");
  r = get("/");
  EXPECT_EQ(r.filePath, (www / "index.html").string());
  EXPECT_EQ(header(r, "ETag"), "YLcKvx6nzsE/tL7yJTi/HA==");
  EXPECT_EQ(bodyOf(r), "<h1>html</h1>");
  EXPECT_EQ(get("/?q=1").filePath, (www / "index.html").string());
}

TEST_F(StaticFiles, DirectoryWithoutSlashRedirectsToTheRawPathWithSlash) {
  write(www / "docs" / "index.html", "docs");
  write(www / "my dir" / "index.htm", "docs");
  // The Location is built from the raw path plus "/": "%20" stays escaped and the query is
  // dropped, for HEAD as well as GET.
  HttpResponse r = get("/docs");
  expectPlain(r, 301, "Redirect");
  EXPECT_EQ(header(r, "Location"), "/docs/");
  EXPECT_EQ(header(get("/docs?x=1"), "Location"), "/docs/");
  EXPECT_EQ(header(get("/my%20dir"), "Location"), "/my%20dir/");
  EXPECT_EQ(header(get("/docs", "HEAD"), "Location"), "/docs/");

  r = get("/docs/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.filePath, (www / "docs" / "index.html").string());
}

TEST_F(StaticFiles, NothingFound) {
  fs::create_directories(www / "empty");
  // A directory named index.html does not count as an index file. A regular file asked for with a
  // trailing slash gives 404, and "/serial" is not special here.
  fs::create_directories(www / "fake" / "index.html");  // a directory, not a file
  write(www / "file.txt", "f");
  for (const char* target :
       {"/missing", "/missing/", "/empty", "/empty/", "/fake/", "/fake", "/file.txt/", "/serial"}) {
    SCOPED_TRACE(target);
    expectPlain(get(target), 404, "File not found");
  }
}

TEST_F(StaticFiles, MissingPublicDirectoryGivesNotFound) {
  fs::remove_all(www);
  expectPlain(get("/"), 404, "File not found");
  expectPlain(get("/index.html"), 404, "File not found");
}

TEST_F(StaticFiles, EmptyPublicDirectoryNameMeansTheCurrentDirectory) {
  write(top / "here.txt", "x");
  const fs::path before = fs::current_path();
  fs::current_path(top);
  // With an empty public directory, paths are resolved from "./". So "/etc/passwd" means
  // ./etc/passwd, which does not exist, hence 404.
  const HttpResponse r = answerInPool(pool, "", HttpRequest{"GET", "/here.txt", {}});
  const HttpResponse root = answerInPool(pool, "", HttpRequest{"GET", "/etc/passwd", {}});
  // The working directory is restored before the checks, so later tests run where they started.
  fs::current_path(before);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.filePath, "./here.txt");
  EXPECT_EQ(root.status, 404);
}

TEST_F(StaticFiles, MatchingIfNoneMatchGivesNotModified) {
  write(www / "hello.txt", "hello world");
  const std::string tag = header(get("/hello.txt"), "ETag");

  // The header name is matched without regard to case: the lowercase "if-none-match" here and
  // "If-None-Match" below both give 304. A 304 carries the tag but no Content-Type and no body.
  HttpResponse r = get("/hello.txt", "GET", {{"if-none-match", tag}});
  EXPECT_EQ(r.status, 304);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.file, nullptr);
  EXPECT_EQ(header(r, "ETag"), tag);
  EXPECT_EQ(header(r, "Content-Type"), "<absent>");
  EXPECT_EQ(get("/hello.txt", "HEAD", {{"If-None-Match", tag}}).status, 304);

  // Byte for byte: a quoted, weak or listed tag is another tag.
  for (std::string other : {"\"" + tag + "\"", "W/" + tag, tag + ", x", std::string("*")})
    EXPECT_EQ(get("/hello.txt", "GET", {{"If-None-Match", other}}).status, 200) << other;

  write(www / "hello.txt", "changed");
  // After the content changes, the old tag no longer matches, so the full new file is sent.
  r = get("/hello.txt", "GET", {{"If-None-Match", tag}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "ETag"), "iXffrC+OBMuW5miCI19aug==");
  EXPECT_EQ(bodyOf(r), "changed");
}

TEST_F(StaticFiles, ResponseKeepsTheFileItWasTaggedFromWhenTheNameIsReplaced) {
  const std::pair<std::string, std::string> versions[] = {
      {"old content", "new, longer content"},  // read whole with the tag
      {std::string(smallFileLimit + 10, 'o'), std::string(2 * smallFileLimit, 'n')},  // streamed
  };
  for (const auto& [old, fresh] : versions) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(old.size()));
      write(www / "app.js", old);
      const HttpResponse r = get("/app.js", method);

      // A deploy puts a new version in place while the response is on its way.
      write(top / "app.js.new", fresh);
      fs::rename(top / "app.js.new", www / "app.js");

      // The body the server sends is still the content the tag was taken from.
      EXPECT_EQ(bodyOf(r), old);
      EXPECT_EQ(header(r, "ETag"), contentEntityTag(old));

      // The next request sees the new file.
      const HttpResponse next = get("/app.js", method);
      EXPECT_EQ(bodyOf(next), fresh);
      EXPECT_EQ(header(next, "ETag"), contentEntityTag(fresh));
    }
  }
}

TEST_F(StaticFiles, UnreadableFileIsValidatedByModificationTime) {
  // /proc/self/mem is a regular file that opens but fails on the first read,
  // even for root: its tag cannot be computed.
  fs::create_symlink("/proc/self/mem", www / "mem.bin");
  struct stat st {};
  // stat follows the symlink, so this is the same modification time the handler reads.
  ASSERT_EQ(::stat((www / "mem.bin").c_str(), &st), 0);
  const std::string modified = formatHttpDate(st.st_mtime);

  HttpResponse r = get("/mem.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "ETag"), "<absent>");
  EXPECT_EQ(header(r, "Last-Modified"), modified);
  EXPECT_EQ(header(r, "Cache-Control"), "public, max-age=31536000");

  // An exact date match gives 304 with no file attached. A date one second earlier, or text that
  // does not parse as a date, gives the full 200.
  r = get("/mem.bin", "GET", {{"If-Modified-Since", modified}});
  EXPECT_EQ(r.status, 304);
  EXPECT_TRUE(r.filePath.empty());
  EXPECT_EQ(get("/mem.bin", "GET", {{"If-Modified-Since", formatHttpDate(st.st_mtime - 1)}}).status,
            200);
  EXPECT_EQ(get("/mem.bin", "GET", {{"If-Modified-Since", "yesterday"}}).status, 200);
}

TEST_F(StaticFiles, WhatTheNameGivesWhenOpenedCountsAndTheOpenNeverBlocks) {
  // Each name was a regular file when looked up; by the open it may be
  // something else.
  write(www / "file.txt", "12345");
  fs::create_directories(www / "dir");
  ASSERT_EQ(::mkfifo((www / "fifo").c_str(), 0600), 0);
  // 1234 is passed as the lookup time. It matters only for a file that has gone, whose FoundFile
  // keeps it.
  const auto open = [](const fs::path& p) { return openFoundFile(p.string(), 1234); };

  // A FIFO without a writer: a plain open would wait for one for ever.
  auto opening = std::async(std::launch::async, open, www / "fifo");
  const bool returned = opening.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // If the open did block, opening a writer lets it return. Without this, destroying the
  // std::async future would wait for ever. The temporary descriptor is closed at once.
  if (!returned) FileDescriptor writer(::open((www / "fifo").c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_TRUE(returned) << "opening a FIFO blocked";
  EXPECT_EQ(opening.get(), std::nullopt);

  EXPECT_EQ(open(www / "dir"), std::nullopt);

  const std::optional<FoundFile> file = open(www / "file.txt");
  ASSERT_TRUE(file && file->file);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(contentOf(file->file->fd), "12345");

  // Gone since the lookup: served as a file that cannot be read.
  const std::optional<FoundFile> gone = open(www / "gone.txt");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->file, nullptr);
  EXPECT_EQ(gone->modified, 1234);
}

TEST(EntityTag, HashesTheWholeFileAcrossChunks) {
  const fs::path p = fs::temp_directory_path() / ("tarvel-tag-" + std::to_string(::getpid()));
  std::ofstream(p, std::ios::binary) << std::string(1000000, 'a');
  // A million bytes hashed from the file and the same bytes hashed in memory must give the same
  // tag.
  EXPECT_EQ(fileEntityTag(p.string()), "dwfWrk4CfHDuoqk1wilvIQ==");
  EXPECT_EQ(contentEntityTag(std::string(1000000, 'a')), "dwfWrk4CfHDuoqk1wilvIQ==");
  // An abandoned request's hashing gives no tag.
  {
    const FileDescriptor file(::open(p.c_str(), O_RDONLY));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(fileEntityTag(file.fd, stop.get_token()), std::nullopt);
  }
  fs::remove(p);
  // A path that no longer exists gives no tag.
  EXPECT_EQ(fileEntityTag(p.string()), std::nullopt);
}

TEST(MimeTypes, ByLastExtensionWithoutRegardToCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"INDEX.HTM", "text/html"},
      {"style.css", "text/css"},
      {"app.js", "text/javascript"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"Photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"m.wasm", "application/wasm"},
      {"f.woff2", "font/woff2"},
      {"doc.pdf", "application/pdf"},
      {"clip.mp4", "video/mp4"},
      {"a.tar.gz", "application/gzip"},
      {"README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"/srv/www.x/readme.txt", "text/plain"},
  };
  // Only the last extension counts, with case ignored. A dot in a directory name or a trailing dot
  // gives the default type.
  for (auto [name, type] : cases) EXPECT_EQ(mimeTypeFor(name), type) << name;
}

TEST(HttpDate, FormatsAndParsesImfFixdate) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // This is the Expires value the handler sends.
  EXPECT_EQ(formatHttpDate(2145916555), "Thu, 31 Dec 2037 23:55:55 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // Only IMF-fixdate parses. The obsolete forms, an unknown month, a zone other than GMT and a
  // single-digit day are all rejected.
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 6 Nov 1994 08:49:37 GMT"})
    EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tarvel
