// The two rules by which every part of tavix reads numbers from text.
//
// Number rule (`parseNumber`): the whole text is an optional sign, then either
// decimal digits with an optional fraction (at least one digit in all: "5."
// and ".5" are numbers, "." is not) and an optional exponent ("e"/"E", an
// optional sign, at least one digit); or "0x"/"0X", hexadecimal digits with an
// optional fraction and an optional "p"/"P" exponent; or "nan", "inf" or
// "infinity" in any case. "_" may stand only between two digits. No
// whitespace anywhere. The value is correctly rounded; a value out of range
// becomes an infinity or zero without error. Anything else is
// InvalidCharacter.
//
// Integer rule (`parseInteger`): an optional sign, then decimal digits; "_"
// may stand anywhere between the first and the last digit (several in a row
// too), never first, last or right after the sign. Empty text, a lone sign or
// any other byte is InvalidCharacter; a value outside the target type is
// Overflow; for unsigned targets "-0" is 0 and any other negative value is
// Overflow.
//
// Both are pure and thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace tavix {

[[nodiscard]] Error parseNumber(std::string_view text, double& out) noexcept;

inline bool isNumber(std::string_view text) noexcept {
  double ignored;
  return parseNumber(text, ignored) == Error::ok;
}

namespace detail {
// Reads the integer rule's shape. On success `negative` is the sign and
// `magnitude` the absolute value, saturated at 2^64 (`saturated` set) so that
// any range check of a 64-bit target is exact.
[[nodiscard]] Error parseIntegerMagnitude(std::string_view text, bool& negative,
                                          uint64_t& magnitude, bool& saturated) noexcept;
}  // namespace detail

template <typename Int>
[[nodiscard]] Error parseInteger(std::string_view text, Int& out) noexcept {
  static_assert(std::is_integral_v<Int>);
  bool negative = false;
  bool saturated = false;
  uint64_t magnitude = 0;
  TAVIX_TRY(detail::parseIntegerMagnitude(text, negative, magnitude, saturated));
  if (saturated) return Error::Overflow;
  if constexpr (std::is_unsigned_v<Int>) {
    if (negative && magnitude != 0) return Error::Overflow;
    if (magnitude > std::numeric_limits<Int>::max()) return Error::Overflow;
    out = static_cast<Int>(magnitude);
  } else {
    using U = std::make_unsigned_t<Int>;
    const uint64_t max_pos = static_cast<U>(std::numeric_limits<Int>::max());
    if (negative) {
      if (magnitude > max_pos + 1) return Error::Overflow;
      out = magnitude == max_pos + 1 ? std::numeric_limits<Int>::min()
                                     : static_cast<Int>(-static_cast<int64_t>(magnitude));
    } else {
      if (magnitude > max_pos) return Error::Overflow;
      out = static_cast<Int>(magnitude);
    }
  }
  return Error::ok;
}

// How the inline reading of a short plain number ended.
enum class ShortNumber : uint8_t { integer, real, other };

// The short plain forms that make up most numeric columns ("16", "-3",
// "924.77", "-.5": an optional minus, digits with at most one point, no
// blank, at most 16 bytes), read inline in one pass: an integer into
// `integer` (exact: below 10^16), a decimal into `real` (the correctly
// rounded value), or `other` for any other text, which the caller reads by
// its full rule. Each form gives what the number rule gives for it.
inline ShortNumber readShortNumber(std::string_view text, int64_t& integer,
                                   double& real) noexcept {
  const char* const p = text.data();
  const size_t n = text.size();
  if (n == 0 || n > 16) return ShortNumber::other;
  const bool negative = p[0] == '-';
  uint64_t m = 0;  // at most 16 digits: below 10^16, no overflow
  size_t point = n;
  for (size_t i = negative ? 1 : 0; i < n; ++i) {
    const unsigned digit = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    if (digit < 10) {
      m = m * 10 + digit;
    } else if (p[i] == '.' && point == n) {
      point = i;
    } else {
      return ShortNumber::other;
    }
  }
  const size_t digits = n - (negative ? 1 : 0) - (point != n ? 1 : 0);
  if (digits == 0) return ShortNumber::other;
  if (point == n) {
    // An integer, exact; "-0" is 0.
    integer = negative ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
    return ShortNumber::integer;
  }
  // A decimal m / 10^f with m < 10^15 (a point takes one of the 16 bytes)
  // and f <= 15, both exact doubles: the one IEEE division is the correctly
  // rounded value ("-0.0" is -0).
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double v = static_cast<double>(m) / kPowersOfTen[n - point - 1];
  real = negative ? -v : v;
  return ShortNumber::real;
}

}  // namespace tavix
