#pragma once
// The path filter of a working copy: which repository-relative paths the library leaves
// alone. Two parts, each an ordered list of glob rules in which the last matching rule
// decides: the ignore part (the ignore file's rules, then the built-in exclusions of the
// repository directory, conflict side files and temporary files) and the view part (the view
// file's rules, narrowing a working copy to a subset of the tree). Patterns and paths are
// compared in lower case.
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/filter/glob.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::filter {

using util::path::RelativePath;

// Filter loading fails only with an internal error.
using FilterError = drav_error_set::ErrorSet<>;

// Which parts a check consults.
enum FilterFlags : std::uint16_t { Ignore = 0x1, View = 0x2, Both = 0x3 };

struct FilterRule {
    Glob pattern;
    bool inclusion = false;
    bool directory_only = false;
    bool name_only = false;
};

// How one pattern file is applied to an instance: a line the instance refuses (an inclusion
// that starts with "**", a pattern whose braces expand too far) either ends the load with the
// error, or is skipped with a warning.
enum class RefusedLine { fail, skip };

class FilterInstance {
public:
    drav_base::Result<void, FilterError> add_exclusion(std::string_view text);
    drav_base::Result<void, FilterError> add_inclusion(std::string_view text);
    bool excludes(const RelativePath& path, bool is_directory) const;
    // The same answer from the lower-case text of a path that is not the root.
    bool excludes_lowercase(std::string_view lower, bool is_directory) const;
    const std::vector<FilterRule>& rules() const { return rules_; }
    bool empty() const { return rules_.empty(); }

    // The most brace alternatives the rules of one pattern text may expand to together, and
    // the rules one pattern file adds: beyond them a pattern text is refused.
    static constexpr std::size_t max_text_alternatives = Glob::max_alternatives;
    static constexpr std::size_t max_text_bytes = Glob::max_expanded_bytes;
    static constexpr std::size_t max_instance_alternatives = 64 * 1024;
    static constexpr std::size_t max_instance_bytes = 4 * 1024 * 1024;

private:
    // The rules one pattern text makes, and what they expand to together.
    struct Made;
    // Appends the rules one pattern text made, or none of them when they expand too far.
    drav_base::Result<void, FilterError> append(Made made, std::string_view text);
    std::vector<FilterRule> rules_;
    // The last bytes the rules' patterns can match a text ending in (see Glob::may_match_ending):
    // a path ending in another byte is kept without a look at the rules.
    std::bitset<256> endings_;
    bool any_ending_ = false;
    // Set while a pattern file is read: its lines count against the file's bound, and the
    // built-in exclusions appended after it are never refused.
    bool loading_file_ = false;
    // What the instance's rules expand to.
    std::size_t alternatives_ = 0;
    std::size_t expanded_bytes_ = 0;

    friend drav_base::Result<FilterInstance, FilterError> load_filter(const std::filesystem::path& path,
                                                                     RefusedLine refused);
};

// Reads one pattern file into an instance; a file that cannot be opened gives no rules.
drav_base::Result<FilterInstance, FilterError> load_filter(const std::filesystem::path& path,
                                                          RefusedLine refused = RefusedLine::fail);

class Filter {
public:
    Filter() = default;
    Filter(FilterInstance ignore, FilterInstance view) : ignore_(std::move(ignore)), view_(std::move(view)) {}

    const FilterInstance& ignore() const { return ignore_; }
    const FilterInstance& view() const { return view_; }

    bool excludes(const RelativePath& path, bool is_directory, std::uint16_t flags) const;
    // As `excludes`, for the lower-case text of a path (the empty text being the root).
    bool excludes_lowercase(std::string_view lower, bool is_directory, std::uint16_t flags) const;
    // As `excludes`; an excluded path is also reported to the running call (event kind 102).
    bool emit_excludes(const RelativePath& path, bool is_directory, std::uint16_t flags) const;
    // As `emit_excludes`, for a path given as its text and the lower-case form of it, so that a
    // walk asks about each entry without making a path of it first.
    bool emit_excludes(std::string_view path, std::string_view lower, bool is_directory, std::uint16_t flags) const;
    // Only the built-in exclusions of the ignore part (which force never bypasses).
    static bool builtin_excludes(const RelativePath& path, bool is_directory);

private:
    FilterInstance ignore_;
    FilterInstance view_;
};

// The repository's filter from its ignore and view files. A refused line is skipped with a
// warning, so one bad line never drops the rest of the rules.
drav_base::Result<Filter, FilterError> load(const std::filesystem::path& ignore_path,
                                            const std::filesystem::path& view_path);
// A view file read into the view part alone, without built-in exclusions; a refused line fails.
drav_base::Result<Filter, FilterError> load_view(const std::filesystem::path& view_path);

// The ignore and view files of a working-tree root, as a repository opens them.
std::shared_ptr<const Filter> load_for_working_tree(const std::filesystem::path& root);
// The shared filter that excludes nothing.
const std::shared_ptr<const Filter>& empty_filter();

}  // namespace drav_revision::filter
