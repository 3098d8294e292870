// Revision specifiers: the parse returns a form or refuses the text; a number it accepts is
// the decimal it reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drav_revision/revision/resolve.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace revision = drav_revision::revision;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)revision::parse_specifier(text);
    if (auto number = revision::parse_number(text)) {
        const std::string back = std::to_string(*number);
        const std::string_view digits = !text.empty() && text.front() == '+' ? text.substr(1) : text;
        if (digits.find_first_not_of('0') != std::string_view::npos &&
            digits.substr(digits.find_first_not_of('0')) != back) {
            std::fprintf(stderr, "fuzz finding: a number reads back as %s\n", back.c_str());
            std::abort();
        }
    }
    return 0;
}
