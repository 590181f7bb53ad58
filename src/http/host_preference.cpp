// See host_preference.hpp.
#include "http/host_preference.hpp"

#include <cctype>

#include "exceptions.hpp"

namespace tarvel {

// Only the whole text is compared, so "* " or "*46" become Named, and so does the empty text.
HostPreference hostPreference(std::string_view t) {
  if (t == "*") return {HostKind::Any, {}};
  if (t == "*4") return {HostKind::AnyIPv4First, {}};
  if (t == "!4") return {HostKind::IPv4Only, {}};
  if (t == "*6") return {HostKind::AnyIPv6First, {}};
  if (t == "!6") return {HostKind::IPv6Only, {}};
  return {HostKind::Named, std::string(t)};
}

namespace {

bool isBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

struct PortReader {
  std::string_view s;
  std::size_t i = 0;

  void skipBlanks() {
    while (i < s.size() && isBlank(s[i])) ++i;
  }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // literal := blanks ( "(" literal ")" | number ) blanks
  bool literal(std::int64_t& out, int depth) {
    skipBlanks();
    if (depth < 64 && eat('(')) {
      if (!literal(out, depth + 1) || !eat(')')) return false;
    } else if (!number(out)) {
      return false;
    }
    skipBlanks();
    return true;
  }
  bool number(std::int64_t& out) {
    // Blanks may follow the minus sign, but not a second minus: "--1" fails because no digit
    // follows.
    bool negative = eat('-');
    if (negative) skipBlanks();
    int base = 10;
    // With a prefix, i moves past it and start follows, so "0x" alone finds no digits and is
    // refused. A lone "0" is too short for a prefix and reads as decimal.
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16;
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) base = 8;
    if (base != 10) i += 2;
    std::size_t start = i;
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
      int d;
      char c = s[i];
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      // A digit too large for the base stops the loop at that character. For "0o8", i equals start
      // and the number fails; for "8080a", readPort finds text left over.
      if (d >= base) break;
      // Anything above 65535 is refused anyway; stop growing before overflow.
      if (value <= 1'000'000) value = value * base + d;
    }
    if (i == start) return false;
    out = negative ? -value : value;
    return true;
  }
};

}  // namespace

// The literal must use up the whole text. In "80 80" the first literal stops before the second
// "80", so the text is refused.
std::int64_t readPort(std::string_view portText) {
  PortReader r{portText};
  std::int64_t value = 0;
  if (!r.literal(value, 0) || r.i != portText.size())
    throw StartError("invalid port number: \"" + std::string(portText) + "\"");
  if (value < 0 || value > 65535)
    throw StartError("port number out of range (0 to 65535): \"" + std::string(portText) + "\"");
  return value;
}

}  // namespace tarvel
