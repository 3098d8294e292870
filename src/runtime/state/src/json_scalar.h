#pragma once

// Number forms shared by the runtime-state JSON writers. JSON has no form for infinities or
// NaN, so every non-finite number is written as null.

#include <string>

namespace nalvo::json_scalar {

// General notation with six significant digits (1.65, 1.23457e+06, 1e-05, -0).
void append_general(std::string& out, double value);
// Fixed notation with exactly six fraction digits (1.650000).
void append_fixed6(std::string& out, double value);

}  // namespace nalvo::json_scalar
