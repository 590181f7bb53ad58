// See http1_response.hpp.
#include "http/http1_response.hpp"

#include "http/http_date.hpp"
#include "messages.hpp"

namespace tarvel {

namespace {

/// A reason phrase for the statuses we send when the handler gave none.
const char* defaultReason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

HttpResponse plainText(int status, std::string reason, std::string body) {
  return textResponse(status, std::move(reason), std::move(body), "text/plain; charset=utf-8");
}

}  // namespace

std::string httpServerName() {
  std::string name(serverName);
  name += '/';
  name += serverVersion;
  return name;
}

bool statusHasBody(int status) {
  return status >= 200 && status != 204 && status != 304;
}

std::string responseHead(const HttpResponse& response, std::uint64_t bodySize, bool keepAlive,
                         unsigned minor, std::time_t now) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += response.reason.empty() ? defaultReason(response.status) : response.reason;
  head += "\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "Server: ";
  head += httpServerName();
  head += "\r\nDate: ";
  head += formatHttpDate(now);
  head += "\r\n";
  if (statusHasBody(response.status)) {
    head += "Content-Length: ";
    head += std::to_string(bodySize);
    head += "\r\n";
  }
  // HTTP/1.1 stays open unless told; HTTP/1.0 closes unless told.
  if (!keepAlive && minor >= 1) head += "Connection: close\r\n";
  if (keepAlive && minor == 0) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

HttpResponse badRequestResponse() {
  return plainText(400, "Bad Request", "Bad Request");
}

HttpResponse handlerFailedResponse() {
  return plainText(500, "Internal Server Error", "Something went wrong");
}

}  // namespace tarvel
