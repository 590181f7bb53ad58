// See http1_response.hpp.
#include "http/http1_response.hpp"

namespace tarvel {

namespace {

/// A reason phrase for the statuses we send when the handler gave none.
const char* defaultReason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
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
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

}  // namespace

std::string responseHead(const HttpResponse& finished, bool keepAlive, unsigned minor) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(finished.status);
  head += ' ';
  head += finished.reason.empty() ? defaultReason(finished.status) : finished.reason;
  head += "\r\n";
  for (const auto& [name, value] : finished.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // HTTP/1.1 stays open unless told; HTTP/1.0 closes unless told.
  if (!keepAlive && minor >= 1) head += "Connection: close\r\n";
  if (keepAlive && minor == 0) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

}  // namespace tarvel
