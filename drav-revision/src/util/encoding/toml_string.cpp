/*
 * Turns text into a quoted TOML basic string, escaping quotes, backslashes and control characters
 * and copying the other bytes as they are.
 */
#include "drav_revision/util/encoding/toml_string.h"

#include <cstdio>

namespace drav_revision::util::encoding {

std::string toml_basic_string(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace drav_revision::util::encoding
