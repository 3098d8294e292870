// Compact JWTs as a remote or a token file hands them over: the decoder gives the claims or
// its reason, and the user a token names agrees with the claims it decodes to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drav_credential/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace jwt = drav_credential::jwt;
    const std::string token(reinterpret_cast<const char*>(data), size);
    auto claims = jwt::insecure_decode_token(token);
    const auto user = jwt::user_info_from_token(token);
    if (claims.ok() != user.has_value()) {
        std::fprintf(stderr, "fuzz finding: the token decodes for one reader and not the other\n");
        std::abort();
    }
    if (claims && (user->sub != claims.value().sub || user->name != claims.value().name)) {
        std::fprintf(stderr, "fuzz finding: the user a token names differs from its claims\n");
        std::abort();
    }
    if (claims) (void)claims.value().acceptable_root_domains();
    return 0;
}
