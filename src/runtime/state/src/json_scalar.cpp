#include "json_scalar.h"

#include <cmath>
#include <cstdio>

namespace nalvo::json_scalar {

namespace {

void append_formatted(std::string& out, const char* format, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Six significant digits of any finite double, or six fraction digits of one as large
  // as 1.8e308, fit in 320 characters.
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, format, value);
  if (length > 0) out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

void append_general(std::string& out, double value) { append_formatted(out, "%g", value); }

void append_fixed6(std::string& out, double value) { append_formatted(out, "%f", value); }

}  // namespace nalvo::json_scalar
