// The HTTP/1.1 form of a response head, and the server's own error
// responses. Pure, so the bytes on the wire can be tested without sockets.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "http/request_response.hpp"

namespace tarvel {

/// "Tarvel/0.6.0.0": the Server header of every response.
std::string httpServerName();

/// Whether a response with `status` has a body (not 1xx, 204 or 304).
bool statusHasBody(int status);

/// The status line and headers, ended by the empty line: the response's own
/// headers, then Server, Date (`now`), Content-Length (`bodySize`, only when
/// the status has a body) and the Connection header a client of HTTP/1.`minor`
/// needs to know whether the connection stays open.
std::string responseHead(const HttpResponse& response, std::uint64_t bodySize, bool keepAlive,
                         unsigned minor, std::time_t now);

/// The server's answer to a malformed request: 400 "Bad Request".
HttpResponse badRequestResponse();
/// The server's answer when a handler fails: 500 "Something went wrong".
HttpResponse handlerFailedResponse();

}  // namespace tarvel
