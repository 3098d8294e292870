#pragma once
// Glob patterns over '/'-separated paths, matched on bytes: "*" and "?" stay inside one
// component, "**" as a whole component spans any number of components (none included), sets
// in brackets, alternatives in braces (at most 10 deep), backslash escapes, and a leading odd
// run of '!' negating the whole pattern.
#include <string>
#include <string_view>
#include <vector>

namespace drav_revision::filter {

class Glob {
public:
    explicit Glob(std::string_view pattern);
    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
    std::vector<std::string> alternatives_;  // brace-free forms of the pattern
    bool negated_ = false;
};

}  // namespace drav_revision::filter
