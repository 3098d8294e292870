// Loading and asking the path filter.
#include "drav_revision/filter/filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "drav_base/log/log.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::filter {

using drav_base::Err;

namespace {

constexpr std::string_view kTarget = "drav_revision::filter";
constexpr std::string_view kStarStarInclusion =
    "filter inclusions cannot start with ** as that will force traversal of the entire revision tree";

// The built-in exclusions, appended after the ignore file's rules so that no line of it can
// re-include them.
constexpr std::string_view kBuiltins[] = {".zorq", ".drav", "*~mine", "*~theirs", "*~base", "*.~dravtemp"};

// A name no revision can keep: one holding a backslash (a folder separator on other systems,
// refused wherever a stored name becomes a path again, so that a staged node of it would stop
// every later call that reads the state), or one whose bytes were not UTF-8 (listed with the
// replacement character, so the name staged would not be the name on disk). The walks leave
// such entries out, and report them, as they do the built-in names.
bool unkeepable_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name.find('\\') != std::string_view::npos || name.find("\xEF\xBF\xBD") != std::string_view::npos;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point at `i` of valid UTF-8 text and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, n};
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto [c, n] = decode_at(s, start);
        if (!is_unicode_space(c)) break;
        start += n;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        auto [c, n] = decode_at(s, k);
        if (!is_unicode_space(c)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t min;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        auto [c, len] = decode_at(s, i);
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

struct Pattern {
    bool anchored = false;
    bool directory = false;
    std::string text;  // without leading and trailing '/', lower-cased
};

Pattern parse_pattern(std::string_view text) {
    Pattern p;
    p.anchored = !text.empty() && text.front() == '/';
    p.directory = !text.empty() && text.back() == '/';
    std::size_t start = 0, end = text.size();
    while (start < end && text[start] == '/') ++start;
    while (end > start && text[end - 1] == '/') --end;
    p.text = util::path::to_lowercase(text.substr(start, end - start));
    return p;
}

}  // namespace

// An inclusion makes a rule for every parent directory, each expanding the braces of its part
// of the text again: the bound is on what the rules of one text expand to together. Making
// stops at the first rule past it.
struct FilterInstance::Made {
    std::vector<FilterRule> rules;
    std::size_t alternatives = 0;
    std::size_t bytes = 0;
    bool too_large = false;

    void add(std::string pattern, bool inclusion, bool directory_only, bool name_only) {
        if (too_large) return;
        FilterRule rule{Glob(pattern), inclusion, directory_only, name_only};
        alternatives += rule.pattern.alternative_count();
        bytes += rule.pattern.expanded_bytes();
        too_large = rule.pattern.too_large() || alternatives > FilterInstance::max_text_alternatives ||
                    bytes > FilterInstance::max_text_bytes;
        rules.push_back(std::move(rule));
    }
};

drav_base::Result<void, FilterError> FilterInstance::append(Made made, std::string_view text) {
    if (made.too_large)
        return Err(FilterError::internal("filter rule " + std::string(text) + " expands to more than " +
                                         std::to_string(max_text_alternatives) + " alternatives or " +
                                         std::to_string(max_text_bytes) + " bytes"));
    if (loading_file_ && (alternatives_ + made.alternatives > max_instance_alternatives ||
                          expanded_bytes_ + made.bytes > max_instance_bytes))
        return Err(FilterError::internal("filter rule " + std::string(text) +
                                         " is past what one filter file may expand to (" +
                                         std::to_string(max_instance_alternatives) + " alternatives, " +
                                         std::to_string(max_instance_bytes) + " bytes)"));
    alternatives_ += made.alternatives;
    expanded_bytes_ += made.bytes;
    for (FilterRule& rule : made.rules) {
        endings_ |= rule.pattern.endings();
        any_ending_ = any_ending_ || rule.pattern.any_ending();
        rules_.push_back(std::move(rule));
    }
    return {};
}

drav_base::Result<void, FilterError> FilterInstance::add_exclusion(std::string_view text) {
    const Pattern p = parse_pattern(text);
    const bool has_slash = p.text.find('/') != std::string::npos;
    Made made;
    if (!p.anchored && !has_slash) {
        made.add(p.text, false, p.directory, p.text != "**");
        if (!p.directory && p.text != "**") return append(std::move(made), text);
    } else {
        made.add(p.text, false, p.directory, false);
    }
    // The companion rule reaches everything below a matched directory.
    if (p.text.empty() || p.text.back() != '*') made.add(p.text + "/**", false, false, false);
    return append(std::move(made), text);
}

drav_base::Result<void, FilterError> FilterInstance::add_inclusion(std::string_view text) {
    if (text.size() >= 2 && text.substr(0, 2) == "**") return Err(FilterError::internal(std::string(kStarStarInclusion)));
    const Pattern p = parse_pattern(text);
    Made made;
    if (!p.anchored && p.text.find('/') == std::string::npos) {
        made.add(p.text, true, p.directory, true);
        return append(std::move(made), text);
    }
    // The directories that lead to the included path, so that a walk can reach it after an
    // exclusion of everything.
    std::string joined;
    std::size_t start = 0;
    for (std::size_t slash = p.text.find('/'); slash != std::string::npos; slash = p.text.find('/', start)) {
        const std::string_view component = std::string_view(p.text).substr(start, slash - start);
        if (!component.empty()) {
            if (!joined.empty()) joined += '/';
            joined += component;
            made.add(joined, true, true, false);
        }
        start = slash + 1;
    }
    made.add(p.text, true, p.directory, false);
    if (p.text.empty() || p.text.back() != '*') made.add(p.text + "/**", true, false, false);
    return append(std::move(made), text);
}

bool FilterInstance::excludes(const RelativePath& path, bool is_directory) const {
    return excludes_lowercase(path.lowercase(), is_directory);
}

bool FilterInstance::excludes_lowercase(std::string_view lower, bool is_directory) const {
    if (lower.empty() || lower == ".") return false;
    // The name is the path's last component: both end in the same byte, and a path ending in
    // a byte no rule can match at the end is matched by none.
    const unsigned char last = static_cast<unsigned char>(lower.back());
    if (!any_ending_ && !endings_[last]) return false;
    const std::size_t slash = lower.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? lower : lower.substr(slash + 1);
    bool excluded = false;
    for (const FilterRule& rule : rules_) {
        if (rule.inclusion != excluded) continue;  // cannot change the answer
        if (rule.directory_only && !is_directory) continue;
        if (!rule.pattern.may_match_ending(last)) continue;
        if (rule.pattern.matches(rule.name_only ? name : lower)) excluded = !rule.inclusion;
    }
    return excluded;
}

namespace {

// The rule file's bytes, read with plain system calls: a file stream would build the C++
// runtime's locale on its first use in the process, which costs every call that loads the
// filter a tenth of a millisecond, mostly for a file that does not exist. None when the file
// cannot be opened; a read that fails ends the text there, as it ends a stream's lines.
std::optional<std::string> read_rule_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

}  // namespace

drav_base::Result<FilterInstance, FilterError> load_filter(const std::filesystem::path& path, RefusedLine refused) {
    FilterInstance instance;
    const std::optional<std::string> text = read_rule_file(path);
    if (!text) return instance;
    instance.loading_file_ = true;
    bool inclusions = false, exclusions = false;
    // Lines end at each newline; a last line without one counts, an empty end after the last
    // newline does not.
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view raw = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (!valid_utf8(raw)) break;
        std::string_view line = trim_unicode(raw);
        if (line.empty() || line.front() == '#') continue;
        std::size_t bangs = 0;
        while (bangs < line.size() && line[bangs] == '!') ++bangs;
        std::string_view pattern = line.substr(bangs);
        if (pattern.substr(0, 2) == "\\!") pattern.remove_prefix(1);
        const bool inclusion = bangs % 2 == 1;
        auto added = inclusion ? instance.add_inclusion(pattern) : instance.add_exclusion(pattern);
        if (!added) {
            if (refused == RefusedLine::fail) return Err(std::move(added).error());
            DRAV_LOG_WARN(kTarget, "Ignoring filter rule " + std::string(line) + ": " + added.error().message());
            continue;
        }
        (inclusion ? inclusions : exclusions) = true;
    }
    instance.loading_file_ = false;
    if (inclusions && !exclusions)
        DRAV_LOG_WARN(kTarget,
                      "Filter only has inclusions but no exclusions, this will not have any effect - did you forget to "
                      "exclude all?");
    return instance;
}

bool Filter::excludes(const RelativePath& path, bool is_directory, std::uint16_t flags) const {
    if (path.is_root()) return false;
    if ((flags & Ignore) && (unkeepable_name(path.as_str()) || ignore_.excludes(path, is_directory))) return true;
    if (flags & View) return view_.excludes(path, is_directory);
    return false;
}

bool Filter::excludes_lowercase(std::string_view lower, bool is_directory, std::uint16_t flags) const {
    if (lower.empty()) return false;
    if ((flags & Ignore) && (unkeepable_name(lower) || ignore_.excludes_lowercase(lower, is_directory))) return true;
    return (flags & View) && view_.excludes_lowercase(lower, is_directory);
}

bool Filter::emit_excludes(const RelativePath& path, bool is_directory, std::uint16_t flags) const {
    return emit_excludes(path.as_str(), path.lowercase(), is_directory, flags);
}

bool Filter::emit_excludes(std::string_view path, std::string_view lower, bool is_directory, std::uint16_t flags) const {
    if (path.empty()) return false;
    if ((flags & Ignore) && (unkeepable_name(path) || ignore_.excludes_lowercase(lower, is_directory))) {
        interface::send_path_excluded(interface::ExcludedBy::ignore, path);
        return true;
    }
    if ((flags & View) && view_.excludes_lowercase(lower, is_directory)) {
        interface::send_path_excluded(interface::ExcludedBy::view, path);
        return true;
    }
    return false;
}

bool Filter::builtin_excludes(const RelativePath& path, bool is_directory) {
    // Never destroyed, as empty_filter(): a walk may still run while the process exits.
    static const FilterInstance* const builtins = [] {
        auto* f = new FilterInstance();
        for (std::string_view rule : kBuiltins) (void)f->add_exclusion(rule);
        return f;
    }();
    return unkeepable_name(path.as_str()) || builtins->excludes(path, is_directory);
}

drav_base::Result<Filter, FilterError> load(const std::filesystem::path& ignore_path,
                                            const std::filesystem::path& view_path) {
    auto ignore = load_filter(ignore_path, RefusedLine::skip);
    if (!ignore) return Err(std::move(ignore).error());
    FilterInstance ignore_part = std::move(ignore).value();
    for (std::string_view rule : kBuiltins) (void)ignore_part.add_exclusion(rule);
    auto view = load_filter(view_path, RefusedLine::skip);
    if (!view) return Err(std::move(view).error());
    return Filter(std::move(ignore_part), std::move(view).value());
}

drav_base::Result<Filter, FilterError> load_view(const std::filesystem::path& view_path) {
    auto view = load_filter(view_path, RefusedLine::fail);
    if (!view) return Err(std::move(view).error());
    return Filter(FilterInstance(), std::move(view).value());
}

std::shared_ptr<const Filter> load_for_working_tree(const std::filesystem::path& root) {
    struct stat st {};
    std::filesystem::path ignore = root / ".dravignore";
    if (drav_storage::local::path_status(ignore.c_str(), &st, true) != 0) {
        const std::filesystem::path legacy = root / ".zorqignore";
        if (drav_storage::local::path_status(legacy.c_str(), &st, true) == 0) ignore = legacy;
    }
    const std::filesystem::path legacy_dir = root / ".zorq";
    const bool legacy_layout = drav_storage::local::path_status(legacy_dir.c_str(), &st, true) == 0 && S_ISDIR(st.st_mode);
    const std::filesystem::path view = (legacy_layout ? legacy_dir : root / ".drav") / "view";
    auto loaded = load(ignore, view);
    if (!loaded) return empty_filter();
    return std::make_shared<const Filter>(std::move(loaded).value());
}

// Never destroyed: a call the process's exit cancels drops its repository, and with it a copy
// of this pointer, after the exit destroyed what was built during the calls.
const std::shared_ptr<const Filter>& empty_filter() {
    static const std::shared_ptr<const Filter>* const empty =
        new std::shared_ptr<const Filter>(std::make_shared<const Filter>());
    return *empty;
}

}  // namespace drav_revision::filter
