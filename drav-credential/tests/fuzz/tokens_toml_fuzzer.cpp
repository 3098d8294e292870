// "tokens.toml" as the credential store reads it from disk: a text that decodes formats to a
// text that decodes to the same map, and the format fails only for what TOML cannot hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drav_credential/token_store/token_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace token_store = drav_credential::token_store;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = token_store::parse_token_map(text);
    if (!parsed) return 0;
    auto formatted = token_store::format_token_map(parsed.value());
    if (!formatted) {
        std::fprintf(stderr, "fuzz finding: a map read from TOML does not format: %s\n", formatted.error().c_str());
        std::abort();
    }
    auto again = token_store::parse_token_map(formatted.value());
    if (!again) {
        std::fprintf(stderr, "fuzz finding: the formatted map does not decode (%s):\n%s\n", again.error().c_str(),
                     formatted.value().c_str());
        std::abort();
    }
    if (!(again.value() == parsed.value())) {
        std::fprintf(stderr, "fuzz finding: the formatted map decodes to another:\n%s\n", formatted.value().c_str());
        std::abort();
    }
    return 0;
}
