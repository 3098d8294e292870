/*
 * Converts between bytes and Base64 text, in a padded and an unpadded form chosen by the alphabet
 * argument. Encoding works on groups of three bytes; decoding feeds six bits per character into an
 * accumulator and refuses bad input with nullopt instead of skipping it.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace drav_credential::util {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its six-bit value, or to -1 if it is not in the alphabet. `=` is in neither,
// so misplaced padding fails the lookup.
std::array<int, 256> reverse_of(std::string_view alphabet) {
  std::array<int, 256> r{};
  r.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return r;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  const std::string_view table = alphabet == Base64Alphabet::Standard ? kStandard : kUrl;
  const bool pad = alphabet == Base64Alphabet::Standard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter: a plain char above 0x7f may be negative and would set the upper bits.
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    // One byte left gives two characters, two give three. `M` (0x4D) yields the indexes 19 and 16,
    // so `TQ==`.
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    if (rest == 2) out += table[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  static const std::array<int, 256> standard = reverse_of(kStandard);
  static const std::array<int, 256> url = reverse_of(kUrl);
  const auto& table = alphabet == Base64Alphabet::Standard ? standard : url;
  if (alphabet == Base64Alphabet::Standard) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two are stripped; a third `=` stays in the text and fails the lookup.
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
    if (pads && text.size() % 4 != 4 - pads) return std::nullopt;
  }
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top; at most the low twelve are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // `TQ==` leaves four zero bits and decodes to `M`; `TR==` leaves 0001 and is refused.
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;  // non-zero unused bits
  return out;
}

}  // namespace drav_credential::util
