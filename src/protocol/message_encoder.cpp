// Written straight into the output buffer, with no intermediate tree: every
// serial line is rendered here once (see rx_message.hpp), so this is on the
// path of all serial input. A line's size is counted first, so that it can be
// written into memory of exactly that size.
//
// Strings escape only what JSON requires, with the short forms for quotation
// mark, backslash, line feed, carriage return and tab, and \u00xx (lower-case
// hex) for the other controls; "/", U+007F and all non-ASCII characters are
// written as their UTF-8 bytes. The text is valid UTF-8 already, so this works
// on bytes and copies runs that need no escape in one go.
#include "protocol/message_encoder.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarvel {
namespace {

/// For each byte, 0 if it is written as it is, else its escape's first char
/// after the backslash ('u' for the six-byte form).
constexpr std::array<char, 256> escapeTable = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

/// "0," to "255,", each padded to four bytes so that a fixed four-byte copy
/// writes any of them; `length` says how many count.
struct ByteText {
  char text[4];
  unsigned char length;
};
constexpr std::array<ByteText, 256> byteTexts = [] {
  std::array<ByteText, 256> t{};
  for (int b = 0; b < 256; ++b) {
    ByteText& e = t[b];
    int n = 0;
    if (b >= 100) e.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) e.text[n++] = static_cast<char>('0' + b / 10 % 10);
    e.text[n++] = static_cast<char>('0' + b % 10);
    e.text[n++] = ',';
    e.length = static_cast<unsigned char>(n);
  }
  return t;
}();

/// Whether any of the eight bytes in `w` may need an escape: below 0x20, '"'
/// or backslash. May say yes for a word that needs none (the byte loop then
/// decides), never no for one that does.
bool mayNeedEscape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto hasByteBelow = [](std::uint64_t v, std::uint64_t n) {
    return (v - ones * n) & ~v & highs;
  };
  return (hasByteBelow(w, 0x20) | hasByteBelow(w ^ (ones * '"'), 1) |
          hasByteBelow(w ^ (ones * '\\'), 1)) != 0;
}

/// Whether none of the eight bytes in `w` is outside ASCII or needs an escape.
bool plainWord(std::uint64_t w) {
  return ((w & 0x8080808080808080ULL) == 0) && !mayNeedEscape(w);
}

/// The first position from `i` on, in steps of eight bytes, whose word may
/// hold a byte that needs an escape (or where fewer than eight bytes are left).
std::size_t skipUnescapedWords(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (mayNeedEscape(word)) break;
    i += 8;
  }
  return i;
}

/// Bytes that the escapes of `s` add to it.
std::size_t escapeGrowth(std::string_view s) {
  std::size_t growth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    i = skipUnescapedWords(s, i);
    if (i == s.size()) break;
    const char e = escapeTable[static_cast<unsigned char>(s[i])];
    if (e != 0) growth += e == 'u' ? 5 : 1;
  }
  return growth;
}

/// Writes `s` as a JSON string at `out`; returns the end.
char* writeString(char* out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  *out++ = '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    i = skipUnescapedWords(s, i);
    if (i == s.size()) break;
    const char e = escapeTable[static_cast<unsigned char>(s[i])];
    if (e == 0) continue;
    std::memcpy(out, s.data() + run, i - run);
    out += i - run;
    run = i + 1;
    *out++ = '\\';
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(s[i]);
      const char u[] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      std::memcpy(out, u, sizeof u);
      out += sizeof u;
    } else {
      *out++ = e;
    }
  }
  std::memcpy(out, s.data() + run, s.size() - run);
  out += s.size() - run;
  *out++ = '"';
  return out;
}

constexpr std::string_view textHead = R"({"value":)";
constexpr std::string_view textTail = R"(,"type":"text"})";
static_assert(textHead.size() + 2 + textTail.size() == plainTextOverhead);

void appendByteArray(std::string& out, const Bytes& bytes) {
  if (bytes.empty()) {
    out.append("[]");
    return;
  }
  const std::size_t start = out.size();
  // '[' plus up to four bytes per element; the last ',' becomes ']'.
  out.resize(start + 1 + 4 * bytes.size());
  char* w = out.data() + start;
  *w++ = '[';
  for (std::uint8_t b : bytes) {
    std::memcpy(w, byteTexts[b].text, 4);
    w += byteTexts[b].length;
  }
  w[-1] = ']';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

}  // namespace

bool isPlainText(std::string_view text) {
  const std::size_t n = text.size();
  std::uint64_t word;
  if (n < 8) {
    for (char c : text)
      if (static_cast<unsigned char>(c) >= 0x80 || escapeTable[static_cast<unsigned char>(c)])
        return false;
    return true;
  }
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if (!plainWord(word)) return false;
  }
  // The last eight bytes, overlapping the words above, cover the tail.
  std::memcpy(&word, text.data() + n - 8, 8);
  return plainWord(word);
}

char* writePlainTextJSON(char* out, std::string_view text) {
  std::memcpy(out, textHead.data(), textHead.size());
  out += textHead.size();
  *out++ = '"';
  std::memcpy(out, text.data(), text.size());
  out += text.size();
  *out++ = '"';
  std::memcpy(out, textTail.data(), textTail.size());
  return out + textTail.size();
}

std::size_t textJSONSize(std::string_view text) {
  return textHead.size() + 2 + text.size() + escapeGrowth(text) + textTail.size();
}

char* writeTextJSON(char* out, std::string_view text) {
  std::memcpy(out, textHead.data(), textHead.size());
  out = writeString(out + textHead.size(), text);
  std::memcpy(out, textTail.data(), textTail.size());
  return out + textTail.size();
}

void appendBinaryJSON(std::string& out, const Bytes& bytes) {
  out.append(R"({"value":)");
  appendByteArray(out, bytes);
  out.append(R"(,"type":"binary"})");
}

namespace {

// One case per alternative of Rx, picked by std::visit in appendJSON: a new
// alternative without its case here does not compile.

void appendRxJSON(std::string& out, const RxText& text) {
  const std::size_t start = out.size();
  out.resize(start + textJSONSize(text.text));
  writeTextJSON(out.data() + start, text.text);
}

void appendRxJSON(std::string& out, const RxBinary& binary) {
  appendBinaryJSON(out, binary.bytes);
}

// The end of the session is never sent, so it has no JSON form.
void appendRxJSON(std::string&, const RxClose&) {}

}  // namespace

void appendJSON(std::string& out, const Rx& rx) {
  std::visit([&out](const auto& alternative) { appendRxJSON(out, alternative); }, rx);
}

std::string toJSON(const Rx& rx) {
  std::string out;
  appendJSON(out, rx);
  return out;
}

}  // namespace tarvel
