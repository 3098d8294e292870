/*
 * Scans a byte string one sequence at a time: the lead byte fixes how many continuation bytes must
 * follow, and the first failed check ends the scan with false, so an empty string passes.
 */
#include "util/utf8.h"

#include <cstddef>

namespace drav_credential::util {

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t more;
    if (c < 0x80) more = 0;
    else if (c >= 0xc2 && c <= 0xdf) more = 1;
    else if (c >= 0xe0 && c <= 0xef) more = 2;
    else if (c >= 0xf0 && c <= 0xf4) more = 3;
    else return false;
    if (s.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    // ed a0 80 would be the surrogate U+D800, so ed needs a second byte below a0.
    const auto c1 = more ? static_cast<unsigned char>(s[i + 1]) : 0;
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
        (c == 0xf4 && c1 >= 0x90))
      return false;  // overlong forms, surrogates, beyond U+10FFFF
    i += more + 1;
  }
  return true;
}

}  // namespace drav_credential::util
