// The one place where a response is finished before it goes out, for
// HTTP/1.1 and HTTP/2 alike: which answers carry a body, Content-Length,
// Server, Date, and the server's own 400 and 500 answers. The protocols only
// encode what comes out of here, so they cannot drift apart.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_response.hpp"

namespace tarvel {

/// "Tarvel/0.6.0.0": the Server header of every response.
std::string httpServerName();

/// Whether a response with `status` has a body (not 1xx, 204 or 304).
bool statusHasBody(int status);

/// The server's answer to a malformed request: 400 "Bad Request".
HttpResponse badRequestResponse();
/// The server's answer when a handler fails: 500 "Something went wrong".
HttpResponse handlerFailedResponse();

/// `answer` as it goes out for a request with `method`; the 500 answer when
/// there is none (the handler failed). Server, Date (`now`) and, for a status
/// with a body, Content-Length (of the body or of the file, for HEAD as for
/// GET) are appended to its headers. The body, or the file, is kept only
/// where one is sent: not for HEAD, nor for a status without a body.
HttpResponse finishResponse(std::string_view method, std::optional<HttpResponse> answer,
                            std::time_t now);

}  // namespace tarvel
