// Glob rules of the path filter: what they match, and the bounds that keep a short rule file
// from taking the matcher's memory and time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drav_revision/filter/filter.h"
#include "drav_revision/filter/glob.h"

namespace {

namespace filter = drav_revision::filter;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class RuleFile : public ::testing::Test {
protected:
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("drav-filter-test-" + std::to_string(getpid()));
    void write(const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    void TearDown() override { std::filesystem::remove(path); }
    bool excludes(const filter::FilterInstance& instance, std::string_view path_text, bool directory = false) {
        return instance.excludes(filter::RelativePath::parse(path_text), directory);
    }
};

struct GlobCase {
    const char* pattern;
    const char* text;
    bool matches;
};

// Brace groups keep their meaning: alternatives, nesting, groups beside stars and "**", and
// repeated alternatives.
TEST(Glob, MatchesAsTheSyntaxSays) {
    const GlobCase cases[] = {
        {"*.{png,jpg}", "a.jpg", true},
        {"*.{png,jpg}", "a.gif", false},
        {"{a,b}{c,d}", "bd", true},
        {"{a,b}{c,d}", "ab", false},
        {"x{a,{b,c}d}y", "xcdy", true},
        {"x{a,{b,c}d}y", "xcy", false},
        {"{a,a}{,}", "a", true},
        {"{,}{,}{,}", "", true},
        {"{a/,}**/b", "a/x/b", true},
        {"{a/,}**/b", "b", true},
        {"{a/,}**/b", "c/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/b", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXb/Yc", false},
        {"{x", "{x", true},
        {"!{a,b}", "a", false},
        {"!{a,b}", "c", true},
        {"*a*a*a*b", "aaaab", true},
        {"*a*a*a*b", "aaaa", false},
        // Names, and names after or before a run of stars, whose stars stay in one component.
        {".drav", ".drav", true},
        {".drav", ".dravx", false},
        {"*~mine", "~mine", true},
        {"*~mine", "a~minex", false},
        {"*~mine", "d/a~mine", false},
        {"*", "", true},
        {"*", "a/b", false},
        {"***", "abc", true},
        {"**x", "a/bx", false},
        {"*/foo", "x/foo", true},
        {"*/foo", "x/y/foo", false},
        {"build*", "build", true},
        {"build*", "build/x", false},
        {"build*", "buil", false},
        {"a/***", "a/b", true},
        {"a/***", "a/b/c", false},
        {"a/**", "a/b/c", true},
        {"\\*x", "*x", true},
        {"\\*x", "ax", false},
    };
    for (const GlobCase& c : cases)
        EXPECT_EQ(filter::Glob(c.pattern).matches(c.text), c.matches) << c.pattern << " against " << c.text;
}

// A pattern and its twin with one byte written as a one-member set (which the matcher cannot
// answer by comparing bytes) agree on every text.
TEST(Glob, NamesWithStarsMatchAsTheirGeneralForm) {
    const std::pair<const char*, const char*> twins[] = {
        {".drav", "[.]drav"}, {"*~mine", "*~min[e]"}, {"*.~dravtemp", "*.~dravtem[p]"}, {"build*", "buil[d]*"},
        {"*/foo", "*/fo[o]"}, {"a/b*", "a/[b]*"},   {"**x", "**[x]"},
    };
    const char* const texts[] = {"",        "a",     "x",        "ax",    "a/bx",    "~mine",   "a~mine", "d/a~mine",
                                 "a~minex", ".drav", "x/.drav",  "build", "builds",  "build/x", "x/foo",  "x/y/foo",
                                 "/foo",    "a/b",   "a/bc",     "a/b/c", "q.~dravtemp"};
    for (const auto& [fast, general] : twins)
        for (const char* text : texts)
            EXPECT_EQ(filter::Glob(fast).matches(text), filter::Glob(general).matches(text)) << fast << " against " << text;
}

// Each star of a run tried every split of the text after it: 30 stars against 60 bytes was
// beyond any wait. Failed places are remembered, so this answers at once.
TEST(Glob, RunsOfStarsDoNotSearchEverySplit) {
    const std::string pattern = repeat("*a", 30) + "b";
    EXPECT_FALSE(filter::Glob(pattern).matches(std::string(60, 'a')));
    EXPECT_TRUE(filter::Glob(pattern).matches(std::string(60, 'a') + "b"));
    const std::string stars = repeat("**/a/", 20) + "b";
    EXPECT_FALSE(filter::Glob(stars).matches(repeat("a/", 40) + "c"));
    // Pattern and text too long for the table of failed places.
    const std::string long_pattern = repeat("*a", 300) + "b";
    EXPECT_FALSE(filter::Glob(long_pattern).matches(std::string(600, 'a')));
    EXPECT_TRUE(filter::Glob(long_pattern).matches(std::string(600, 'a') + "b"));
}

TEST(Glob, ExpansionStopsAtItsBound) {
    const filter::Glob at_bound(repeat("{a,b}", 12));  // 4096 alternatives of 12 bytes
    EXPECT_FALSE(at_bound.too_large());
    EXPECT_EQ(at_bound.alternative_count(), 4096u);
    EXPECT_TRUE(at_bound.matches("abababababab"));
    const filter::Glob beyond(repeat("{a,b}", 13));
    EXPECT_TRUE(beyond.too_large());
    EXPECT_FALSE(beyond.matches("abababababaab"));
    // Repeats count as made: the expansion's work is what is bounded.
    EXPECT_TRUE(filter::Glob(repeat("{,}", 13)).too_large());
}

// A 225-byte inclusion of twelve brace pairs and 94 path components made 96 rules of up to 4096
// alternatives each: seconds and hundreds of megabytes to load. Such lines are refused, as other bad lines are, and
// the lines around them stay.
TEST_F(RuleFile, RefusesRulesThatExpandTooFar) {
    const std::string blow_up = "!" + repeat("{,}", 12) + repeat("/a", 94);
    ASSERT_EQ(blow_up.size(), 225u);
    const std::string over_one_pattern = repeat("{a,b}", 13);
    // Each part below the bound of one pattern, the parents together above it.
    const std::string over_parents = "!" + repeat("{a,b}", 10) + repeat("/c", 5);
    for (const std::string& line : {blow_up, over_one_pattern, over_parents}) {
        write("*.tmp\n" + line + "\n!keep.tmp\n");
        auto failed = filter::load_filter(path, filter::RefusedLine::fail);
        ASSERT_FALSE(failed) << line;
        EXPECT_NE(failed.error().message().find("expands to more than"), std::string::npos) << failed.error().message();

        auto skipped = filter::load_filter(path, filter::RefusedLine::skip);
        ASSERT_TRUE(skipped) << line;
        EXPECT_EQ(skipped.value().rules().size(), 2u) << line;
        EXPECT_TRUE(excludes(skipped.value(), "x.tmp"));
        EXPECT_FALSE(excludes(skipped.value(), "keep.tmp"));
    }
}

TEST_F(RuleFile, KeepsRulesWithinTheBound) {
    write(repeat("{a,b}", 12) + "\n!" + repeat("{a,b}", 5) + "/x\n");
    auto loaded = filter::load_filter(path, filter::RefusedLine::fail);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(excludes(loaded.value(), "d/abababababab"));
    EXPECT_FALSE(excludes(loaded.value(), "d/abababababa"));
}

// Many lines each within the bound add up: one file's rules together are bounded too.
TEST_F(RuleFile, BoundsTheWholeFile) {
    const std::size_t lines = filter::FilterInstance::max_instance_alternatives / 4096;
    std::string text;
    for (std::size_t i = 0; i <= lines; ++i) text += "x" + std::to_string(i) + repeat("{a,b}", 12) + "\n";
    write(text);
    EXPECT_FALSE(filter::load_filter(path, filter::RefusedLine::fail));
    auto skipped = filter::load_filter(path, filter::RefusedLine::skip);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped.value().rules().size(), lines);
    EXPECT_TRUE(excludes(skipped.value(), "x0abababababab"));
    EXPECT_FALSE(excludes(skipped.value(), "x" + std::to_string(lines) + "abababababab"));
    // The built-in exclusions come after a file at its bound all the same.
    auto repository = filter::load(path, path.string() + ".no-view");
    ASSERT_TRUE(repository);
    for (const char* builtin : {".drav", ".zorq", "a~mine", "b.~dravtemp"})
        EXPECT_TRUE(repository.value().excludes(filter::RelativePath::parse(builtin), true, filter::Both)) << builtin;
}

struct RuleFileCase {
    const char* what;
    std::string text;
    std::vector<const char*> excluded;
    std::vector<const char*> kept;
    std::size_t rules;
};

// The file's lines as its writer meant them, whatever the line ends, the blank lines and the
// length of a line; a line that is not UTF-8 ends the rules there.
TEST_F(RuleFile, ReadsItsLinesAsWritten) {
    const std::string long_comment = "# " + std::string(40000, 'a') + "\n";
    const std::vector<RuleFileCase> cases = {
        {"newline ends", "*.tmp\n!keep.tmp\n", {"x.tmp"}, {"keep.tmp", "x.log"}, 2},
        {"carriage return and newline ends", "*.tmp\r\n!keep.tmp\r\n", {"x.tmp"}, {"keep.tmp"}, 2},
        {"a last line without its end", "*.tmp\n*.log", {"x.tmp", "x.log"}, {"x.txt"}, 2},
        {"blank lines and comments", "\n\n# a note\n*.tmp\n\n\n", {"x.tmp"}, {"x.log"}, 1},
        {"a line longer than one read", "*.tmp\n" + long_comment + "*.log\n", {"x.tmp", "x.log"}, {"x.txt"}, 2},
        {"rules after a long file", long_comment + long_comment + "*.log", {"x.log"}, {"x.tmp"}, 1},
        {"a line that is not UTF-8", "*.tmp\n\xff\xfe\n*.log\n", {"x.tmp"}, {"x.log"}, 1},
        {"an empty file", "", {}, {"x.tmp"}, 0},
    };
    for (const RuleFileCase& c : cases) {
        write(c.text);
        auto loaded = filter::load_filter(path, filter::RefusedLine::fail);
        ASSERT_TRUE(loaded) << c.what;
        EXPECT_EQ(loaded.value().rules().size(), c.rules) << c.what;
        for (const char* name : c.excluded) EXPECT_TRUE(excludes(loaded.value(), name)) << c.what << ": " << name;
        for (const char* name : c.kept) EXPECT_FALSE(excludes(loaded.value(), name)) << c.what << ": " << name;
    }
}

// No file, or a folder in its place, holds no rules.
TEST_F(RuleFile, AMissingFileHoldsNoRules) {
    for (bool folder : {false, true}) {
        std::filesystem::remove(path);
        if (folder) std::filesystem::create_directory(path);
        auto loaded = filter::load_filter(path, filter::RefusedLine::fail);
        ASSERT_TRUE(loaded) << folder;
        EXPECT_TRUE(loaded.value().rules().empty()) << folder;
    }
}

// Walks and repository drops still run while the process exits: the exit cancels the calls of
// the runtime only in a handler registered with the process's first call, before any walk built
// the filter's shared objects, and so run after the exit destroyed what was built later. Each row
// is a use that handler's work makes; the handler below, registered before the objects are built,
// makes it after the exit has run their destructors, if they have any.
struct AtExitUse {
    const char* name;
    bool (*use)();
};
const AtExitUse kAtExitUses[] = {
    {"a repository keeps a copy of the empty filter",
     [] {
         const std::shared_ptr<const filter::Filter> kept = filter::empty_filter();
         return kept != nullptr && !kept->excludes(filter::RelativePath::parse("art/a.png"), false, filter::Both);
     }},
    {"a walk asks the built-in exclusions",
     [] { return filter::Filter::builtin_excludes(filter::RelativePath::parse(".drav"), true); }},
};
const AtExitUse* g_at_exit_use = nullptr;

void use_at_exit() { std::_Exit(g_at_exit_use->use() ? 7 : 8); }

TEST(FilterDeathTest, TheSharedFiltersOutliveTheProcessExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const AtExitUse& row : kAtExitUses) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                g_at_exit_use = &row;
                std::atexit(use_at_exit);
                (void)row.use();  // built now, after the handler
                std::exit(0);
            },
            ::testing::ExitedWithCode(7), "");
    }
}

}  // namespace
