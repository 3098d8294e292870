// The glob matcher of the path filter.
#include "drav_revision/filter/glob.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace drav_revision::filter {

namespace {

constexpr int kMaxBraceDepth = 10;

// The escaped byte a backslash stands for.
char escaped(char c) {
    switch (c) {
        case 'b': return '\b';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return c;
    }
}

// The end of a bracket set starting at `open` (the index just past its ']'), or nothing when it
// is not closed.
std::optional<std::size_t> set_end(std::string_view p, std::size_t open) {
    std::size_t i = open + 1;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a leading ']' is a member
    while (i < p.size()) {
        if (p[i] == '\\' && i + 1 < p.size()) {
            i += 2;
            continue;
        }
        if (p[i] == ']') return i + 1;
        ++i;
    }
    return std::nullopt;
}

// How deep brace groups nest in `p` (escapes and bracket sets skipped).
int brace_depth(std::string_view p) {
    int level = 0, deepest = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
        } else if (p[i] == '[') {
            if (auto end = set_end(p, i)) i = *end - 1;
        } else if (p[i] == '{') {
            deepest = std::max(deepest, ++level);
        } else if (p[i] == '}' && level > 0) {
            --level;
        }
    }
    return deepest;
}

// What an expansion has made so far.
struct Expansion {
    std::vector<std::string> out;
    std::size_t bytes = 0;

    bool add(std::string_view alternative) {
        bytes += alternative.size();
        out.emplace_back(alternative);
        return out.size() <= Glob::max_alternatives && bytes <= Glob::max_expanded_bytes;
    }
};

// Expands the brace groups of `p` into brace-free alternatives; false as soon as they pass the
// bounds. Every call adds at least one alternative, so the work stops with the bounds too.
bool expand_braces(std::string_view p, Expansion& expansion) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
            continue;
        }
        if (p[i] == '[') {
            if (auto end = set_end(p, i)) i = *end - 1;
            continue;
        }
        if (p[i] != '{') continue;
        // Find the matching '}' and the top-level commas.
        std::vector<std::size_t> commas;
        int level = 0;
        std::optional<std::size_t> close;
        for (std::size_t j = i; j < p.size(); ++j) {
            if (p[j] == '\\') {
                ++j;
                continue;
            }
            if (p[j] == '[') {
                if (auto end = set_end(p, j)) j = *end - 1;
                continue;
            }
            if (p[j] == '{') {
                ++level;
            } else if (p[j] == '}') {
                if (--level == 0) {
                    close = j;
                    break;
                }
            } else if (p[j] == ',' && level == 1) {
                commas.push_back(j);
            }
        }
        if (!close) return expansion.add(p);  // an unclosed brace is a literal
        const std::string_view head = p.substr(0, i);
        const std::string_view tail = p.substr(*close + 1);
        std::size_t start = i + 1;
        commas.push_back(*close);
        for (std::size_t comma : commas) {
            std::string candidate(head);
            candidate.append(p.substr(start, comma - start));
            candidate.append(tail);
            // The alternative may hold further groups (nested or later ones).
            if (!expand_braces(candidate, expansion)) return false;
            start = comma + 1;
        }
        return true;
    }
    return expansion.add(p);
}

// Matches one bracket set at p[pi] against byte c; gives the index past the set, or nothing
// when c is not a member. An unclosed '[' is a literal.
std::optional<std::size_t> match_set(std::string_view p, std::size_t pi, char c, bool& literal) {
    auto end = set_end(p, pi);
    if (!end) {
        literal = true;
        return std::nullopt;
    }
    literal = false;
    std::size_t i = pi + 1;
    bool negate = false;
    if (p[i] == '!' || p[i] == '^') {
        negate = true;
        ++i;
    }
    bool member = false;
    bool first = true;
    while (i < *end - 1) {
        char lo = p[i];
        if (lo == ']' && !first) break;
        first = false;
        if (lo == '\\' && i + 1 < *end - 1) lo = escaped(p[++i]);
        ++i;
        char hi = lo;
        if (i + 1 < *end - 1 && p[i] == '-' && p[i + 1] != ']') {
            hi = p[i + 1];
            i += 2;
            if (hi == '\\' && i < *end - 1) hi = escaped(p[i++]);
        }
        const auto u = static_cast<unsigned char>(c);
        if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) member = true;
    }
    if (c == '/') return std::nullopt;
    if (member != negate) return *end;
    return std::nullopt;
}

bool is_globstar(std::string_view p, std::size_t pi) {
    return p.substr(pi, 2) == "**" && (pi == 0 || p[pi - 1] == '/') && (pi + 2 == p.size() || p[pi + 2] == '/');
}

// The places (pattern index, text index) from which a match was already found to fail. A
// failure depends on nothing else, so a run of stars tries each place once. A pattern with at
// most one star tries each place at most once anyway, and remembers nothing. The places are
// bits of a table made at the first failure; a pattern and text too long for a small table
// keep the failed places in a set instead, which grows only with the places tried.
class Failed {
public:
    Failed(std::string_view p, std::string_view t, bool remember)
        : width_(t.size() + 1), cells_(remember ? (p.size() + 1) * width_ : 0) {}
    bool contains(std::size_t pi, std::size_t ti) const {
        const std::uint64_t i = place(pi, ti);
        if (!bits_.empty()) return (bits_[i / 64] >> (i % 64)) & 1;
        return !set_.empty() && set_.count(i) != 0;
    }
    void insert(std::size_t pi, std::size_t ti) {
        if (cells_ == 0) return;
        const std::uint64_t i = place(pi, ti);
        if (cells_ > kMaxTableCells) {
            set_.insert(i);
            return;
        }
        if (bits_.empty()) bits_.assign((cells_ + 63) / 64, 0);
        bits_[i / 64] |= std::uint64_t{1} << (i % 64);
    }

private:
    static constexpr std::size_t kMaxTableCells = 64 * 1024;
    std::uint64_t place(std::size_t pi, std::size_t ti) const { return std::uint64_t{pi} * width_ + ti; }
    std::size_t width_;
    std::size_t cells_;
    std::vector<std::uint64_t> bits_;
    std::unordered_set<std::uint64_t> set_;
};

bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, Failed& failed);

bool match_remembered(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, Failed& failed) {
    if (failed.contains(pi, ti)) return false;
    if (match_from(p, pi, t, ti, failed)) return true;
    failed.insert(pi, ti);
    return false;
}

bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, Failed& failed) {
    while (pi < p.size()) {
        const char c = p[pi];
        if (c == '*') {
            if (is_globstar(p, pi)) {
                if (pi + 2 == p.size()) return true;  // the rest of the text, any components
                // "**/": zero or more whole components, each followed by '/'.
                for (std::size_t k = ti; k <= t.size(); ++k) {
                    if ((k == ti || t[k - 1] == '/') && match_remembered(p, pi + 3, t, k, failed)) return true;
                }
                return false;
            }
            std::size_t next = pi + 1;
            while (next < p.size() && p[next] == '*') ++next;
            for (std::size_t k = ti; k <= t.size(); ++k) {
                if (match_remembered(p, next, t, k, failed)) return true;
                if (k < t.size() && t[k] == '/') break;
            }
            return false;
        }
        if (ti >= t.size()) return false;
        if (c == '?') {
            if (t[ti] == '/') return false;
            ++pi;
            ++ti;
            continue;
        }
        if (c == '[') {
            bool literal = false;
            auto past = match_set(p, pi, t[ti], literal);
            if (literal) {
                if (t[ti] != '[') return false;
                ++pi;
                ++ti;
                continue;
            }
            if (!past) return false;
            pi = *past;
            ++ti;
            continue;
        }
        char want = c;
        if (c == '\\' && pi + 1 < p.size()) want = escaped(p[++pi]);
        if (t[ti] != want) return false;
        ++pi;
        ++ti;
    }
    return ti == t.size();
}

bool is_meta(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Most patterns are a name, a name after a run of stars ("*~mine") or before one ("build*"):
// those are answered by comparing bytes, the rest by the matcher above.
Glob::Form form_of(std::string_view p) {
    using Kind = Glob::Form::Kind;
    const std::size_t first_meta = static_cast<std::size_t>(std::find_if(p.begin(), p.end(), is_meta) - p.begin());
    if (first_meta == p.size()) return {Kind::literal, 0, p.size(), false};
    const std::size_t lead = p.find_first_not_of('*');
    const std::string_view after_lead = lead == std::string_view::npos ? std::string_view() : p.substr(lead);
    if (lead != 0 && !is_globstar(p, 0) && std::none_of(after_lead.begin(), after_lead.end(), is_meta))
        return {Kind::suffix, p.size() - after_lead.size(), p.size(), false};
    if (p[first_meta] == '*' && p.find_first_not_of('*', first_meta) == std::string_view::npos && !is_globstar(p, first_meta))
        return {Kind::prefix, 0, first_meta, false};
    // Runs of stars, each counted once: with two or more the matcher remembers failed places.
    std::size_t runs = 0;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] == '*' && (i == 0 || p[i - 1] != '*')) ++runs;
    return {Kind::general, 0, 0, runs >= 2};
}

bool has_slash(std::string_view t) { return t.find('/') != std::string_view::npos; }

// Whether `text` matches the brace-free pattern `p` of the given form.
bool matches_form(std::string_view p, const Glob::Form& form, std::string_view text) {
    const std::string_view literal = p.substr(form.literal_begin, form.literal_end - form.literal_begin);
    switch (form.kind) {
        case Glob::Form::Kind::literal:
            return text == literal;
        case Glob::Form::Kind::suffix:
            // The stars stand for bytes of one component.
            return text.size() >= literal.size() && text.substr(text.size() - literal.size()) == literal &&
                   !has_slash(text.substr(0, text.size() - literal.size()));
        case Glob::Form::Kind::prefix:
            return text.size() >= literal.size() && text.substr(0, literal.size()) == literal &&
                   !has_slash(text.substr(literal.size()));
        case Glob::Form::Kind::general:
            break;
    }
    Failed failed(p, text, form.remember);
    return match_from(p, 0, text, 0, failed);
}

}  // namespace

Glob::Glob(std::string_view pattern) : pattern_(pattern) {
    std::size_t bangs = 0;
    while (bangs < pattern.size() && pattern[bangs] == '!') ++bangs;
    negated_ = bangs % 2 == 1;
    const std::string_view body = pattern.substr(bangs);
    // A pattern nested deeper than the matcher takes matches nothing.
    if (brace_depth(body) > kMaxBraceDepth) return;
    Expansion expansion;
    if (!expand_braces(body, expansion)) {
        too_large_ = true;
        return;
    }
    // Groups such as "{a,a}" or "{,}{,}" repeat alternatives; one of each matches the same texts.
    alternatives_ = std::move(expansion.out);
    std::sort(alternatives_.begin(), alternatives_.end());
    alternatives_.erase(std::unique(alternatives_.begin(), alternatives_.end()), alternatives_.end());
    for (const std::string& p : alternatives_) {
        expanded_bytes_ += p.size();
        forms_.push_back(form_of(p));
        const Form& form = forms_.back();
        // A whole name, or one after a run of stars, ends in its literal's last byte.
        const bool literal_end = (form.kind == Form::Kind::literal || form.kind == Form::Kind::suffix) &&
                                 form.literal_end > form.literal_begin;
        if (literal_end) endings_.set(static_cast<unsigned char>(p[form.literal_end - 1]));
        else any_ending_ = true;
    }
    // A negated pattern matches what no alternative does.
    if (negated_) any_ending_ = true;
}

bool Glob::matches(std::string_view text) const {
    bool any = false;
    for (std::size_t i = 0; i < alternatives_.size(); ++i) {
        if (matches_form(alternatives_[i], forms_[i], text)) {
            any = true;
            break;
        }
    }
    return any != negated_;
}

}  // namespace drav_revision::filter
