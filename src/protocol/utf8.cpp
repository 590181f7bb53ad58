// Validation follows the table of well-formed byte sequences of RFC 3629
// (section 4): the second byte's range depends on the lead byte, which rules
// out overlong forms, surrogates and code points above U+10FFFF in one step.
// Serial lines are mostly ASCII, so both loops skip eight ASCII bytes at a
// time and copy valid runs in bulk.
#include "protocol/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tarvel {
namespace {

/// Length of the valid sequence that starts at p[0] (at least one byte is
/// available), or 0 when none starts there.
std::size_t validSequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // continuation byte, C0, C1 or F5..FF
  }
  if (avail < 2 || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (avail <= i || (p[i] & 0xC0) != 0x80) return 0;
  return len;
}

/// Index of the first byte at or after `i` that is not ASCII, or `n`.
std::size_t skipAscii(const unsigned char* p, std::size_t i, std::size_t n) {
  constexpr std::uint64_t highBits = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & highBits) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  std::size_t runStart = 0;  // start of the valid run not yet copied
  std::size_t i = skipAscii(p, 0, n);
  if (i == n) return std::string(bytes);
  out.reserve(n + 16);
  while (i < n) {
    const std::size_t len = validSequenceLength(p + i, n - i);
    if (len != 0) {
      i = skipAscii(p, i + len, n);
      continue;
    }
    out.append(bytes.data() + runStart, i - runStart);
    out.append(replacementUtf8);
    runStart = ++i;
  }
  out.append(bytes.data() + runStart, n - runStart);
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = skipAscii(p, 0, n);
  while (i < n) {
    const std::size_t len = validSequenceLength(p + i, n - i);
    if (len == 0) return false;
    i = skipAscii(p, i + len, n);
  }
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tarvel
