// "config.toml": a text that decodes formats to a text that decodes to the same configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "drav_revision/repository/config.h"

// Parses the input, formats the result and parses that again, aborting if the second parse fails
// or differs so that the fuzzer records the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace repository = drav_revision::repository;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = repository::parse_config(text);
    // Refused input ends here as a pass, since there is no configuration to format.
    if (!parsed) return 0;
    const std::string formatted = repository::format_config(parsed.value());
    auto again = repository::parse_config(formatted);
    if (!again) {
        std::fprintf(stderr, "fuzz finding: the formatted configuration does not decode:\n%s\n", formatted.c_str());
        std::abort();
    }
    // Compares values, not texts, so formatted output may differ from the input's spelling.
    if (!(again.value() == parsed.value())) {
        std::fprintf(stderr, "fuzz finding: the formatted configuration decodes to another:\n%s\n", formatted.c_str());
        std::abort();
    }
    return 0;
}
