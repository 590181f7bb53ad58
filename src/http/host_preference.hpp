// Listening addresses: the host text of the command line becomes a host
// preference ("*", "*4", "!4", "*6", "!6" or a named host), and the port
// text a port number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel {

enum class HostKind {
  Any,           ///< "*": the wildcard addresses in resolution order
  AnyIPv4First,  ///< "*4"
  IPv4Only,      ///< "!4"
  AnyIPv6First,  ///< "*6"
  IPv6Only,      ///< "!6"
  Named,         ///< any other text: a host name or literal address
};

struct HostPreference {
  HostKind kind;
  std::string name;  ///< the host text, for Named
  friend bool operator==(const HostPreference&, const HostPreference&) = default;
};

/// Compares the whole text with the five wildcard forms.
HostPreference hostPreference(std::string_view hostText);

/// The port number of a port text: optional blanks, any number of matching
/// parentheses, an optional minus sign (blanks may follow it), then decimal
/// digits, "0x"/"0X" and hex digits, or "0o"/"0O" and octal digits, then
/// optional blanks. Throws StartError for anything else and for numbers
/// outside 0 to 65535.
std::int64_t readPort(std::string_view portText);

}  // namespace tarvel
