#pragma once
// Text of unknown encoding made fit for display: UTF-16 with a byte-order mark, else UTF-8
// (a UTF-8 mark dropped), invalid sequences replaced by U+FFFD.

#include <cstdint>
#include <span>
#include <string>

namespace drav_revision::util::encoding {

std::string decode_text_for_display(std::span<const std::uint8_t> bytes);
// UTF-8 with every maximal invalid subpart replaced by one U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace drav_revision::util::encoding
