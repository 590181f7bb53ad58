// The server side of the WebSocket opening handshake: checks an upgrade
// request and makes the HTTP response to it, accepting or refusing. Pure
// apart from SHA-1 and Base64, which come from OpenSSL. The responses are
// written like every other HTTP/1.1 response, with Server and Date.
#pragma once

#include <string>
#include <string_view>

#include "http/request_response.hpp"

namespace tarvel {

/// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string webSocketAccept(std::string_view key);

/// What to answer an upgrade request with.
struct HandshakeAnswer {
  bool accepted = false;
  HttpResponse response;
};

/// Checks the handshake (method GET, a Connection header with the "upgrade"
/// token, Sec-WebSocket-Version 13, a Sec-WebSocket-Key of 16 bytes in
/// Base64) and gives the 101 response without a sub-protocol or any extra
/// header, or a 400 response naming the first check that failed. The caller
/// has already seen "Upgrade: websocket".
HandshakeAnswer answerHandshake(const HttpRequest& request);

/// Whether the endpoint takes a request for `target` (the raw path and query
/// as received): the path up to its first "?" begins with "/serial", compared
/// byte by byte, case and percent-escapes included.
bool isEndpointTarget(std::string_view target);

/// The endpoint's refusal of an upgrade request: 400 "Bad Request" with the
/// body "404 Not Found" and no header of its own.
HttpResponse refusalResponse();

/// The refusal of an upgrade request from a page of another origin, in the
/// same form: 403 "Forbidden" with the body "403 Forbidden".
HttpResponse originRefusalResponse();

}  // namespace tarvel
