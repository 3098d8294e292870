#pragma once
// Glob patterns over '/'-separated paths, matched on bytes: "*" and "?" stay inside one
// component, "**" as a whole component spans any number of components (none included), sets
// in brackets, alternatives in braces (at most 10 deep), backslash escapes, and a leading odd
// run of '!' negating the whole pattern.
//
// Brace groups are expanded once, when the pattern is made, into brace-free alternatives. Groups
// multiply: a short pattern of many groups would expand to millions of alternatives, so the
// expansion stops at a bound, and a pattern beyond it is `too_large` (and matches nothing).
// Matching an alternative remembers the places that failed, so runs of '*' cost at most the
// pattern's length times the text's, never an exponential search. An alternative that is a
// plain name, or a name with stars only before or only after it, is matched by comparing bytes.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drav_revision::filter {

class Glob {
public:
    // The most alternatives, and the most bytes of them together, that one pattern expands to.
    static constexpr std::size_t max_alternatives = 4096;
    static constexpr std::size_t max_expanded_bytes = 64 * 1024;

    explicit Glob(std::string_view pattern);
    bool matches(std::string_view text) const;
    // Whether the pattern can match a text whose last byte is `last`: false only when every
    // alternative ends in a literal byte other than it. A walk asks this of every rule for
    // every entry, and most entries end in bytes no rule ends in.
    bool may_match_ending(unsigned char last) const { return any_ending_ || endings_[last]; }
    // The bytes of that test, and whether any byte passes it.
    const std::bitset<256>& endings() const { return endings_; }
    bool any_ending() const { return any_ending_; }
    const std::string& pattern() const { return pattern_; }

    // Whether the brace groups expand beyond the bounds above.
    bool too_large() const { return too_large_; }
    // What the pattern keeps in memory: its distinct alternatives and their bytes.
    std::size_t alternative_count() const { return alternatives_.size(); }
    std::size_t expanded_bytes() const { return expanded_bytes_; }

    // How one alternative is matched: the whole of it, the literal bytes after a leading run
    // of stars, before a trailing run, or by the general matcher (which remembers failed
    // places when it holds more than one run of stars). The literal is [begin, end) of it.
    struct Form {
        enum class Kind : std::uint8_t { literal, suffix, prefix, general };
        Kind kind = Kind::general;
        std::size_t literal_begin = 0;
        std::size_t literal_end = 0;
        bool remember = true;
    };

private:
    std::string pattern_;
    std::vector<std::string> alternatives_;  // distinct brace-free forms of the pattern
    std::vector<Form> forms_;                // one for each alternative
    std::size_t expanded_bytes_ = 0;
    bool negated_ = false;
    bool too_large_ = false;
    // The last bytes the alternatives end in, or any byte at all.
    std::bitset<256> endings_;
    bool any_ending_ = false;
};

}  // namespace drav_revision::filter
