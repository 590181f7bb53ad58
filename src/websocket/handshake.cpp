// See handshake.hpp.
#include "websocket/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "ascii_case.hpp"
#include "messages.hpp"
#include "protocol/base64.hpp"

namespace tarvel {

namespace {

// webSocketAccept appends this fixed text to the client's key before hashing, so it must match
// byte for byte the text that WebSocket clients append.
constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Strips only spaces and tabs at both ends; an all-blank input yields an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// Whether any Connection header lists the token "upgrade".
bool connectionHasUpgrade(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "Connection")) continue;
    std::string_view rest = value;
    // Walks the comma-separated list, so "keep-alive, Upgrade" yields "keep-alive" and then
    // "Upgrade", which matches ignoring case; a trailing comma leaves an empty rest and ends the
    // loop.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (iequals(trim(rest.substr(0, comma)), "upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

/// Whether `key` is the Base64 form of exactly 16 bytes.
bool isValidKey(std::string_view key) {
  // Sixteen bytes pad to 18, and 18 * 4 / 3 = 24 characters ending in "==", so any other length or
  // ending is refused before decoding.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  unsigned char decoded[18];
  // EVP_DecodeBlock counts the padding as data: 24 characters give 18 bytes,
  // of which the last two are the padding's.
  if (::EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24) != 18)
    return false;
  // The last data character must leave no bits over for a 17th byte.
  static constexpr std::string_view lastChars = "AQgw";
  // In the last data character only the top two bits belong to the 16th byte, so its low four
  // Base64 bits must be zero.
  return lastChars.find(key[21]) != std::string_view::npos;
}

HttpResponse badHandshake(std::string_view why, bool versionHeader) {
  HttpResponse r;
  r.status = 400;
  r.reason = "Bad Request";
  // Only the version failure advertises 13, telling the client which version it can retry with.
  if (versionHeader) r.headers.emplace_back("Sec-WebSocket-Version", "13");
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = "Bad WebSocket handshake: ";
  r.body += why;
  return r;
}

/// A refusal carries no headers of its own, only its status line and body.
HttpResponse bareRefusal(int status, std::string reason, std::string body) {
  HttpResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

}  // namespace

// For a 24-character key, 60 bytes are hashed; the 20-byte SHA-1 digest encodes to 28 Base64
// characters.
std::string webSocketAccept(std::string_view key) {
  std::string input(key);
  input += acceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The checks run in this order, and the response names the first one that fails.
HandshakeAnswer answerHandshake(const HttpRequest& request) {
  if (request.method != "GET") return {false, badHandshake("method is not GET", false)};
  if (!connectionHasUpgrade(request))
    return {false, badHandshake("Connection header lacks \"upgrade\"", false)};
  const auto version = request.header("Sec-WebSocket-Version");
  if (!version || trim(*version) != "13")
    return {false, badHandshake("Sec-WebSocket-Version is not 13", true)};
  const auto key = request.header("Sec-WebSocket-Key");
  // The key is trimmed both here and for the accept value, so surrounding blanks never reach the
  // hash.
  if (!key || !isValidKey(trim(*key)))
    return {false, badHandshake("bad or missing Sec-WebSocket-Key", false)};
  HttpResponse r;
  r.status = 101;
  r.reason = "Switching Protocols";
  r.headers = {{"Upgrade", "websocket"},
               {"Connection", "Upgrade"},
               {"Sec-WebSocket-Accept", webSocketAccept(trim(*key))}};
  return {true, std::move(r)};
}

bool isEndpointTarget(std::string_view target) {
  // This is a prefix comparison on the path before the first "?", so any path that merely starts
  // with wsPath is taken.
  const std::string_view path = target.substr(0, target.find('?'));
  return path.substr(0, wsPath.size()) == wsPath;
}

HttpResponse refusalResponse() {
  return bareRefusal(400, "Bad Request", "404 Not Found");
}

HttpResponse originRefusalResponse() {
  return bareRefusal(403, "Forbidden", "403 Forbidden");
}

}  // namespace tarvel
