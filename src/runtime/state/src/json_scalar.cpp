#include "json_scalar.h"

#include <charconv>
#include <cmath>

namespace nalvo::json_scalar {

namespace {

// std::to_chars with a precision formats like printf's %g and %f but never looks at the C
// locale, so a decimal comma can never reach the JSON.
void append_formatted(std::string& out, std::chars_format format, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Six fraction digits of the largest double take about 316 characters.
  char buffer[400];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value, format, 6);
  if (result.ec == std::errc()) out.append(buffer, result.ptr);
}

}  // namespace

void append_general(std::string& out, double value) { append_formatted(out, std::chars_format::general, value); }

void append_fixed6(std::string& out, double value) { append_formatted(out, std::chars_format::fixed, value); }

}  // namespace nalvo::json_scalar
