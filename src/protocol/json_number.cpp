// Exact conversions of JSON numbers. All exponent arithmetic is saturating
// (see jsonExponentLimit), so an absurd exponent such as
// 1e99999999999999999999 is just "very large", never undefined behaviour.
#include "protocol/json_number.hpp"

#include <algorithm>
#include <limits>

namespace tarvel {
namespace {

std::int64_t clampExponent(std::int64_t e) {
  return std::clamp(e, -jsonExponentLimit, jsonExponentLimit);
}

/// Saturating conversion of a decimal digit string.
std::int64_t saturatedDigits(std::string_view digits) {
  std::int64_t v = 0;
  for (char c : digits) {
    if (v > (jsonExponentLimit - 9) / 10) return jsonExponentLimit;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::int64_t saturatedSize(std::size_t n) {
  return n >= static_cast<std::size_t>(jsonExponentLimit) ? jsonExponentLimit
                                                          : static_cast<std::int64_t>(n);
}

}  // namespace

JsonNumber makeJsonNumber(bool negative, std::string_view intDigits, std::string_view fracDigits,
                          bool expNegative, std::string_view expDigits) {
  std::string digits;
  digits.reserve(intDigits.size() + fracDigits.size());
  digits.append(intDigits).append(fracDigits);
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return JsonNumber{};  // zero, -0 and 0e99 alike
  const std::size_t last = digits.find_last_not_of('0');
  const std::size_t trailingZeros = digits.size() - 1 - last;

  // Each operand lies within +-2^61, so no sum below leaves the 64-bit range.
  std::int64_t exponent = saturatedDigits(expDigits);
  if (expNegative) exponent = -exponent;
  exponent = clampExponent(exponent - saturatedSize(fracDigits.size()));
  exponent = clampExponent(exponent + saturatedSize(trailingZeros));

  return JsonNumber{negative, digits.substr(first, last + 1 - first), exponent};
}

std::optional<std::int64_t> toBoundedInteger(const JsonNumber& n, std::int64_t lo,
                                             std::int64_t hi) {
  std::int64_t value = 0;
  if (n.coefficient != "0") {
    // Normal form has no trailing zero, so a negative exponent means a fraction.
    if (n.exponent < 0) return std::nullopt;
    // Every 64-bit integer has at most 19 decimal digits.
    constexpr std::size_t maxDigits = 19;
    const std::size_t digits = n.coefficient.size();
    if (digits > maxDigits || n.exponent > static_cast<std::int64_t>(maxDigits - digits))
      return std::nullopt;
    std::uint64_t magnitude = 0;  // below 10^19 < 2^64
    for (char c : n.coefficient) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    for (std::int64_t i = 0; i < n.exponent; ++i) magnitude *= 10;
    constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
    if (n.negative) {
      if (magnitude > maxPositive + 1) return std::nullopt;
      value = static_cast<std::int64_t>(0 - magnitude);  // -2^63 included, two's complement
    } else {
      if (magnitude > maxPositive) return std::nullopt;
      value = static_cast<std::int64_t>(magnitude);
    }
  }
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

std::optional<std::int64_t> toExactInteger(const JsonNumber& n) {
  return toBoundedInteger(n, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
}

}  // namespace tarvel
