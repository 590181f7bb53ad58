// The HTTP/1.1 form of a finished response's head. Pure, so the bytes on the
// wire can be tested without sockets.
#pragma once

#include <string>

#include "http/request_response.hpp"

namespace tarvel {

/// The status line and headers of `finished` (see finishResponse), ended by
/// the empty line, with the Connection header a client of HTTP/1.`minor`
/// needs to know whether the connection stays open.
std::string responseHead(const HttpResponse& finished, bool keepAlive, unsigned minor);

}  // namespace tarvel
