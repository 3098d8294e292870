// Overlap of paths, reduction to outermost paths, expansion to ancestors, depth order.
#include <algorithm>

#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::util::path {

// True for equal paths and when one is an ancestor of the other; the empty path is the root and
// overlaps everything. "src" overlaps "src/a" but not "srcs".
bool overlaps_impl(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return true;
    std::string_view shorter = a.size() <= b.size() ? a : b;
    std::string_view longer = a.size() <= b.size() ? b : a;
    const std::size_t n = shorter.size();
    if (n < longer.size() && (static_cast<unsigned char>(longer[n]) & 0xC0) == 0x80) return false;
    if (longer.compare(0, n, shorter) != 0) return false;
    if (n < longer.size() && longer[n] == '/') return true;
    return a.size() == b.size();
}

bool RelativePath::overlaps(std::string_view other) const { return overlaps_impl(as_str(), other); }

std::vector<RelativePath> RelativePath::dedup_to_supersets(std::vector<RelativePath> paths) {
    // The root covers everything and is told by an empty list, which an empty input gives too.
    for (const auto& p : paths) {
        if (p.is_root()) return {};
    }
    // The loop below needs each path to come after its ancestors, which the order of RelativePath
    // has to provide.
    std::stable_sort(paths.begin(), paths.end());
    std::vector<RelativePath> kept;
    for (auto& p : paths) {
        std::string_view text = p.as_str();
        bool covered = false;
        // Looking at the last kept path alone would not do: in byte order "a-b" falls between "a"
        // and "a/b".
        for (const auto& k : kept) {
            std::string_view prefix = k.as_str();
            if (text == prefix ||
                (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
                 text[prefix.size()] == '/')) {
                covered = true;
                break;
            }
        }
        if (!covered) kept.push_back(std::move(p));
    }
    return kept;
}

std::size_t depth(const RelativePath& path) {
    std::string_view text = path.as_str();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

void sort_by_depth(std::vector<RelativePath>& paths) {
    std::stable_sort(paths.begin(), paths.end(),
                     [](const RelativePath& a, const RelativePath& b) { return depth(a) > depth(b); });
}

ExpandPathAncestors::ExpandPathAncestors(std::vector<RelativePath> paths) : paths_(std::move(paths)) {
    std::stable_sort(paths_.begin(), paths_.end());
}

// Walks the sorted paths from the back and yields each path after its ancestors, skipping what was
// yielded before. For "a/b" and "a/c" it gives "a", "a/c", "a/b": the second "a" is dropped
// because the last result "a/c" lies below it. The root is never yielded.
std::optional<RelativePath> ExpandPathAncestors::next() {
    for (;;) {
        if (source_.is_root()) {
            if (consumed_ == paths_.size()) return std::nullopt;
            source_ = paths_[paths_.size() - 1 - consumed_];
            current_.clear();
            ++consumed_;
        }
        current_.push(source_.pop_root());
        const std::string& current = current_.as_str();
        const std::string& last = last_yielded_.as_str();
        if (overlaps_impl(last, current) && last.size() >= current.size()) continue;
        break;
    }
    last_yielded_ = current_;
    // freeze takes the strings out of its buffer, while current_ still has to receive the next
    // component.
    RelativePathBuf copy = current_;
    return std::move(copy).freeze();
}

ExpandPathAncestors expand_path_ancestors(std::vector<RelativePath> paths) {
    return ExpandPathAncestors(std::move(paths));
}

}  // namespace drav_revision::util::path
