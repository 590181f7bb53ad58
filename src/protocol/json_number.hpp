// JSON numbers kept as exact decimals: a digit string and a power of ten,
// never binary floating point, never expanded. A client can write
// 1e1000000000 in twelve bytes; it must cost twelve bytes, not a gigabyte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

/// Exponents are saturated at plus or minus this. Every message is far shorter
/// than 2^61 bytes, so a saturated exponent gives the same answers as the true
/// one: the number is still far outside every integer range, or no integer.
inline constexpr std::int64_t jsonExponentLimit = std::int64_t{1} << 61;

/// The value (-1)^negative * coefficient * 10^exponent, in normal form:
/// `coefficient` has no leading and no trailing zero digit, and zero is
/// coefficient "0", exponent 0, not negative.
struct JsonNumber {
  bool negative = false;
  std::string coefficient = "0";
  std::int64_t exponent = 0;
  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

/// The normal form of the literal -?<intDigits>.<fracDigits>e<exponent> from
/// its already checked pieces: digit strings (`fracDigits` may be empty;
/// `expDigits` may be empty for "no exponent"). Costs time in proportion to
/// the digits, whatever they say.
JsonNumber makeJsonNumber(bool negative, std::string_view intDigits, std::string_view fracDigits,
                          bool expNegative, std::string_view expDigits);

/// The integer value of `n` if it has one and it lies within [lo, hi]; nullopt
/// for a value with a fraction and for one outside the bounds (never rounded,
/// never wrapped). Judged from the length of the coefficient and the exponent
/// before any arithmetic, so no exponent makes it slow.
std::optional<std::int64_t> toBoundedInteger(const JsonNumber& n, std::int64_t lo, std::int64_t hi);

/// The integer value of `n`, exactly, for comparison with integers; nullopt
/// when `n` is no integer or lies outside the signed 64-bit range, where no
/// integer the program compares with can lie.
std::optional<std::int64_t> toExactInteger(const JsonNumber& n);

}  // namespace tarvel
