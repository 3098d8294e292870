/*
 * Turns bytes into UTF-8 text for display and tells whether bytes are well-formed UTF-8. A leading
 * byte order mark picks the path: either UTF-16 mark leads to the unit-by-unit decoder, anything
 * else to the lossy UTF-8 decoder. That decoder and the validity check walk their input alike,
 * skipping ASCII and then judging one sequence at a time, so they agree on what is malformed.
 * Malformed input does not fail a decode but becomes U+FFFD.
 */
#include "drav_revision/util/encoding/display_text.h"

#include <cstring>

namespace drav_revision::util::encoding {

namespace {

// The first byte at or after `i` that is not ASCII (or the end). Text is mostly ASCII, so
// eight bytes are tested at a time.
std::size_t skip_ascii(std::span<const std::uint8_t> s, std::size_t i) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        // Copied because the address need not be aligned for a 64-bit read. Byte order is
        // irrelevant, as the mask tests the top bit of each byte.
        std::memcpy(&word, s.data() + i, 8);
        if ((word & kHighBits) != 0) break;
        i += 8;
    }
    while (i < s.size() && s[i] < 0x80) ++i;
    return i;
}

// Expects a code point up to 0x10FFFF that is no surrogate, and does not check it. U+20AC gives E2
// 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The UTF-8 sequence at s[i]: a well-formed one with its length, or the maximal invalid
// subpart (at least one byte) that stands for one U+FFFD.
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence next_sequence(std::span<const std::uint8_t> s, std::size_t i) {
    const std::uint8_t c = s[i];
    if (c < 0x80) return {1, true};
    std::size_t need = 0;
    // These bounds hold for the second byte only. Narrowing them rejects overlong forms (E0, F0),
    // surrogates (ED) and values above 0x10FFFF (F4).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t j = 1;
    for (; j <= need && i + j < s.size(); ++j) {
        const std::uint8_t b = s[i + j];
        const std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    // The byte that broke the loop is not counted, so it is read afresh: E2 82 41 gives length 2,
    // invalid, and 41 survives as "A". Input cut short ends the same way.
    return {j, j == need + 1};
}

std::string decode_utf16(std::span<const std::uint8_t> bytes, bool big_endian) {
    std::string out;
    // An odd last byte is dropped.
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char16_t {
        std::uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    for (std::size_t i = 0; i < units; ++i) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units) {
                char16_t low = unit(i + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                    append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // Only the unpaired high surrogate is consumed; the unit after it gets its own turn.
            append_utf8(out, 0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> s) {
    std::string out;
    out.reserve(s.size());
    // Runs of well-formed text are copied whole; only an invalid subpart breaks a run.
    std::size_t run = 0;
    for (std::size_t i = skip_ascii(s, 0); i < s.size(); i = skip_ascii(s, i)) {
        const Sequence seq = next_sequence(s, i);
        if (!seq.valid) {
            // Flushes the valid bytes still pending before the replacement, which keeps the output
            // in order.
            out.append(reinterpret_cast<const char*>(s.data() + run), i - run);
            append_utf8(out, 0xFFFD);
            run = i + seq.length;
        }
        i += seq.length;
    }
    out.append(reinterpret_cast<const char*>(s.data() + run), s.size() - run);
    return out;
}

// Empty input is valid, and so is a leading UTF-8 byte order mark.
bool is_valid_utf8(std::span<const std::uint8_t> s) {
    for (std::size_t i = skip_ascii(s, 0); i < s.size(); i = skip_ascii(s, i)) {
        const Sequence seq = next_sequence(s, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string decode_text_for_display(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return decode_utf16(bytes.subspan(2), true);
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return decode_utf16(bytes.subspan(2), false);
    // The mark is cut here because the lossy decoder would keep it as U+FEFF.
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes = bytes.subspan(3);
    return decode_utf8_lossy(bytes);
}

}  // namespace drav_revision::util::encoding
