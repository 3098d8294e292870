// Automatic resolution of conflicting files: the three versions come from the store, are merged
// as text, and a clean merge turns the conflict into the target's change flagged
// ConflictAutomerged; binary, deleted, directory and non-UTF-8 versions keep the conflict, and
// no scratch file outlives an attempt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "drav_revision/merge/auto_resolve.h"
#include "drav_test/temp_dir.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::change::Flags;
using drav_revision::change::NodeChange;
namespace merge = drav_revision::merge;

// A file's bytes, and the bytes it first held where they differ: a file is known by its first
// bytes' object, so the same first bytes at another path in a later tree read as the file moved
// there, edited or not.
struct Version {
  Version(const char* text) : bytes(text) {}
  Version(std::string text, std::string first_text = {}) : bytes(std::move(text)), first(std::move(first_text)) {}
  std::string bytes;
  std::string first;
};

// A path ending in '/' is a directory; a missing version means the path is absent.
using Tree = std::map<std::string, Version>;

rt::Task<std::shared_ptr<State>> build(RepositoryRef repository, Tree tree) {
  auto state = State::make();
  std::map<std::string, std::uint32_t> dirs{{"", 0}};
  for (const auto& [path, version] : tree) {
    const bool is_dir = path.back() == '/';
    const std::string name = is_dir ? path.substr(0, path.size() - 1) : path;
    const std::string& text = version.bytes;
    Node record = is_dir ? dir_record(name) : file_record(name, text.size());
    if (!is_dir) {
      auto storing = put_object(repository, std::vector<std::uint8_t>(text.begin(), text.end()));
      const drav_base::Hash stored = co_await std::move(storing);
      drav_base::Hash first = stored;
      if (!version.first.empty()) {
        auto storing_first = put_object(repository, std::vector<std::uint8_t>(version.first.begin(), version.first.end()));
        first = co_await std::move(storing_first);
      }
      record.address = drav_base::Address(stored, first.to_context());
    }
    co_await add(state, repository, 0, name, record);
  }
  co_return state;
}

struct Verdict {
  std::size_t conflicts = 0;
  std::vector<std::uint16_t> resolved_flags;
};

Verdict resolve(Tree base, Tree source, Tree target) {
  auto repository = std::make_shared<TestRepository>();
  auto run = [](RepositoryRef r, Tree base, Tree source, Tree target) -> rt::Task<merge::DiffResult> {
    auto b = co_await build(r, base);
    auto s = co_await build(r, source);
    auto t = co_await build(r, target);
    merge::Diff3Options options;
    options.include_identical = true;
    auto comparing = merge::diff3_states(r, b, s, t, options);
    auto result = ok(co_await std::move(comparing));
    auto resolving = merge::auto_resolve_conflicts(result);
    ok(co_await std::move(resolving));
    co_return result;
  };
  const auto result = in_call(run(repository, std::move(base), std::move(source), std::move(target)));
  Verdict verdict{result.conflicts.size(), {}};
  for (const NodeChange& c : result.changes) verdict.resolved_flags.push_back(c.flags.bits());
  return verdict;
}

class AutoResolveTest : public ::testing::Test {
 protected:
  // Scratch files go to a temporary directory of this test alone, so that it can see that none
  // is left behind.
  drav_test::TempDir scratch{"merge-scratch"};
  std::optional<std::string> previous_tmpdir =
      std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
  void SetUp() override { ::setenv("TMPDIR", scratch.path().c_str(), 1); }
  void TearDown() override {
    if (previous_tmpdir) ::setenv("TMPDIR", previous_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  bool scratch_is_empty() const { return std::filesystem::is_empty(scratch.path()); }
};

TEST_F(AutoResolveTest, CleanTextMergesSettleTheConflict) {
  struct Case {
    const char* what;
    Tree base, source, target;
    bool settled;
  };
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "a\nB\nc\nd\n";
  const std::vector<Case> cases = {
      {"different lines edited", {{"f.txt", "a\nb\nc\nd\n"}}, {{"f.txt", "A\nb\nc\nd\n"}}, {{"f.txt", "a\nb\nc\nD\n"}},
       true},
      {"same line edited differently", {{"f.txt", "a\nb\n"}}, {{"f.txt", "a\nX\n"}}, {{"f.txt", "a\nY\n"}}, false},
      {"theirs deleted the file", {{"f.txt", "a\nb\n"}}, {}, {{"f.txt", "a\nY\n"}}, false},
      {"theirs is binary", {{"f.txt", "a\nb\nc\nd\n"}}, {{"f.txt", png}}, {{"f.txt", "a\nb\nc\nD\n"}}, false},
      {"theirs made a directory", {{"f.txt", "a\n"}}, {{"f.txt/", ""}}, {{"f.txt", "b\n"}}, false},
      {"added on both sides without a base", {}, {{"f.txt", "a\n"}}, {{"f.txt", "b\n"}}, false},
      // Theirs' file arrived by a move where mine added one: mine's file did not grow from the
      // moved file's old version, so no merge against it settles the two.
      {"theirs moved a file where mine added one", {{"i.txt", "a\nb\nc\nd\n"}}, {{"x.txt", "a\nb\nc\nd\n"}},
       {{"i.txt", "a\nb\nc\nd\n"}, {"x.txt", "mine\n"}}, false},
      // Theirs deleted the file and moved another into its name in another case: mine's edit did
      // not grow from the other file, whose bytes merged against the deleted file's would read as
      // an edit of it.
      {"theirs moved another file into the deleted one's name in another case",
       {{"F.txt", "a\nb\nc\nd\n"}, {"d/y.txt", "0\na\nb\nc\nd\n"}}, {{"f.txt", "0\na\nb\nc\nd\n"}},
       {{"F.txt", "a\nb\nc\nD\n"}, {"d/y.txt", "0\na\nb\nc\nd\n"}}, false},
      {"mine is not UTF-8", {{"f.txt", "x\nb\nc\nd\n"}}, {{"f.txt", "x\nb\nc\nD\n"}},
       {{"f.txt", "caf\xe9\nb\nc\nd\n"}}, false},
      // Each side moved another file into one name, the two of the same bytes in the base, and
      // edited it in different lines: two files, so no line merge against the one's old bytes
      // settles the other's.
      {"each side moved another file of the same bytes into one name",
       {{"a.txt", "a\nb\nc\nd\n"}, {"b.txt", "a\nb\nc\nd\n"}},
       {{"c.txt", {"A\nb\nc\nd\n", "a\nb\nc\nd\n"}}, {"b.txt", "a\nb\nc\nd\n"}},
       {{"a.txt", "a\nb\nc\nd\n"}, {"c.txt", {"a\nb\nc\nD\n", "a\nb\nc\nd\n"}}}, false},
      // One file that both sides moved into one name and edited there in different lines is
      // still one file.
      {"both sides moved one file into one name", {{"a.txt", "a\nb\nc\nd\n"}},
       {{"c.txt", {"A\nb\nc\nd\n", "a\nb\nc\nd\n"}}},
       {{"c.txt", {"a\nb\nc\nD\n", "a\nb\nc\nd\n"}}}, true},
  };
  for (const Case& c : cases) {
    const Verdict v = resolve(c.base, c.source, c.target);
    EXPECT_EQ(v.conflicts, c.settled ? 0u : 1u) << c.what;
    if (c.settled) {
      ASSERT_EQ(v.resolved_flags.size(), 1u) << c.what;
      EXPECT_EQ(v.resolved_flags[0], Flags::ConflictAutomerged.bits()) << c.what;
    }
    EXPECT_TRUE(scratch_is_empty()) << c.what;
  }
}

TEST_F(AutoResolveTest, DifferentPathsAreNeverTried) {
  auto repository = std::make_shared<TestRepository>();
  NodeChange source;
  source.path = drav_revision::util::path::RelativePath::parse("a");
  NodeChange target;
  target.path = drav_revision::util::path::RelativePath::parse("b");
  auto tried = in_call(merge::try_auto_resolve_conflict(source, target));
  ASSERT_TRUE(tried);
  EXPECT_FALSE(tried.value().has_value());
  EXPECT_TRUE(scratch_is_empty());
}

}  // namespace
