// The three-way state comparison over small fixture trees: what each side's change of a path
// becomes (change, identical, conflict), the narrowed target walk (and paths with pattern
// characters, which cannot narrow it), moves against changes of their old path, directory
// deletions around conflicts, the source cap and path restriction.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "drav_revision/merge/diff3.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::change::FileAction;
using drav_revision::change::Flags;
using drav_revision::change::NodeChange;
using drav_revision::util::path::RelativePath;
namespace merge = drav_revision::merge;

// "d/" is a directory (its content byte standing for its tree hash), "d/f" a file with content byte `content` and address context byte `key`
// (files with the same nonzero key are one file moved).
struct Entry {
  std::string path;
  std::uint8_t content = 0;
  std::uint8_t key = 0;
};

rt::Task<std::shared_ptr<State>> build(RepositoryRef repository, std::vector<Entry> entries) {
  auto state = State::make();
  std::map<std::string, std::uint32_t> dirs{{"", 0}};
  for (const Entry& e : entries) {
    const bool is_dir = e.path.back() == '/';
    const std::string path = is_dir ? e.path.substr(0, e.path.size() - 1) : e.path;
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    Node record = is_dir ? dir_record(name) : file_record(name, 10, e.content);
    record.address.context.bytes.fill(e.key);
    // A directory's content byte stands for the hash of what it holds: the comparison only
    // descends into directories whose hashes differ.
    if (is_dir) record.address.hash.bytes.fill(e.content);
    const std::uint32_t index = co_await add(state, repository, dirs.at(parent), name, record);
    if (is_dir) dirs[path] = index;
  }
  co_return state;
}

std::string describe(const NodeChange& c) {
  std::string out = std::string(drav_revision::change::to_string(c.action)) + " " + std::string(c.path.as_str());
  if (c.from_path) out += " <- " + std::string(c.from_path->as_str());
  return out;
}

struct Outcome {
  std::vector<std::string> changes;
  std::vector<std::string> conflicts;  // "source | target"
  bool conflict_flags = true;          // every conflict change carries Conflict
};

Outcome diff3_of(std::vector<Entry> base, std::vector<Entry> source, std::vector<Entry> target,
                 merge::Diff3Options options = {.path = std::nullopt, .include_identical = true, .source_cap = {}}) {
  auto repository = std::make_shared<TestRepository>();
  auto run = [](RepositoryRef r, std::vector<Entry> base, std::vector<Entry> source, std::vector<Entry> target,
                merge::Diff3Options options) -> rt::Task<merge::DiffResult> {
    auto b = co_await build(r, base);
    auto s = co_await build(r, source);
    auto t = co_await build(r, target);
    auto comparing = merge::diff3_states(r, b, s, t, std::move(options));
    co_return ok(co_await std::move(comparing));
  };
  auto result = in_call(run(repository, std::move(base), std::move(source), std::move(target), std::move(options)));
  Outcome out;
  for (const NodeChange& c : result.changes) out.changes.push_back(describe(c));
  for (const auto& [s, t] : result.conflicts) {
    out.conflicts.push_back(describe(s) + " | " + describe(t));
    out.conflict_flags = out.conflict_flags && s.flags == Flags::Conflict && t.flags == Flags::Conflict;
  }
  std::sort(out.changes.begin(), out.changes.end());
  return out;
}

TEST(Diff3, EachPathGetsItsVerdict) {
  struct Case {
    const char* what;
    std::vector<Entry> base, source, target;
    std::vector<std::string> changes, conflicts;
  };
  const std::vector<Case> cases = {
      {"all three equal", {{"a", 1}}, {{"a", 1}}, {{"a", 1}}, {}, {}},
      {"changed on the source only", {{"a", 1}, {"b", 1}}, {{"a", 2}, {"b", 1}}, {{"a", 1}, {"b", 1}}, {"Keep a"}, {}},
      {"changed on the target only", {{"a", 1}}, {{"a", 1}, {"s", 5}}, {{"a", 3}, {"s", 5}}, {"Add s"}, {}},
      {"same edit on both sides", {{"a", 1}}, {{"a", 2}}, {{"a", 2}}, {"Keep a"}, {}},
      {"different edits of one file", {{"a", 1}}, {{"a", 2}}, {{"a", 3}}, {}, {"Keep a | Keep a"}},
      {"deleted on both sides", {{"a", 1}}, {}, {}, {"Delete a"}, {}},
      {"deleted against modified", {{"a", 1}}, {}, {{"a", 2}}, {}, {"Delete a | Keep a"}},
      {"added on both sides, equal", {}, {{"n", 4}}, {{"n", 4}}, {"Add n"}, {}},
      {"added on both sides, different", {}, {{"n", 4}}, {{"n", 5}}, {}, {"Add n | Add n"}},
      {"file against directory", {}, {{"x", 4}}, {{"x/"}}, {}, {"Add x | Add x"}},
      {"glob characters edited on both sides", {{"[id].tsx", 1}}, {{"[id].tsx", 2}}, {{"[id].tsx", 3}}, {},
       {"Keep [id].tsx | Keep [id].tsx"}},
      {"braces edited on both sides", {{"a{1,2}.txt", 1}}, {{"a{1,2}.txt", 2}}, {{"a{1,2}.txt", 3}}, {},
       {"Keep a{1,2}.txt | Keep a{1,2}.txt"}},
      {"leading '!' edited on both sides", {{"!x", 1}}, {{"!x", 2}}, {{"!x", 3}}, {}, {"Keep !x | Keep !x"}},
      {"pure rename against an edit of the old path", {{"old", 1, 7}}, {{"new", 1, 7}}, {{"old", 2, 7}},
       {"Move new <- old"}, {}},
      {"rename with edit against an edit of the old path", {{"old", 1, 7}}, {{"new", 2, 7}}, {{"old", 3, 7}}, {},
       {"Move new <- old | Keep old"}},
      {"directory deletion around a conflict", {{"d/", 1}, {"d/f", 1}}, {{"d/", 2}, {"d/f", 2}}, {},
       {}, {"Keep d/f | Delete d/f"}},
  };
  for (const Case& c : cases) {
    const Outcome out = diff3_of(c.base, c.source, c.target);
    std::vector<std::string> expected = c.changes;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(out.changes, expected) << c.what;
    EXPECT_EQ(out.conflicts, c.conflicts) << c.what;
    EXPECT_TRUE(out.conflict_flags) << c.what;
  }
}

TEST(Diff3, IdenticalChangesAreLeftOutUnlessAsked) {
  merge::Diff3Options options;
  options.include_identical = false;
  const Outcome out = diff3_of({{"a", 1}, {"b", 1}}, {{"a", 2}, {"b", 1}}, {{"a", 2}, {"b", 1}}, options);
  EXPECT_TRUE(out.changes.empty());
  EXPECT_TRUE(out.conflicts.empty());
}

TEST(Diff3, TargetChangesOutsideTheSourcePathsAreNotWalked) {
  // The narrowed target walk only sees "a"; the target's own edit of "b" stays where it is.
  const Outcome narrowed = diff3_of({{"a", 1}, {"b", 1}}, {{"a", 2}, {"b", 1}}, {{"a", 1}, {"b", 3}});
  EXPECT_EQ(narrowed.changes, std::vector<std::string>{"Keep a"});
  // A source path with pattern characters leaves the walk unnarrowed: every target change
  // comes back as a change to carry.
  const Outcome whole = diff3_of({{"[a]", 1}, {"b", 1}}, {{"[a]", 2}, {"b", 1}}, {{"[a]", 1}, {"b", 3}});
  EXPECT_EQ(whole.changes, (std::vector<std::string>{"Keep [a]", "Keep b"}));
}

TEST(Diff3, TargetChangesTheNarrowedWalkReaches) {
  // The target changes that come back are those a walk limited to the source paths reaches: a
  // top-level source path stands for that name anywhere, but only in folders the walk enters;
  // a deeper path for itself, what lies below it and the folders leading to it; '?' and '*' in
  // a source path match as patterns.
  struct Case {
    const char* what;
    std::vector<Entry> base, source, target;
    std::vector<std::string> changes;
  };
  const std::vector<Case> cases = {
      {"same name in a folder the walk does not enter",
       {{"a.txt", 1}, {"sub/", 1}, {"sub/a.txt", 1}},
       {{"a.txt", 2}, {"sub/", 1}, {"sub/a.txt", 1}},
       {{"a.txt", 1}, {"sub/", 2}, {"sub/a.txt", 2}},
       {"Keep a.txt"}},
      {"same name in a folder the walk enters",
       {{"a.txt", 1}, {"d/", 1}, {"d/x", 1}, {"d/a.txt", 1}},
       {{"a.txt", 2}, {"d/", 2}, {"d/x", 2}, {"d/a.txt", 1}},
       {{"a.txt", 1}, {"d/", 3}, {"d/x", 1}, {"d/a.txt", 3}},
       {"Keep a.txt", "Keep d/a.txt", "Keep d/x"}},
      {"a sibling of a deeper source path",
       {{"d/", 1}, {"d/x", 1}, {"d/y", 1}},
       {{"d/", 2}, {"d/x", 2}, {"d/y", 1}},
       {{"d/", 3}, {"d/x", 1}, {"d/y", 3}},
       {"Keep d/x"}},
      // The folder stays for what the target added in it; what the source knew of goes.
      {"below a folder the source removed",
       {{"d/", 1}, {"d/e/", 1}, {"d/e/f", 1}},
       {{"d/", 2}},
       {{"d/", 3}, {"d/e/", 3}, {"d/e/f", 1}, {"d/e/new", 4}},
       {"Add d/e/new", "Delete d/e/f"}},
      {"a question mark matches as a pattern",
       {{"a?.txt", 1}, {"ab.txt", 1}, {"c.txt", 1}},
       {{"a?.txt", 2}, {"ab.txt", 1}, {"c.txt", 1}},
       {{"a?.txt", 1}, {"ab.txt", 3}, {"c.txt", 3}},
       {"Keep a?.txt", "Keep ab.txt"}},
  };
  for (const Case& c : cases) {
    const Outcome out = diff3_of(c.base, c.source, c.target);
    std::vector<std::string> expected = c.changes;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(out.changes, expected) << c.what;
    EXPECT_TRUE(out.conflicts.empty()) << c.what;
  }
}

TEST(Diff3, NarrowingFilterKeepsPathsThatStandForThemselves) {
  auto change_at = [&](const char* path, std::optional<const char*> from = std::nullopt) {
    NodeChange c;
    c.path = RelativePath::parse(path);
    if (from) c.from_path = RelativePath::parse(*from);
    return c;
  };
  struct Row {
    std::vector<NodeChange> changes;
    bool built;
  };
  const std::vector<Row> rows = {
      {{change_at("a.txt"), change_at("dir/b.txt", "old/b.txt")}, true},
      {{change_at("a*?.txt")}, true},
      {{change_at("a.txt"), change_at("[id].tsx")}, false},
      {{change_at("a{1,2}.txt")}, false},
      {{change_at("x\\y")}, false},
      {{change_at("!x")}, false},
      {{change_at("new.txt", "old[1].txt")}, false},
  };
  for (const Row& row : rows) {
    const auto filter = merge::filter_from_source_changes(row.changes);
    EXPECT_EQ(filter.has_value(), row.built) << row.changes.front().path;
    if (!filter) continue;
    for (const NodeChange& c : row.changes) {
      EXPECT_FALSE(filter->excludes(c.path, false, drav_revision::filter::View)) << c.path;
      if (c.from_path) {
        EXPECT_FALSE(filter->excludes(*c.from_path, false, drav_revision::filter::View)) << c.path;
      }
    }
    EXPECT_TRUE(filter->excludes(RelativePath::parse("elsewhere/z.bin"), false, drav_revision::filter::View));
  }
}

TEST(Diff3, SourceCapAndPathRestriction) {
  merge::Diff3Options capped;
  capped.source_cap = 1;
  auto repository = std::make_shared<TestRepository>();
  auto run = [](RepositoryRef r, merge::Diff3Options options) -> rt::Task<bool> {
    std::vector<Entry> base_entries = {{"a", 1}, {"b", 1}};
    std::vector<Entry> source_entries = {{"a", 2}, {"b", 2}};
    auto b = co_await build(r, base_entries);
    auto s = co_await build(r, source_entries);
    auto comparing = merge::diff3_states(r, b, s, b, std::move(options));
    auto compared = co_await std::move(comparing);
    co_return !compared && compared.error().message().find("exceeds configured limit of 1") != std::string::npos;
  };
  EXPECT_TRUE(in_call(run(repository, capped)));

  merge::Diff3Options under;
  under.include_identical = true;
  under.path = RelativePath::parse("d");
  const Outcome out = diff3_of({{"a", 1}, {"d/", 1}, {"d/f", 1}}, {{"a", 2}, {"d/", 2}, {"d/f", 2}},
                               {{"a", 1}, {"d/", 1}, {"d/f", 1}}, under);
  EXPECT_EQ(out.changes, std::vector<std::string>{"Keep d/f"});
}

}  // namespace
