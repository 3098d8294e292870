#pragma once

// Scalar conversions shared by the packed vertex layouts: clamping that maps NaN to the low
// end, rounding with halves away from zero, normalised 8-bit values and IEEE binary16.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace nalvo::scalar_packing {

// Clamps with NaN treated as the low end, so no NaN reaches an integer conversion.
inline double clamp_to(double value, double low, double high) {
  if (!(value > low)) return low;
  return value > high ? high : value;
}

// Rounds to nearest with halves away from zero.
inline long round_half_away(double value) { return std::lround(value); }

inline std::uint8_t pack_unorm8(float v) { return static_cast<std::uint8_t>(round_half_away(clamp_to(v, 0.0, 1.0) * 255.0)); }

// IEEE binary16 with round to nearest, ties away from zero; overflow and NaN become an
// infinity of the same sign, tiny values subnormals or signed zero.
inline std::uint16_t float_to_half(float value) {
  const std::uint16_t sign = static_cast<std::uint16_t>((std::bit_cast<std::uint32_t>(value) >> 16) & 0x8000u);
  const double a = std::fabs(static_cast<double>(value));
  if (std::isnan(value) || a >= 65520.0) return sign | 0x7C00u;
  if (a < std::ldexp(1.0, -14)) {
    // Subnormal: units of 2^-24. A result of 1024 is exactly the smallest normal.
    const auto units = static_cast<std::uint16_t>(std::floor(a * std::ldexp(1.0, 24) + 0.5));
    return sign | units;
  }
  int exponent = 0;
  const double fraction = std::frexp(a, &exponent);  // a = fraction * 2^exponent, fraction in [0.5, 1)
  const int biased = exponent - 1 + 15;
  auto mantissa = static_cast<std::uint32_t>(std::floor((fraction * 2.0 - 1.0) * 1024.0 + 0.5));
  std::uint32_t bits = static_cast<std::uint32_t>(biased) << 10;
  bits += mantissa;  // a carry out of the mantissa moves to the next exponent, as it should
  if (bits >= 0x7C00u) return sign | 0x7C00u;
  return static_cast<std::uint16_t>(sign | bits);
}

inline float half_to_float(std::uint16_t half) {
  const float sign = (half & 0x8000u) ? -1.0f : 1.0f;
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
  if (exponent == 31) return mantissa == 0 ? sign * std::numeric_limits<float>::infinity()
                                           : std::numeric_limits<float>::quiet_NaN();
  return sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

// Clamped to -1..1, times 127, rounded with halves away from zero; NaN gives 0.
inline std::int8_t pack_snorm8(float v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int8_t>(round_half_away(clamp_to(v, -1.0, 1.0) * 127.0));
}

}  // namespace nalvo::scalar_packing
