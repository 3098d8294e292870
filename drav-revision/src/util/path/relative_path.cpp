/*
 * Holds paths relative to a root folder as two texts, one as written and one lower-cased, and
 * converts them from and to paths of the file system. A RelativePath is a pair of ranges over
 * shared constant texts, so cutting components off either end moves offsets and copies nothing. A
 * RelativePathBuf owns strings that grow, and freeze hands them over to a RelativePath. Paths from
 * a user are made absolute, cleaned and cut at the root, while stored ones are checked part by
 * part before they are joined to it. The empty text stands for the root throughout.
 */
#include "drav_revision/util/path/relative_path.h"

#include "drav_revision/interface/event_send.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_base/loading/unicode_library.h"
#include "drav_storage/local/long_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <system_error>

namespace drav_revision::util::path {

namespace fs = std::filesystem;
using drav_base::Err;
using drav_base::Result;
using drav_error_set::StringError;

namespace {

// The offending text of a path that is refused; the trace starts where it was refused.
PathError invalid_path(std::string text, std::source_location where = std::source_location::current()) {
    return PathError(drav_base::error::InvalidPath{std::move(text)}, where);
}

// Goes once from left to right and does not search what it has put in: with "//" to "/", the text
// "a///b" becomes "a//b". `from` must not be empty, since the search would then match at the same
// place forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(from, start);
        if (at == std::string::npos) break;
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

void remove_all(std::string& text, std::string_view what) { replace_all(text, what, ""); }

// The result is a view into the argument, which has to outlive it; a text of slashes alone gives
// an empty view.
std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// An internal path error, logged as failures that are reported later are (unless the call
// muted its errors).
PathError internal_error(std::string cause, std::string context,
                         std::source_location where = std::source_location::current()) {
    return interface::emit(PathError::internal_with_context(StringError{std::move(cause)}, std::move(context), where));
}

// Works on the text alone apart from asking for the current directory: ".." is resolved by clean
// without following links, and the path need not exist.
Result<std::string, PathError> absolute_text(const fs::path& path) {
    if (path.empty()) {
        return Err{internal_error("cannot make an empty path absolute", "failed to resolve absolute path")};
    }
    fs::path absolute = path;
    if (path.is_relative()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return Err{internal_error(ec.message(), "failed to resolve absolute path")};
        absolute = cwd / path;
    }
    // Invalid UTF-8 in the path is replaced by U+FFFD.
    return clean(encoding::decode_utf8_lossy(absolute.native()));
}

// A plain prefix test would take "/a/bc" for a path inside "/a/b"; the byte after the root has to
// be a slash or the end. A root that ends in a slash itself, as "/" does, has its boundary
// already.
bool at_component_boundary(std::string_view user, std::string_view root) {
    if (user.size() < root.size() || user.compare(0, root.size(), root) != 0) return false;
    return (!root.empty() && root.back() == '/') || user.size() == root.size() || user[root.size()] == '/';
}

}  // namespace


// Goes from UTF-8 to UTF-16, lower-cases there and goes back, unless the ASCII shortcut has an
// answer. If a step fails, the text is returned as it came, so callers get no error to handle. The
// result can differ from the input in byte length.
std::string to_lowercase(std::string_view text) {
    if (auto ascii = drav_base::loading::ascii_lower_case(text)) return std::move(*ascii);
    const drav_base::loading::UnicodeLibrary& icu = drav_base::loading::unicode_library();
    // UTF-16 never needs more units than UTF-8 has bytes; the extra one leaves room for a
    // terminator.
    std::u16string wide(text.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu.str_from_utf8_with_sub(wide.data(), static_cast<int32_t>(wide.size()), &length, text.data(),
                               static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::string(text);
    // Full lower-casing can grow a text; ask for the length first when it does not fit.
    std::u16string lower(static_cast<std::size_t>(length) * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    // The empty locale name is ICU's root locale, so the result does not depend on the language of
    // the machine: "I" becomes "i" under a Turkish setting too.
    int32_t lower_length = icu.str_to_lower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), length, "",
                                            &status);
    if (U_FAILURE(status)) return std::string(text);
    // One UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
    // units.
    std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    icu.str_to_utf8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

// ---- RelativePath ----

RelativePath::RelativePath() : texts_(std::make_shared<const Texts>()) {}

// Starts as a view of both texts in full; pop and pop_root narrow it later.
RelativePath::RelativePath(std::shared_ptr<const Texts> texts)
    : texts_(std::move(texts)),
      path_start_(0),
      path_end_(texts_->path.size()),
      lower_start_(0),
      lower_end_(texts_->lower.size()) {}

// Takes the text as it stands, with no cleaning and no check; new_from_initial_path is the way in
// for a text that may need them.
RelativePath RelativePath::parse(std::string_view text) {
    return RelativePath(std::make_shared<const Texts>(Texts{std::string(text), to_lowercase(text)}));
}

Result<RelativePath, PathError> RelativePath::new_from_initial_path(std::string_view text) {
    auto buf = RelativePathBuf::new_from_initial_path(text);
    if (!buf) return Err{std::move(buf).error()};
    return std::move(buf).value().freeze();
}

Result<RelativePath, PathError> RelativePath::new_from_user_path(const fs::path& root, const fs::path& user_path) {
    auto buf = RelativePathBuf::new_from_user_path(root, user_path);
    if (!buf) return Err{std::move(buf).error()};
    return std::move(buf).value().freeze();
}

RelativePath RelativePath::new_from_clean_parts(std::string_view base, std::string_view rest) {
    return RelativePathBuf::new_from_clean_parts(base, rest).freeze();
}

// The view points into the shared texts and lasts only as long as some RelativePath holds them.
std::string_view RelativePath::as_str() const {
    return std::string_view(texts_->path).substr(path_start_, path_end_ - path_start_);
}

std::string_view RelativePath::lowercase() const {
    return std::string_view(texts_->lower).substr(lower_start_, lower_end_ - lower_start_);
}

std::string_view RelativePath::name() const {
    std::string_view p = as_str();
    std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view RelativePath::name_lowercase() const {
    std::string_view p = lowercase();
    std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A single component such as "a" has no parent here, just like the root: the result is nullopt,
// not an empty text.
std::optional<std::string_view> RelativePath::parent() const {
    std::string_view p = as_str();
    std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return p.substr(0, slash);
}

// Moves the ends only, so other paths on the same texts are unaffected. "a/b" becomes "a", "a"
// becomes the root, and the root stays the root.
void RelativePath::pop() {
    std::string_view p = as_str();
    std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) {
        path_end_ = path_start_;
        lower_end_ = lower_start_;
        return;
    }
    path_end_ = path_start_ + slash;
    std::size_t lower_slash = lowercase().rfind('/');
    lower_end_ = lower_slash == std::string_view::npos ? lower_start_ : lower_start_ + lower_slash;
}

// Cuts the first component off and returns it: "a/b/c" gives "a" and leaves "b/c". The returned
// view stays good after the cut, as only offsets move. The root gives an empty view.
std::string_view RelativePath::pop_root() {
    std::string_view p = as_str();
    std::size_t a = p.find('/');
    if (a == std::string_view::npos) a = p.size();
    std::string_view first = p.substr(0, a);
    // Something has to follow the slash; for "a" and for "a/" the path becomes the root.
    if (a + 1 < p.size()) {
        path_start_ += a + 1;
        std::size_t lower_slash = lowercase().find('/');
        lower_start_ = lower_slash == std::string_view::npos ? lower_end_ : lower_start_ + lower_slash + 1;
    } else {
        path_start_ = path_end_;
        lower_start_ = lower_end_;
    }
    return first;
}

// Leaves this path as it is and builds the longer one in a new buffer. An empty component gives a
// plain copy with no slash at the end, and on the root no slash is put in front.
RelativePathBuf RelativePath::push_into_buf(std::string_view component) const {
    std::string_view p = as_str();
    std::string_view l = lowercase();
    std::string lower_component = to_lowercase(component);
    const bool separator = !p.empty() && !component.empty();
    RelativePathBuf buf;
    // The constructor reserves 256 bytes for each text. They are given up here so that the reserve
    // below can match the length, since a frozen path keeps its buffer for life.
    buf.path_.clear();
    buf.path_.shrink_to_fit();
    buf.lower_.clear();
    buf.lower_.shrink_to_fit();
    buf.path_.reserve(p.size() + (separator ? 1 : 0) + component.size());
    buf.path_.append(p);
    if (separator) buf.path_.push_back('/');
    buf.path_.append(component);
    const bool lower_separator = !l.empty() && !component.empty();
    buf.lower_.reserve(l.size() + (lower_separator ? 1 : 0) + lower_component.size());
    buf.lower_.append(l);
    if (lower_separator) buf.lower_.push_back('/');
    buf.lower_.append(lower_component);
    return buf;
}

RelativePath RelativePath::join(std::string_view component) const { return push_into_buf(component).freeze(); }

// Adds no slash, unlike push_into_buf: "a/b" with ".txt" gives "a/b.txt".
RelativePathBuf RelativePath::append_into_buf(std::string_view suffix) const {
    RelativePathBuf buf;
    buf.path_ = std::string(as_str()) + std::string(suffix);
    buf.lower_ = std::string(lowercase()) + to_lowercase(suffix);
    return buf;
}

RelativePathBuf RelativePath::into_buf() && {
    RelativePathBuf buf;
    // Other cases need a copy: moving shared texts would empty the other paths that use them, and
    // moving the texts of a narrowed view would bring cut components back, "a/b" where pop had
    // left "a".
    if (texts_.use_count() == 1 && path_start_ == 0 && path_end_ == texts_->path.size() && lower_start_ == 0 &&
        lower_end_ == texts_->lower.size()) {
        // Sole owner of a full view: take the strings over.
        auto& texts = const_cast<Texts&>(*texts_);
        buf.path_ = std::move(texts.path);
        buf.lower_ = std::move(texts.lower);
    } else {
        buf.path_ = std::string(as_str());
        buf.lower_ = std::string(lowercase());
    }
    texts_.reset();
    // The path left behind is a usable root, as as_str and lowercase read through texts_ without a
    // null check.
    texts_ = std::make_shared<const Texts>();
    path_start_ = path_end_ = lower_start_ = lower_end_ = 0;
    return buf;
}

// The text has to be relative: with an absolute one on the right, operator/ of std::filesystem
// drops the root. Nothing is checked here; to_checked_absolute_path does that.
fs::path RelativePath::to_absolute_path(const fs::path& root) const { return root / fs::path(std::string(as_str())); }

// ---- RelativePathBuf ----

RelativePathBuf::RelativePathBuf() {
    path_.reserve(256);
    lower_.reserve(256);
}

Result<RelativePathBuf, PathError> RelativePathBuf::new_from_initial_path(std::string_view text) {
    // Tested before any cleaning: "../a" and "C:/a" are refused.
    if (text.size() >= 2 && ((text[0] == '.' && text[1] == '.') || text[1] == ':')) {
        return Err{invalid_path(std::string(text))};
    }
    RelativePathBuf buf;
    std::string rest(trim_slashes(text));
    // Backslashes go first, so that doubled ones are seen as "//" by the next step. "/a\b//c/"
    // ends as "a/b/c".
    replace_all(rest, "\\", "/");
    replace_all(rest, "//", "/");
    std::string_view view(rest);
    while (view.size() >= 2 && view[0] == '.' && view[1] == '/') view.remove_prefix(2);
    // What is left names the root itself, and the buffer stays empty.
    if (view.empty() || view == ".") return buf;
    buf.push(view);
    return buf;
}

Result<RelativePathBuf, PathError> RelativePathBuf::new_from_user_path(const fs::path& root,
                                                                       const fs::path& user_path) {
    if (user_path.empty() || user_path == ".") return RelativePathBuf();
    // Both paths go through the same cleaning, so that the comparison below sees them in one form.
    // With the root "/r", the user path "/r/x/../a" becomes "/r/a" and gives "a".
    auto user = absolute_text(user_path);
    if (!user) return Err{std::move(user).error()};
    auto root_text = absolute_text(root);
    if (!root_text) return Err{std::move(root_text).error()};
    // On a case-sensitive file system a root that differs in letter case names another
    // directory: the texts are compared byte for byte.
    if (!at_component_boundary(user.value(), root_text.value())) {
        return Err{invalid_path(user.value())};
    }
    std::string_view rest = trim_slashes(std::string_view(user.value()).substr(root_text.value().size()));
    RelativePathBuf buf;
    if (rest.empty() || rest == ".") return buf;
    buf.push(rest);
    return buf;
}

// Both parts have to be clean already: at most one slash is taken off at the joint, so "a/" and
// "/b" give "a/b". An empty part adds nothing.
RelativePathBuf RelativePathBuf::new_from_clean_parts(std::string_view base, std::string_view rest) {
    RelativePathBuf buf;
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!base.empty()) buf.push(base);
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (!rest.empty()) buf.push(rest);
    return buf;
}

namespace {

// The ASCII letters of `text` lower-cased in place, eight bytes at a time; false as soon as a
// byte past ASCII is met, the text then part lowered.
bool lower_ascii_in_place(char* text, std::size_t size) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        // memcpy reads the eight bytes at any alignment.
        std::memcpy(&word, text + i, 8);
        if (word & kHigh) return false;
        // Each byte is below 0x80, so no sum carries into the next byte: the top bit of a sum
        // tells whether the byte is at least 'A', and whether it is past 'Z'.
        const std::uint64_t from_a = word + (0x80 - 'A') * kOnes, past_z = word + (0x80 - 'Z' - 1) * kOnes;
        // The top bit 0x80 moved down by two is 0x20, the distance between the cases. For 'A',
        // 0x41 + 0x3F is 0x80 and 0x41 + 0x25 is 0x66, so the bit is set and 0x61 results; for
        // '[', 0x5B + 0x25 reaches 0x80 and the byte stays.
        word |= (from_a & ~past_z & kHigh) >> 2;
        std::memcpy(text + i, &word, 8);
    }
    // The last bytes, seven at most, one by one.
    for (; i < size; ++i) {
        char& c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return true;
}

}  // namespace

// The component may hold several parts, such as "a/b", and is taken without cleaning. It must not
// be a view into this buffer, whose strings may move as they grow. An empty one leaves no stray
// slash.
void RelativePathBuf::push(std::string_view component) {
    if (component.empty()) return;
    if (!path_.empty() && path_.back() != '/') path_.push_back('/');
    path_.append(component);
    if (!lower_.empty() && lower_.back() != '/') lower_.push_back('/');
    // ASCII is lower-cased in place, as to_lowercase does it; a walk pushes every entry's name.
    const std::size_t start = lower_.size();
    lower_.append(component);
    if (!lower_ascii_in_place(lower_.data() + start, component.size())) {
        // The tail may be partly lowered by now, so it is dropped and made again from the
        // component.
        lower_.resize(start);
        lower_.append(to_lowercase(component));
    }
}

// The counterpart of push for one part: "a/b" becomes "a", and a single part leaves the root.
// Capacity is kept for the next push.
void RelativePathBuf::pop() {
    std::size_t slash = path_.rfind('/');
    if (slash == std::string::npos) {
        path_.clear();
        lower_.clear();
        return;
    }
    path_.resize(slash);
    std::size_t lower_slash = lower_.rfind('/');
    lower_.resize(lower_slash == std::string::npos ? 0 : lower_slash);
}

// Moves the strings instead of copying them, so the buffer is used up; a caller that needs it
// afterwards freezes a copy.
RelativePath RelativePathBuf::freeze() && {
    auto texts = std::make_shared<RelativePath::Texts>();
    texts->path = std::move(path_);
    texts->lower = std::move(lower_);
    return RelativePath(std::shared_ptr<const RelativePath::Texts>(std::move(texts)));
}

RelativePath RelativePathBuf::push_and_freeze(std::string_view component) && {
    push(component);
    return std::move(*this).freeze();
}

// ---- free functions ----

std::string clean(std::string text) {
    // These prefixes have to go before backslashes are turned into slashes, or they would no
    // longer match.
    remove_all(text, "\\\\?\\");
    remove_all(text, "\\\\.\\");
    replace_all(text, "\\", "/");
    replace_all(text, "//", "/");
    replace_all(text, "/./", "/");
    if (text.size() >= 2) {
        bool check_end = true;
        // A run of "./" in front goes as a whole: "././a" becomes "a". If less than two bytes are
        // left, there is no "/." at the end to look for.
        if (text.compare(0, 2, "./") == 0) {
            std::size_t start = 0;
            while (text.compare(start, 2, "./") == 0) start += 2;
            text.erase(0, start);
            if (text.size() < 2) check_end = false;
        }
        // "a/." becomes "a", and "/." becomes empty, a case make_absolute has to catch.
        if (check_end && text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
            while (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0) text.resize(text.size() - 2);
        }
    }
    // A name such as "a..b" also gets in here, but only a part that is exactly ".." takes the one
    // before it away.
    if (text.find("..") != std::string::npos) {
        const bool absolute = !text.empty() && text.front() == '/';
        std::vector<std::string_view> stack;
        std::string_view rest(text);
        while (!rest.empty()) {
            std::size_t slash = rest.find('/');
            std::string_view part = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (part.empty()) continue;
            // A ".." with nothing left to take away is kept: "a/../../b" gives "../b".
            if (part == ".." && !stack.empty() && stack.back() != "..") {
                stack.pop_back();
            } else {
                stack.push_back(part);
            }
        }
        // Built in a string of its own, because the parts on the stack are views into text.
        std::string joined;
        for (std::size_t i = 0; i < stack.size(); ++i) {
            if (i) joined.push_back('/');
            joined.append(stack[i]);
        }
        // Nothing lies above "/", so each "../" in front is dropped: "/a/../../b" gives "/b".
        if (absolute) {
            std::size_t start = 0;
            while (joined.compare(start, 3, "../") == 0) start += 3;
            joined = "/" + joined.substr(start);
        }
        return joined;
    }
    return text;
}

Result<fs::path, PathError> make_absolute(const fs::path& path) {
    std::string cleaned = clean(path.string());
    // clean leaves nothing of "/."; without this line the file system's root would be taken for
    // the current directory.
    if (cleaned.empty() && path.is_absolute()) return fs::path("/");
    fs::path result(cleaned);
    if (result.is_absolute()) return result;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Err{internal_error(ec.message(), "failed to get current working directory")};
    // "." is the current directory itself: a "/." left on it would make every path below two
    // bytes longer than the same folder named in full, and end at the system's limit sooner.
    if (cleaned.empty() || cleaned == ".") return cwd;
    return cwd / result;
}

// Only a refusal as InvalidPath means outside. Another failure, such as a current directory that
// cannot be read, still gives true.
bool is_path_inside_repository(const fs::path& root, const fs::path& path) {
    auto built = RelativePathBuf::new_from_user_path(root, path);
    return built.ok() || built.error().get<drav_base::error::InvalidPath>() == nullptr;
}

// Accepts only a relative text whose parts are all real names: "a//b", "a/", "./a" and "a/../b"
// are refused, and so is the empty text of the root. Nothing is repaired, and the file system is
// not asked.
bool is_safe_stored_path(std::string_view text) {
    if (text.empty() || text.front() == '/') return false;
    // A C call would end the path at this byte and use another file than the text names.
    if (text.find('\0') != std::string_view::npos) return false;
    if (text.size() >= 2 && text[1] == ':') return false;
    std::string_view rest = text;
    bool first = true;
    for (;;) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        // Reserved as the first part only: ".drav/x" is refused, "src/.drav" is not.
        if (first && (part == ".drav" || part == ".zorq")) return false;
        first = false;
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return true;
}

// `link_size` counts the bytes of `text` up to the link: "a/b/c" with 3 names "a/b" as the link.
std::string through_link_text(std::string_view text, std::size_t link_size) {
    return std::string(text) + ": " + std::string(text.substr(0, link_size)) +
           " is a symbolic link, and nothing is written through one";
}

// Checks the text first, then each parent on disk, and only then joins. For "a/b/c" under "/r" it
// looks at "/r/a" and "/r/a/b"; the last component itself is not looked at.
Result<fs::path, PathError> to_checked_absolute_path(const RelativePath& path, const fs::path& root) {
    std::string_view text = path.as_str();
    if (!is_safe_stored_path(text)) return Err{invalid_path(std::string(text))};
    // A symbolic link among the parents could lead the joined path out of the root, at once or
    // once its target is made (a dangling link is followed when the folders below it are
    // created): every parent that exists is looked at itself, and a link is refused whatever it
    // points at. The first parent that does not exist ends the walk: nothing below it exists.
    std::string joined = root.native();
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    std::size_t start = 0;
    // Each turn adds one parent to joined and ends at its slash, so `slash` is also the length of
    // the text up to that parent, which the message for a link needs.
    for (std::size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', start)) {
        joined.append(text.substr(start, slash - start));
        struct stat metadata {};
        if (drav_storage::local::path_status(joined.c_str(), &metadata, false) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) break;
            return Err{invalid_path(std::string(text))};  // a parent that cannot be looked at
        }
        if (S_ISLNK(metadata.st_mode)) return Err{invalid_path(through_link_text(text, slash))};
        joined.push_back('/');
        start = slash + 1;
    }
    return root / fs::path(std::string(text));
}

}  // namespace drav_revision::util::path
