#pragma once
// Text of unknown encoding made fit for display: UTF-16 with a byte-order mark, else UTF-8
// (a UTF-8 mark dropped), invalid sequences replaced by U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace drav_revision::util::encoding {

std::string decode_text_for_display(std::span<const std::uint8_t> bytes);
// UTF-8 with every maximal invalid subpart replaced by one U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string decode_utf8_lossy(std::string_view text) {
    return decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Whether the bytes are well-formed UTF-8 throughout (a sequence cut short at the end is not).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace drav_revision::util::encoding
