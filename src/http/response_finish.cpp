// See response_finish.hpp.
#include "http/response_finish.hpp"

#include "http/http_date.hpp"
#include "messages.hpp"

namespace tarvel {

std::string httpServerName() {
  std::string name(serverName);
  name += '/';
  name += serverVersion;
  return name;
}

// Anything below 200 (such as 101) has no body, and neither do 204 and 304.
bool statusHasBody(int status) {
  return status >= 200 && status != 204 && status != 304;
}

HttpResponse badRequestResponse() {
  return textResponse(400, "Bad Request", "Bad Request", "text/plain; charset=utf-8");
}

HttpResponse handlerFailedResponse() {
  return textResponse(500, "Internal Server Error", "Something went wrong",
                      "text/plain; charset=utf-8");
}

HttpResponse finishResponse(std::string_view method, std::optional<HttpResponse> answer,
                            std::time_t now) {
  // An empty answer means the handler failed.
  HttpResponse r = answer ? std::move(*answer) : handlerFailedResponse();
  r.headers.emplace_back("Server", httpServerName());
  r.headers.emplace_back("Date", formatHttpDate(now));
  const bool hasBody = statusHasBody(r.status);
  if (hasBody) {
    // A set file takes precedence over the string body for the length.
    const std::uint64_t length = r.file ? r.fileSize : r.body.size();
    r.headers.emplace_back("Content-Length", std::to_string(length));
  }
  // Runs after the length is computed, so HEAD still reports the GET length while sending nothing.
  if (!hasBody || method == "HEAD") {
    r.body.clear();
    r.file.reset();
    r.fileSize = 0;
  }
  return r;
}

}  // namespace tarvel
