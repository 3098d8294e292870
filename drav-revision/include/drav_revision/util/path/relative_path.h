#pragma once
// Repository-relative paths: '/'-separated UTF-8 text, no leading or trailing '/', the empty
// text being the root. Each path carries its lower-case form beside it, so case-insensitive
// matching needs no conversion where it happens. A `RelativePath` is an immutable view into
// a shared pair of texts; `RelativePathBuf` is its builder.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_error_set/error_set.h"

namespace drav_revision::util::path {

// The error set of path handling: `InvalidPath` (the offending text) or `Internal` (a cause
// and the context it failed in), each with its trace. Forwarded into an operation's own set it
// keeps its kind where that set admits it, and its trace either way.
using PathError = drav_error_set::ErrorSet<drav_base::error::InvalidPath>;

class RelativePathBuf;

class RelativePath {
public:
    // The root.
    RelativePath();
    // Exactly the given text, with the lower-case form of the whole text; never fails.
    static RelativePath parse(std::string_view text);
    static drav_base::Result<RelativePath, PathError> new_from_initial_path(std::string_view text);
    static drav_base::Result<RelativePath, PathError> new_from_user_path(const std::filesystem::path& root,
                                                                         const std::filesystem::path& user_path);
    static RelativePath new_from_clean_parts(std::string_view base, std::string_view rest);

    std::string_view as_str() const;
    std::string_view lowercase() const;
    operator std::string_view() const { return as_str(); }
    bool is_root() const { return path_start_ == path_end_; }

    std::string_view name() const;
    std::string_view name_lowercase() const;
    std::optional<std::string_view> parent() const;
    void pop();
    std::string_view pop_root();

    RelativePathBuf push_into_buf(std::string_view component) const;
    RelativePath join(std::string_view component) const;
    RelativePathBuf append_into_buf(std::string_view suffix) const;
    RelativePathBuf into_buf() &&;

    // The root joined with the text, unchecked: only for paths the caller made itself. Paths
    // that come from stored or remote data go through `to_checked_absolute_path`.
    std::filesystem::path to_absolute_path(const std::filesystem::path& root) const;

    bool overlaps(std::string_view other) const;
    static std::vector<RelativePath> dedup_to_supersets(std::vector<RelativePath> paths);

    friend bool operator==(const RelativePath& a, const RelativePath& b) { return a.as_str() == b.as_str(); }
    friend bool operator<(const RelativePath& a, const RelativePath& b) { return a.as_str() < b.as_str(); }
    friend std::ostream& operator<<(std::ostream& out, const RelativePath& p) { return out << p.as_str(); }

private:
    friend class RelativePathBuf;
    struct Texts {
        std::string path;
        std::string lower;
    };
    RelativePath(std::shared_ptr<const Texts> texts);

    std::shared_ptr<const Texts> texts_;
    std::uint64_t path_start_ = 0;
    std::uint64_t path_end_ = 0;
    std::uint64_t lower_start_ = 0;
    std::uint64_t lower_end_ = 0;
};

class RelativePathBuf {
public:
    RelativePathBuf();
    static drav_base::Result<RelativePathBuf, PathError> new_from_initial_path(std::string_view text);
    static drav_base::Result<RelativePathBuf, PathError> new_from_user_path(const std::filesystem::path& root,
                                                                            const std::filesystem::path& user_path);
    static RelativePathBuf new_from_clean_parts(std::string_view base, std::string_view rest);

    void push(std::string_view component);
    void pop();
    // Where the texts end now, and the return there: a walk pushes each entry's name and
    // takes it back, without looking for the last separator again.
    struct Mark {
        std::size_t path = 0, lower = 0;
    };
    Mark mark() const { return Mark{path_.size(), lower_.size()}; }
    void back_to(const Mark& mark) {
        path_.resize(mark.path);
        lower_.resize(mark.lower);
    }
    RelativePath freeze() &&;
    RelativePath push_and_freeze(std::string_view component) &&;

    const std::string& as_str() const { return path_; }
    const std::string& lowercase() const { return lower_; }
    void clear() {
        path_.clear();
        lower_.clear();
    }

private:
    friend class RelativePath;
    std::string path_;
    std::string lower_;
};

// The Unicode full lower-case mapping of a UTF-8 text (root locale); invalid sequences
// become U+FFFD.
std::string to_lowercase(std::string_view text);

// Normalises path text (separators, "." and ".." components) as the rules of this module say.
std::string clean(std::string text);
// An absolute file-system path: the cleaned text, joined to the working directory when relative
// (the join is not cleaned again, so a leading ".." stays). The one way the library makes a
// caller's path absolute.
drav_base::Result<std::filesystem::path, PathError> make_absolute(const std::filesystem::path& path);
bool is_path_inside_repository(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether the text may name an entry of a working copy when it comes from stored or remote
// data: no empty, ".", ".." or NUL component, not absolute, no drive prefix, nothing inside
// the repository's own folder.
bool is_safe_stored_path(std::string_view text);
// The refused text of a path that runs through a symbolic link among its folders, the first
// `link_size` characters of `text`: the path, then which folder is the link and why that stops
// it, as "d/f: d is a symbolic link, and nothing is written through one".
std::string through_link_text(std::string_view text, std::size_t link_size);
// The file-system path of a path taken from stored or remote data, refused with InvalidPath
// unless it is safe and stays inside the root once joined (no component may be a symbolic
// link leading out of it).
drav_base::Result<std::filesystem::path, PathError> to_checked_absolute_path(const RelativePath& path,
                                                                            const std::filesystem::path& root);

// Depth of a path: the number of '/' plus one (root and top-level entries both have 1).
std::size_t depth(const RelativePath& path);
// Deepest first; paths of equal depth keep their order.
void sort_by_depth(std::vector<RelativePath>& paths);

bool overlaps_impl(std::string_view a, std::string_view b);

// Each input path preceded by those of its ancestors not yet yielded. A path may come twice
// (only the last yielded path is remembered); consumers must tolerate that.
class ExpandPathAncestors {
public:
    explicit ExpandPathAncestors(std::vector<RelativePath> paths);
    std::optional<RelativePath> next();

private:
    std::vector<RelativePath> paths_;
    RelativePathBuf current_;
    RelativePathBuf last_yielded_;
    RelativePath source_;
    std::uint64_t consumed_ = 0;
};

ExpandPathAncestors expand_path_ancestors(std::vector<RelativePath> paths);

// Sorts records that carry a `path` member by its text order (unstable).
template <class Change>
void sort_by_path(std::vector<Change>& changes) {
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
}
template <class Conflict>
void sort_conflict_by_path(std::vector<Conflict>& conflicts) {
    std::sort(conflicts.begin(), conflicts.end(),
              [](const Conflict& a, const Conflict& b) { return a.path < b.path; });
}

}  // namespace drav_revision::util::path
