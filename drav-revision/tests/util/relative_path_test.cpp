// Repository-relative paths: construction, cleaning, views, ordering, sets and ancestry, and
// the checks on paths that come from stored or remote data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "drav_revision/util/path/relative_path.h"

namespace {

namespace fs = std::filesystem;
using namespace drav_revision::util::path;

// Goes through parse, which keeps the text exactly as given. A case can therefore hold the root as
// "", or a doubled slash such as "a//b", and the function under test has to cope with it.
std::vector<RelativePath> parse_all(std::initializer_list<const char*> texts) {
    std::vector<RelativePath> out;
    for (const char* t : texts) out.push_back(RelativePath::parse(t));
    return out;
}

// Returns owned strings, so the result stays valid when the argument is a temporary, as it is in
// the dedup cases.
std::vector<std::string> texts_of(const std::vector<RelativePath>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.emplace_back(p.as_str());
    return out;
}

TEST(RelativePathInitial, NormalisesAndRejects) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: InvalidPath
    };
    // Rows worth knowing: a doubled slash is replaced in one pass, so "a///b" still comes out with
    // two. Leading "./" goes however often it is repeated, but "." and ".." further in are kept.
    // The refusal goes by the first two characters, not by a whole component, which is why "..a"
    // fails like "..". A drive prefix is refused while a lone ":" passes.
    const Case cases[] = {
        {"", ""},           {".", ""},          {"./", ""},           {"/a/b/", "a/b"},
        {"a\\b\\c", "a/b/c"}, {"a//b", "a/b"},    {"a///b", "a//b"},    {"././a", "a"},
        {"a/./b", "a/./b"}, {"a/../b", "a/../b"}, {"..", nullptr},      {"..a", nullptr},
        {"C:/x", nullptr},  {":", ":"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto p = RelativePath::new_from_initial_path(c.in);
        if (c.out) {
            // ASSERT ends the whole test at the first row that fails, because value() on the next
            // line needs a successful result.
            ASSERT_TRUE(p.ok());
            EXPECT_EQ(p.value().as_str(), c.out);
        } else {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error().message(), std::string("invalid path: ") + c.in);
        }
    }
}

TEST(RelativePathLowerCase, KeptBesideTheText) {
    auto p = RelativePath::new_from_initial_path("Docs/README.md").value();
    EXPECT_EQ(p.lowercase(), "docs/readme.md");
    EXPECT_EQ(p.name(), "README.md");
    EXPECT_EQ(p.name_lowercase(), "readme.md");
    // Full mapping: final sigma, and a character that grows when lower-cased.
    EXPECT_EQ(to_lowercase("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(to_lowercase("İ"), "i\xCC\x87");
    // The two texts may differ in length, so pop has to cut each at its own slash: it is at byte 3
    // in "İx/Y" and at byte 4 in the lower-cased text, where the first letter takes three bytes
    // instead of two. One shared offset would cut one of them wrongly.
    auto grown = RelativePath::parse("İx/Y");
    grown.pop();
    EXPECT_EQ(grown.as_str(), "İx");
    EXPECT_EQ(grown.lowercase(), "i\xCC\x87x");
    // Unlike new_from_initial_path, parse neither trims nor merges slashes, and the lower-case
    // text mirrors them one for one.
    auto parsed = RelativePath::parse("A//B/");
    EXPECT_EQ(parsed.as_str(), "A//B/");
    EXPECT_EQ(parsed.lowercase(), "a//b/");
    // Equality goes by the original text; the lower-case form kept beside it plays no part.
    EXPECT_FALSE(RelativePath::parse("A") == RelativePath::parse("a"));
}

TEST(RelativePathLowerCase, EveryAsciiByteAtEveryPlaceOfAPushedName) {
    // Each ASCII byte at each place of names long enough to be lowered eight bytes at a time, and
    // the same names with a byte past ASCII at the end or in front: the lower-case text is the
    // full rules' every time.
    for (unsigned byte = 0x01; byte < 0x80; ++byte) {
        // Both separators are left out because the expected text treats whatever is pushed as a
        // single name under "Dir".
        if (byte == '/' || byte == '\\') continue;
        // Lengths up to 19 cover names shorter than one eight-byte step, exact multiples of it,
        // and two full steps with three bytes left over (8 + 8 + 3).
        for (std::size_t length = 1; length <= 19; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                // The filler is an upper-case letter, so a byte that the lowering skips shows up
                // at any place, not just at the one being varied.
                std::string name(length, 'Q');
                name[at] = static_cast<char>(byte);
                // C3 89 is É, which itself has a lower-case form (C3 A9), so a name holding it
                // fails if only its ASCII part is lowered.
                for (const std::string& pushed : {name, name + "\xC3\x89", "\xC3\x89" + name}) {
                    RelativePathBuf buf = RelativePathBuf::new_from_clean_parts("Dir", "");
                    buf.push(pushed);
                    ASSERT_EQ(buf.lowercase(), "dir/" + to_lowercase(pushed)) << byte << " at " << at << " of " << length;
                }
            }
        }
    }
}

TEST(RelativePathUser, InsideTheRootComparesCaseSensitively) {
    const fs::path root = "/w/Repo";
    struct Case {
        const char* user;
        const char* out;  // nullptr: InvalidPath
    };
    // "/w/Repo2/x" shows that the root must match whole components, not just a text prefix, and
    // "/w/Repo/a/../../Other" that ".." is resolved before the comparison: it ends at "/w/Other".
    // In the UTF-8 rows FF is one run and the cut-short E2 82 another, giving two replacements.
    // After ED the byte A0 is not allowed, so ED, A0 and 80 are each replaced on their own, giving
    // three.
    const Case cases[] = {
        {"/w/Repo/Sub/File.txt", "Sub/File.txt"},
        {"/w/Repo", ""},
        {"/w/Repo/", ""},
        {"/W/repo/Sub/File.txt", nullptr},  // another directory on this file system
        {"/w/Repo2/x", nullptr},
        {"/w/Other", nullptr},
        {"/w/Repo/a/../../Other", nullptr},
        // Bytes that are not UTF-8: each maximal invalid run becomes one U+FFFD.
        {"/w/Repo/a\xFF\xE2\x82" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        {"/w/Repo/\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto p = RelativePath::new_from_user_path(root, c.user);
        if (c.out) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a successful result.
            ASSERT_TRUE(p.ok()) << p.error().message();
            EXPECT_EQ(p.value().as_str(), c.out);
        } else {
            ASSERT_FALSE(p.ok());
            // get returns a null pointer when the error is of another kind, so this checks the
            // kind and not only that something failed.
            EXPECT_NE(p.error().get<drav_base::error::InvalidPath>(), nullptr);
        }
    }
    // The message quotes the path as the user gave it, with its trailing slash, not the cleaned
    // form.
    EXPECT_EQ(RelativePath::new_from_user_path(root, "/w/Other/").error().message(), "invalid path: /w/Other/");
    EXPECT_TRUE(RelativePath::new_from_user_path("", ".").value().is_root());
    // A relative user path is resolved against the working directory, so that directory has to be
    // the root for "sub/f" to lie inside.
    fs::path cwd = fs::current_path();
    EXPECT_EQ(RelativePath::new_from_user_path(cwd, "sub/f").value().as_str(), "sub/f");
    EXPECT_TRUE(is_path_inside_repository(root, "/w/Repo"));
    EXPECT_TRUE(is_path_inside_repository(root, "."));
    EXPECT_FALSE(is_path_inside_repository(root, "/w/repo/x"));
}

TEST(PathClean, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Here ".." is resolved, unlike in new_from_initial_path: in "a/../../b" the first ".."
    // cancels "a" and the second has nothing left to cancel, so it stays. Directly under "/" it is
    // dropped instead. "a/././b" loses only one "./", again a single pass.
    const Case cases[] = {
        {"\\\\?\\C:\\x", "C:/x"}, {"/a/./b/", "/a/b/"}, {"/a/b/..", "/a"}, {"/../x", "/x"},
        {"a/../../b", "../b"},    {"./a/.", "a"},       {"/.", ""},         {"a/././b", "a/./b"},
        {".", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(PathMakeAbsolute, JoinsToTheWorkingDirectory) {
    fs::path cwd = fs::current_path();
    EXPECT_EQ(make_absolute("a/../b").value(), cwd / "b");
    // fs::path compares element by element without resolving anything, so this proves that a
    // leading ".." is left in the result rather than climbing out of the working directory.
    EXPECT_EQ(make_absolute("../x").value(), cwd / "../x");
    EXPECT_EQ(make_absolute("/a/./b").value(), fs::path("/a/b"));
    // The directory itself, with nothing left on it that would lengthen every path below.
    for (const char* itself : {".", "./", "./.", ""}) EXPECT_EQ(make_absolute(itself).value(), cwd) << itself;
    // clean turns "/." into an empty text, and an empty input means the working directory here, so
    // the file system root needs to be told apart from it.
    EXPECT_EQ(make_absolute("/.").value(), fs::path("/"));
}

// A path error is an error-set member: forwarded into an operation's set it keeps its kind
// where that set admits it, becomes internal elsewhere, and keeps its trace either way.
TEST(PathErrorSet, ForwardingKeepsKindAndTrace) {
    namespace kinds = drav_base::error;
    using Admits = drav_error_set::ErrorSet<kinds::InvalidArguments, kinds::InvalidPath>;
    using Refuses = drav_error_set::ErrorSet<kinds::InvalidArguments>;

    auto refused = RelativePath::new_from_initial_path("../x");
    ASSERT_FALSE(refused.ok());
    // Counted before refused is moved from below; both forwards are measured against this number.
    const std::size_t origin = refused.error().trace().locations().size();
    // Must be fatal, since the next line reads the first location.
    ASSERT_GE(origin, 1u);
    EXPECT_NE(std::string(refused.error().trace().locations()[0].file).find("relative_path"), std::string::npos);

    // Forwards a fresh error from the same input, so that refused is still intact for the second
    // forward. As the kind is admitted, the context text is not put into the message; only the
    // trace grows by one location.
    auto kept = drav_error_set::forward<Admits>(RelativePath::new_from_initial_path("../x"), "converting paths");
    ASSERT_FALSE(kept.ok());
    ASSERT_NE(kept.error().get<kinds::InvalidPath>(), nullptr);
    EXPECT_EQ(kept.error().message(), "invalid path: ../x");
    EXPECT_EQ(kept.error().trace().locations().size(), origin + 1);

    // The target set has no InvalidPath, so the error turns internal. The context then goes in
    // front of the old message, which is the only place the path is still named.
    auto wrapped = drav_error_set::forward<Refuses>(std::move(refused), "converting paths");
    ASSERT_FALSE(wrapped.ok());
    EXPECT_TRUE(wrapped.error().is_internal());
    EXPECT_EQ(wrapped.error().message(), "converting paths: invalid path: ../x");
    EXPECT_EQ(wrapped.error().trace().locations().size(), origin + 1);
}

TEST(RelativePathViews, PopParentJoin) {
    auto p = RelativePath::parse("a/b/c");
    // The copy must not change when the original is shortened, even if the two share their text.
    auto clone = p;
    p.pop();
    EXPECT_EQ(p.as_str(), "a/b");
    EXPECT_EQ(clone.as_str(), "a/b/c");
    p.pop();
    EXPECT_EQ(p.as_str(), "a");
    p.pop();
    EXPECT_TRUE(p.is_root());
    // Popping the root is allowed and changes nothing, so a loop that pops needs no check of its
    // own.
    p.pop();
    EXPECT_TRUE(p.is_root());

    auto q = RelativePath::parse("a/b/c");
    // Takes the first component off the front; both the text and its lower-case form must move on
    // by it.
    EXPECT_EQ(q.pop_root(), "a");
    EXPECT_EQ(q.as_str(), "b/c");
    EXPECT_EQ(q.lowercase(), "b/c");
    auto single = RelativePath::parse("a");
    EXPECT_EQ(single.pop_root(), "a");
    EXPECT_TRUE(single.is_root());
    RelativePath root;
    EXPECT_EQ(root.pop_root(), "");

    EXPECT_EQ(*RelativePath::parse("a/b/c").parent(), "a/b");
    // A single component reports no parent rather than the root, although pop on the same path
    // does lead to the root.
    EXPECT_FALSE(RelativePath::parse("a").parent());
    EXPECT_FALSE(RelativePath().parent());

    EXPECT_EQ(RelativePath().join("a").as_str(), "a");
    EXPECT_EQ(RelativePath::parse("a").join("b").as_str(), "a/b");
    EXPECT_EQ(RelativePath::parse("a").join("").as_str(), "a");
    // Appends to the last name without a separator, unlike join and push.
    EXPECT_EQ(std::move(RelativePath::parse("d/f.txt").append_into_buf("~mine")).freeze().as_str(), "d/f.txt~mine");
    // One slash on either side of the seam collapses into one, and an empty part adds none.
    EXPECT_EQ(RelativePath::new_from_clean_parts("a/", "/b").as_str(), "a/b");
    EXPECT_EQ(RelativePath::new_from_clean_parts("", "b").as_str(), "b");
    EXPECT_EQ(RelativePath::new_from_clean_parts("a", "").as_str(), "a");
    auto buf = RelativePathBuf::new_from_clean_parts("a/", "");
    buf.push("x");
    EXPECT_EQ(buf.as_str(), "a/x");
    auto owned = std::move(RelativePath::parse("Q/R")).into_buf();
    EXPECT_EQ(owned.as_str(), "Q/R");
    EXPECT_EQ(owned.lowercase(), "q/r");
}

TEST(PathSets, Overlaps) {
    // Overlap means equal, or one being an ancestor of the other, in either order. The root is an
    // ancestor of everything, and after the shorter text a "/" must follow, so "a" and "ab" do not
    // overlap.
    EXPECT_TRUE(RelativePath().overlaps("x"));
    EXPECT_TRUE(RelativePath::parse("a").overlaps("a/b"));
    EXPECT_TRUE(RelativePath::parse("a/b").overlaps("a"));
    EXPECT_TRUE(RelativePath::parse("a").overlaps("a"));
    EXPECT_FALSE(RelativePath::parse("a").overlaps("ab"));
    EXPECT_FALSE(RelativePath::parse("a").overlaps("A"));
    EXPECT_FALSE(RelativePath::parse("a/b").overlaps("a/c"));
    EXPECT_FALSE(overlaps_impl("\xC3", "\xC3\xA9"));  // no character boundary
}

TEST(PathSets, DedupToSupersets) {
    EXPECT_EQ(texts_of(RelativePath::dedup_to_supersets(parse_all({"a/b", "a", "c", "a"}))),
              (std::vector<std::string>{"a", "c"}));
    // The result comes back in byte order, not input order: "-" (2D) sorts before "/" (2F), so
    // "a-y" precedes "a/x".
    EXPECT_EQ(texts_of(RelativePath::dedup_to_supersets(parse_all({"b", "a/x", "a-y"}))),
              (std::vector<std::string>{"a-y", "a/x", "b"}));
    // The root covers every path, yet it is not returned itself: the result is empty, just as for
    // an empty input. A caller that must tell the two apart has to look before the call.
    EXPECT_TRUE(RelativePath::dedup_to_supersets(parse_all({"a", ""})).empty());
    EXPECT_TRUE(RelativePath::dedup_to_supersets({}).empty());
}

TEST(PathSets, ExpandAncestors) {
    struct Case {
        std::vector<RelativePath> in;
        std::vector<std::string> out;
    };
    // Inputs come out in descending text order, each after those ancestors it does not share with
    // the path yielded just before. In the first row "a/b/d" brings "a" and "a/b" along, and
    // "a/b/c" then comes alone. The root yields nothing, and the empty component in "a//b" is
    // dropped.
    std::vector<Case> cases = {
        {parse_all({"a/b/c", "a/b/d"}), {"a", "a/b", "a/b/d", "a/b/c"}},
        {parse_all({"x", "a"}), {"x", "a"}},
        {parse_all({"a", "a"}), {"a"}},
        {{}, {}},
        {parse_all({""}), {}},
        {parse_all({"a//b"}), {"a", "a/b"}},
        // Only the last yielded path is remembered: "a/b" comes twice.
        {parse_all({"a/b", "a/b!", "a/b/c"}), {"a", "a/b", "a/b/c", "a/b!", "a/b"}},
    };
    for (auto& c : cases) {
        auto it = expand_path_ancestors(std::move(c.in));
        std::vector<std::string> got;
        while (auto p = it.next()) got.emplace_back(p->as_str());
        EXPECT_EQ(got, c.out);
        // Asking again after the end must keep returning nothing.
        EXPECT_FALSE(it.next());
    }
}

TEST(PathSets, Orders) {
    auto paths = parse_all({"a", "a/b/c", "x/y"});
    // Deepest first, so children come before their parents.
    sort_by_depth(paths);
    EXPECT_EQ(texts_of(paths), (std::vector<std::string>{"a/b/c", "x/y", "a"}));
    // Plain byte order: upper case sorts before lower case, a prefix before its extensions, and
    // "/" after "-" but before letters. A path's children therefore need not directly follow it.
    auto text_order = parse_all({"aa", "a/b", "a-b", "a", "B"});
    std::sort(text_order.begin(), text_order.end());
    EXPECT_EQ(texts_of(text_order), (std::vector<std::string>{"B", "a", "a-b", "a/b", "aa"}));
}

TEST(StoredPaths, RefusedUnlessPlainAndInside) {
    // The length is passed because the constructor would otherwise stop at the NUL and leave just
    // "a/", which is refused for another reason.
    const std::string nul_inside("a/\0b", 4);
    const std::string refused[] = {"", "..", ".", "a/../b", "a/./b", "a//b", "a/", "/etc/passwd", "C:/x",
                                   nul_inside, ".drav/config.toml", ".zorq", "../x"};
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(is_safe_stored_path(text));
        // parse changes nothing, so the bad text reaches the check as it stands.
        auto checked = to_checked_absolute_path(RelativePath::parse(text), "/w/repo");
        ASSERT_FALSE(checked.ok());
        EXPECT_NE(checked.error().get<drav_base::error::InvalidPath>(), nullptr);
    }
    EXPECT_TRUE(is_safe_stored_path("a/b.txt"));
    // The reserved names are refused only as the first component; deeper down they are ordinary
    // names.
    EXPECT_TRUE(is_safe_stored_path("sub/.drav"));
    // Dots are judged by whole component here, so "..a" passes although new_from_initial_path
    // refuses it.
    EXPECT_TRUE(is_safe_stored_path("..a/b..c"));
    EXPECT_EQ(to_checked_absolute_path(RelativePath::parse("a/b.txt"), "/w/repo").value(), fs::path("/w/repo/a/b.txt"));
}

TEST(StoredPaths, SymbolicLinkOutOfTheRootIsRefused) {
    // The process id keeps test processes running at the same time apart, and the removal clears
    // what an earlier run with the same id left behind.
    fs::path base = fs::temp_directory_path() / ("drav-path-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "root" / "dir");
    fs::create_directories(base / "outside");
    fs::create_directory_symlink(base / "outside", base / "root" / "escape");
    // A link whose target is made only later, and one that stays inside the root: a link among
    // the parents is refused whatever it points at.
    fs::create_directory_symlink(base / "outside" / "not-yet", base / "root" / "later");
    fs::create_directory_symlink(base / "root" / "dir", base / "root" / "inner");
    for (const char* text : {"escape/file", "later/file", "later/deeper/file", "inner/file", "dir/../escape/x"}) {
        SCOPED_TRACE(text);
        auto checked = to_checked_absolute_path(RelativePath::parse(text), base / "root");
        ASSERT_FALSE(checked.ok());
        EXPECT_NE(checked.error().get<drav_base::error::InvalidPath>(), nullptr);
    }
    EXPECT_TRUE(to_checked_absolute_path(RelativePath::parse("dir/file"), base / "root").ok());
    // Parents that do not exist yet are accepted, so a file can be checked before its directories
    // are made.
    EXPECT_TRUE(to_checked_absolute_path(RelativePath::parse("new/deeper/file"), base / "root").ok());
    // Only the parents are looked at; what the entry itself is stays for its writer to judge.
    EXPECT_TRUE(to_checked_absolute_path(RelativePath::parse("later"), base / "root").ok());
    // The checks must not create anything, not even through the dangling link.
    EXPECT_FALSE(fs::exists(base / "outside" / "not-yet"));
    fs::remove_all(base);
}

}  // namespace
