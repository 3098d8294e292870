// Comparing states: a table of pairs of small trees and the change list each pair gives (moves
// coalesced, sorted), path-restricted and filtered comparisons, and the operations on change
// records and lists (move pairing, reversal, sorting, layer paths, flags from node marks).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "drav_revision/state/diff/diff.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::change::FileAction;
using drav_revision::change::Flags;
using drav_revision::change::NodeChange;
using drav_revision::change::NodeChangeState;
using drav_revision::node::INVALID;
using drav_revision::util::path::RelativePath;
namespace st = drav_revision::state;

// One node of a fixture tree: "d/" is a directory, "d/f" a file with content byte `content`
// and address context byte `key` (files with the same key are one file moved).
struct Entry {
    // A trailing slash makes the entry a directory. The path must not be empty, because build()
    // reads its last character.
    std::string path;
    std::uint8_t content = 0;
    // A key given in both trees ties two files together as one: {"a", 1, 3} against {"b", 1, 3} is
    // reported as a move, while keys 3 and 4 stay an Add and a Delete.
    std::uint8_t key = 0;
    // Node marks, such as Staged or Dirty, that build() ORs into the record on top of the bits its
    // kind already has.
    std::uint16_t flags = 0;
};

// Adds the entries in list order, so a directory must be listed before whatever lies in it:
// dirs.at() throws for a parent not seen yet. For "x/f" the last slash is at 1, which gives parent
// "x" and name "f". The arguments are taken by value so that the coroutine frame owns them across
// each suspension.
rt::Task<std::shared_ptr<State>> build(RepositoryRef repository, std::vector<Entry> entries) {
    auto state = State::make();
    // Maps a directory path to its node index. The root is entered up front as node 0 under the
    // empty path, which is the parent computed for names without a slash.
    std::map<std::string, std::uint32_t> dirs{{"", 0}};
    for (const Entry& e : entries) {
        const bool is_dir = e.path.back() == '/';
        const std::string path = is_dir ? e.path.substr(0, e.path.size() - 1) : e.path;
        const auto slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        Node record = is_dir ? dir_record(name) : file_record(name, 10, e.content);
        record.address.context.bytes.fill(e.key);
        record.flags |= e.flags;
        const std::uint32_t index = co_await add(state, repository, dirs.at(parent), name, record);
        // Stored without the trailing slash, since that is the form in which children compute
        // their parent path.
        if (is_dir) dirs[path] = index;
    }
    co_return state;
}

// Turns a change into one line that the tables can spell out, such as "Move b <- a Flags(Dirty)".
// The source path and the flags appear only when present, so "Keep a" also asserts that no flag is
// set.
std::string describe(const NodeChange& c) {
    std::string out = std::string(drav_revision::change::to_string(c.action)) + " " + std::string(c.path.as_str());
    if (c.from_path) out += " <- " + std::string(c.from_path->as_str());
    if (c.flags.bits() != 0) out += " " + c.flags.to_string();
    return out;
}

// Sorts the finished text and not the paths, so the action name decides first. Expected lists must
// be written in that order: Add, Delete, Keep, Move, then by path.
std::vector<std::string> describe_sorted(const std::vector<NodeChange>& changes) {
    std::vector<std::string> out;
    for (const NodeChange& c : changes) out.push_back(describe(c));
    std::sort(out.begin(), out.end());
    return out;
}

// A repository whose filter the test chooses.
class FilteredRepository final : public st::StateRepository {
public:
    // Shares ownership of both objects. Except for the filter and the working copy, each call is
    // forwarded to the inner repository.
    FilteredRepository(std::shared_ptr<TestRepository> inner, std::shared_ptr<const drav_revision::filter::Filter> filter)
        : inner_(std::move(inner)), filter_(std::move(filter)) {}
    std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const override { return inner_->immutable_store(); }
    drav_base::Context id() const override { return inner_->id(); }
    drav_revision::immutable::RepositoryRuntimeSettings runtime_settings() const override {
        return inner_->runtime_settings();
    }
    rt::Task<drav_base::Result<std::shared_ptr<drav_revision::immutable::RemoteConnection>, drav_storage::ProtocolError>>
    remote() override {
        co_return co_await inner_->remote();
    }
    rt::Task<RepositoryRef> to_link_context(drav_base::Context id) override {
        // The inner repository's result is passed on as it is, without a new wrapper that would
        // carry the test's filter into the linked context.
        co_return co_await inner_->to_link_context(id);
    }
    drav_revision::instance::WorkingCopy* working_copy() override { return nullptr; }
    std::shared_ptr<const drav_revision::filter::Filter> filter() const override { return filter_; }

private:
    std::shared_ptr<TestRepository> inner_;
    std::shared_ptr<const drav_revision::filter::Filter> filter_;
};

// Builds both trees in one repository, compares them and returns the changes as sorted text.
// Without a path the whole trees are compared. The default of 3 includes the ignore bit, bit 0;
// the filter test passes 2 to switch it off, and kStagedChangesOnly is ORed on top.
std::vector<std::string> diff_of(RepositoryRef repository, std::vector<Entry> from, std::vector<Entry> to,
                                 std::optional<std::string> path = std::nullopt, std::uint16_t filter_flags = 3) {
    // The lambda captures nothing and gets its input as parameters, because a coroutine keeps its
    // parameters in its own frame while captures stay in the lambda object.
    auto run = [](RepositoryRef r, std::vector<Entry> from, std::vector<Entry> to, std::optional<std::string> path,
                  std::uint16_t flags) -> rt::Task<std::vector<NodeChange>> {
        auto a = co_await build(r, from);
        auto b = co_await build(r, to);
        std::optional<RelativePath> at;
        if (path) at = RelativePath::parse(*path);
        auto collecting = st::diff_collect(r, a, r, b, at, flags);
        co_return ok(co_await std::move(collecting));
    };
    // The order has to be checked on this raw list, since describe_sorted() reorders by text and
    // would hide a wrong one. Equal neighbours pass, which matters when a file becomes a
    // directory: the Delete and the Add then share the path "a".
    auto changes = in_call(run(repository, std::move(from), std::move(to), std::move(path), filter_flags));
    // The list comes sorted by path.
    EXPECT_TRUE(std::is_sorted(changes.begin(), changes.end(),
                               [](const NodeChange& a, const NodeChange& b) { return a.path.as_str() < b.path.as_str(); }));
    return describe_sorted(changes);
}

// A pair of fixture trees and the changes from the first to the second.
struct DiffCase {
    // Printed when the case fails, as the loop runs all cases under one test name.
    const char* what;
    std::vector<Entry> from, to;
    // In the text order of describe_sorted(), not in the path order of the diff itself.
    std::vector<std::string> expected;
};

// In the move between directories only the file has a key in common, so the directories show up as
// "Add y" and "Delete x" beside the file's Move. The staged and dirty cases keep the content equal
// on both sides, which proves that a node mark alone is enough to report a Keep or a Delete. The
// last case shows that a directory with just a mark is walked but not listed itself.
TEST(StateDiff, FixturePairsGiveTheirChanges) {
    const std::uint16_t staged = NodeFlags::Staged.bits();
    const std::vector<DiffCase> cases = {
        {"identical trees", {{"a", 1}, {"d/"}, {"d/f", 2}}, {{"a", 1}, {"d/"}, {"d/f", 2}}, {}},
        {"modified file", {{"a", 1}}, {{"a", 2}}, {"Keep a"}},
        {"added file", {{"a", 1}}, {{"a", 1}, {"b", 2}}, {"Add b"}},
        {"deleted file", {{"a", 1}, {"b", 2}}, {{"a", 1}}, {"Delete b"}},
        {"renamed in place", {{"a", 1, 3}}, {{"b", 1, 3}}, {"Move b <- a"}},
        {"moved to another directory",
         {{"x/"}, {"x/f", 1, 9}},
         {{"y/"}, {"y/f", 1, 9}},
         {"Add y", "Delete x", "Move y/f <- x/f"}},
        {"rename changing only letter case", {{"Readme", 1}}, {{"README", 1}}, {"Move README <- Readme"}},
        {"file replaced by a directory", {{"a", 1}}, {{"a/"}, {"a/f", 2}}, {"Add a", "Add a/f", "Delete a"}},
        // The deletion takes its flags from the arriving file, so the old directory is not
        // expanded (removing the directory removes its contents).
        {"directory replaced by a file", {{"a/"}, {"a/f", 2}}, {{"a", 1}}, {"Add a", "Delete a"}},
        {"deleted subtree", {{"d/"}, {"d/e/"}, {"d/e/f", 1}}, {}, {"Delete d", "Delete d/e", "Delete d/e/f"}},
        {"added subtree", {}, {{"d/"}, {"d/f", 1}, {"d/g", 2}}, {"Add d", "Add d/f", "Add d/g"}},
        {"different keys at one path stay apart", {{"a", 1, 3}}, {{"a/"}, {"a/b", 1, 4}}, {"Add a", "Add a/b", "Delete a"}},
        {"unchanged file staged", {{"a", 1}}, {{"a", 1, 0, staged}}, {"Keep a Flags(Staged)"}},
        {"file staged for deletion", {{"a", 1}}, {{"a", 1, 0, NodeFlags::StagedDelete.bits()}}, {"Delete a Flags(Staged)"}},
        {"dirty delete of an equal file", {{"a", 1}}, {{"a", 1, 0, NodeFlags::DirtyDelete.bits()}}, {"Delete a Flags(Dirty)"}},
        {"changed file under an unchanged-looking directory",
         {{"d/"}, {"d/f", 1}},
         {{"d/", 0, 0, NodeFlags::Dirty.bits()}, {"d/f", 2, 0, NodeFlags::DirtyModify.bits()}},
         {"Keep d/f Flags(Dirty)"}},
    };
    for (const DiffCase& c : cases) {
        // A new repository for each case, so that objects stored by one pair of trees cannot help
        // or disturb the next.
        auto repository = std::make_shared<TestRepository>();
        EXPECT_EQ(diff_of(repository, c.from, c.to), c.expected) << c.what;
    }
}

// The flag decides which directories are entered, not which files are listed. A directory marked
// Dirty alone is passed over, so its changed file is missing. Once the directory also carries
// Staged it is walked, and then the dirty file is listed next to the staged one. For the file two
// levels down, both directories above it carry the mark.
TEST(StateDiff, StagedChangesOnlyLeavesDirectoriesMarkedDirtyAloneUnwalked) {
    const std::uint16_t staged = NodeFlags::Staged.bits();
    const std::uint16_t dirty = NodeFlags::Dirty.bits();
    const std::uint16_t dirty_modify = NodeFlags::DirtyModify.bits();
    const std::vector<DiffCase> cases = {
        {"a directory marked dirty alone",
         {{"d/"}, {"d/f", 1}},
         {{"d/", 0, 0, dirty}, {"d/f", 2, 0, dirty_modify}},
         {}},
        {"a staged file beside a dirty one",
         {{"d/"}, {"d/f", 1}, {"d/g", 1}},
         {{"d/", 0, 0, std::uint16_t(staged | dirty)}, {"d/f", 2, 0, dirty_modify}, {"d/g", 2, 0, NodeFlags::StagedModify.bits()}},
         {"Keep d/f Flags(Dirty)", "Keep d/g Flags(Staged)"}},
        {"a staged file two levels down",
         {{"d/"}, {"d/e/"}, {"d/e/f", 1}},
         {{"d/", 0, 0, staged}, {"d/e/", 0, 0, staged}, {"d/e/f", 2, 0, NodeFlags::StagedModify.bits()}},
         {"Keep d/e/f Flags(Staged)"}},
        {"a dirty file at the top is still listed", {{"a", 1}}, {{"a", 2, 0, dirty_modify}}, {"Keep a Flags(Dirty)"}},
    };
    for (const DiffCase& c : cases) {
        auto repository = std::make_shared<TestRepository>();
        EXPECT_EQ(diff_of(repository, c.from, c.to, std::nullopt, 3 | st::kStagedChangesOnly), c.expected) << c.what;
    }
    // Without the flag the dirty directory is walked.
    auto repository = std::make_shared<TestRepository>();
    // Repeats the first case with the default flags, to show that its empty result comes from the
    // flag and not from the fixture.
    EXPECT_EQ(diff_of(repository, cases[0].from, cases[0].to), std::vector<std::string>{"Keep d/f Flags(Dirty)"});
}

// Each compared file differs between the trees, so an answer with a single line proves that the
// others were left out by the path. The starting path may be a directory, a file, or a name found
// only in the second tree.
TEST(StateDiff, PathRestrictsTheComparison) {
    const std::vector<Entry> from = {{"d/"}, {"d/f", 1}, {"e/"}, {"e/g", 1}, {"top", 1}};
    const std::vector<Entry> to = {{"d/"}, {"d/f", 2}, {"e/"}, {"e/g", 2}, {"top", 2}, {"new", 3}};
    auto repository = std::make_shared<TestRepository>();
    EXPECT_EQ(diff_of(repository, from, to, "d"), std::vector<std::string>{"Keep d/f"});
    EXPECT_EQ(diff_of(repository, from, to, "new"), std::vector<std::string>{"Add new"});
    // A path in neither tree gives an empty list and not an error.
    EXPECT_EQ(diff_of(repository, from, to, "missing/path"), std::vector<std::string>{});
    EXPECT_EQ(diff_of(repository, from, to, "top"), std::vector<std::string>{"Keep top"});
}

TEST(StateDiff, FilterLeavesOutExcludedPaths) {
    drav_revision::filter::FilterInstance ignore;
    // Asserted, because without the pattern the later expectations would fail for a reason that
    // has nothing to do with the diff.
    ASSERT_TRUE(ignore.add_exclusion("*.tmp"));
    ASSERT_TRUE(ignore.add_exclusion("build/"));
    // The exclusions go in as the first instance; the second one is left empty.
    auto filter = std::make_shared<const drav_revision::filter::Filter>(std::move(ignore),
                                                                        drav_revision::filter::FilterInstance());
    auto repository = std::make_shared<FilteredRepository>(std::make_shared<TestRepository>(), filter);
    const std::vector<Entry> from = {{"a", 1}};
    // "a" is unchanged and stays silent in each run. The pattern has to match at the top (x.tmp)
    // and in a subdirectory (src/y.tmp), and the excluded directory has to take its contents with
    // it.
    const std::vector<Entry> to = {{"a", 1}, {"x.tmp", 2}, {"build/"}, {"build/out", 3}, {"src/"}, {"src/y.tmp", 4}, {"src/z", 5}};
    EXPECT_EQ(diff_of(repository, from, to), (std::vector<std::string>{"Add src", "Add src/z"}));
    // Without the ignore bit the same paths are reported.
    EXPECT_EQ(diff_of(repository, from, to, std::nullopt, 2).size(), 6u);
    // A starting path the filter excludes reports nothing.
    EXPECT_EQ(diff_of(repository, from, to, "build"), std::vector<std::string>{});
}

// Compares an empty tree with one that holds three nodes, so there are changes to send, and
// expects the failed send to come back as the error of the diff.
TEST(StateDiff, ChannelSinkFailsOnceTheCollectorIsGone) {
    auto repository = std::make_shared<TestRepository>();
    auto result = in_call([](RepositoryRef r) -> rt::Task<st::StateResult<void>> {
        std::vector<Entry> tree;
        tree.push_back({"d/"});
        tree.push_back({"d/f", 1});
        tree.push_back({"d/g", 2});
        auto a = co_await build(r, std::vector<Entry>());
        auto b = co_await build(r, tree);
        auto channel = rt::make_channel<st::ChangeMessage>(1);
        // Closed before the comparison starts, so the outcome does not depend on how many messages
        // the channel could still take.
        channel.second.close();
        st::ChangeSink sink(channel.first);
        auto comparing = st::diff(r, a, r, b, std::nullopt, sink, 3);
        co_return co_await std::move(comparing);
    }(repository));
    // Asserted, since the error may be read only from a failed result.
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("Diff receiver dropped"), std::string::npos);
}

// ---- operations on change lists --------------------------------------------------------

NodeChange change_of(FileAction action, std::string path, std::uint8_t key, std::uint16_t flags = 0) {
    // Builds a record with just the side its action implies: `to` for an Add, `from` for a Delete.
    // The other actions leave both sides at their defaults, and from_path stays unset for the
    // caller to fill in.
    NodeChange c;
    c.action = action;
    c.path = RelativePath::parse(path);
    c.flags = Flags(flags);
    NodeChangeState side;
    // A recognisable index on the filled side, which lets the reversal test see that `from` and
    // `to` have changed places.
    side.node = 7;
    side.address.context.bytes.fill(key);
    // The path length serves as a mark of origin: a side made for "old" has 3 in each hash byte,
    // one made for "newer" has 5.
    side.address.hash.bytes.fill(static_cast<std::uint8_t>(path.size()));
    if (action == FileAction::Add) c.to = side;
    if (action == FileAction::Delete) c.from = side;
    return c;
}

// Pairing works in either list order and uses up the Delete: with "a" and "d" both on key 5, the
// Add takes "a" and "d" remains a Delete. Only Delete and Add take part, so a Keep or Move with
// the same key is left as it is. In the flags case the Delete has 0x80 (Staged) and the Add 0x100
// (Dirty), and the Move shows Dirty alone.
TEST(MoveDetection, PairsDeletesAndAddsByAddressContext) {
    using A = FileAction;
    struct Case {
        const char* what;
        std::vector<NodeChange> input;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"delete then add", {change_of(A::Delete, "a", 5), change_of(A::Add, "b", 5)}, {"Move b <- a"}},
        {"add then delete", {change_of(A::Add, "b", 5), change_of(A::Delete, "a", 5)}, {"Move b <- a"}},
        {"first of two deletes wins",
         {change_of(A::Delete, "a", 5), change_of(A::Delete, "d", 5), change_of(A::Add, "b", 5)},
         {"Delete d", "Move b <- a"}},
        {"zero keys stay apart", {change_of(A::Delete, "a", 0), change_of(A::Add, "b", 0)}, {"Add b", "Delete a"}},
        {"different keys stay apart", {change_of(A::Delete, "a", 1), change_of(A::Add, "a", 2)}, {"Add a", "Delete a"}},
        {"keep and move untouched",
         {change_of(A::Keep, "k", 5), change_of(A::Move, "m", 5), change_of(A::Add, "b", 5)},
         {"Add b", "Keep k", "Move m"}},
        {"empty keep removed", {change_of(A::Keep, "", 0), change_of(A::Add, "b", 1)}, {"Add b"}},
        {"move keeps the add's flags", {change_of(A::Delete, "a", 5, 0x80), change_of(A::Add, "b", 5, 0x100)},
         {"Move b <- a Flags(Dirty)"}},
        {"empty list", {}, {}},
    };
    for (const Case& c : cases) {
        // Copied because the call edits the list in place and the cases are const.
        std::vector<NodeChange> changes = c.input;
        st::detect_and_coalesce_moves(changes);
        EXPECT_EQ(describe_sorted(changes), c.expected) << c.what;
    }
    // The move takes the delete's side as its `from` and keeps the add's `to`.
    std::vector<NodeChange> changes = {change_of(A::Delete, "old", 5), change_of(A::Add, "newer", 5)};
    st::detect_and_coalesce_moves(changes);
    // Asserted because the next lines index the first element.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].from.address.hash.bytes[0], 3);
    EXPECT_EQ(changes[0].to.address.hash.bytes[0], 5);
}

// Reversal swaps the two sides in each case, even where the action stays the same. The flags case
// starts with 0x181, which is Modify 0x1, Staged 0x80 and Dirty 0x100, and only Modify survives.
TEST(ChangeRecords, ReverseUndoesEachAction) {
    using A = FileAction;
    struct Case {
        const char* what;
        NodeChange input;
        std::string expected;
    };
    NodeChange conflict_delete = change_of(A::Delete, "a", 1, Flags::Conflict.bits());
    // change_of() fills just the `from` side of a Delete, so the mark on the arriving side is set
    // by hand. Together with the Conflict flag it makes the record remain a Delete.
    conflict_delete.to.flags = NodeFlags::StagedDelete;
    NodeChange move_with = change_of(A::Move, "new", 1);
    // A Move can be turned round only when it knows its source; the case without from_path keeps
    // its action and path.
    move_with.from_path = RelativePath::parse("old");
    const std::vector<Case> cases = {
        {"add", change_of(A::Add, "a", 1), "Delete a"},
        {"copy", change_of(A::Copy, "a", 1), "Delete a"},
        {"delete", change_of(A::Delete, "a", 1), "Add a"},
        {"conflicting staged delete stays", conflict_delete, "Delete a"},
        {"merge-only delete", change_of(A::Delete, "a", 1, Flags::Merge.bits()), "Add a"},
        {"move without from path", change_of(A::Move, "m", 1), "Move m"},
        {"move with from path", move_with, "Move old <- new"},
        {"flags keep only Modify", change_of(A::Keep, "k", 1, 0x181), "Keep k Flags(Modify)"},
    };
    for (const Case& c : cases) {
        NodeChange reversed = c.input;
        reversed.reverse();
        EXPECT_EQ(describe(reversed), c.expected) << c.what;
        EXPECT_EQ(reversed.from.node, c.input.to.node) << c.what;
        EXPECT_EQ(reversed.to.node, c.input.from.node) << c.what;
    }
    // Reversing a list reverses each record and also the order, so that the last change is undone
    // first: Add a, Delete b, Copy c becomes Delete c, Add b, Delete a.
    std::vector<NodeChange> list = {change_of(A::Add, "a", 1), change_of(A::Delete, "b", 1), change_of(A::Copy, "c", 1)};
    drav_revision::change::reverse(list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(describe(list[0]), "Delete c");
    EXPECT_EQ(describe(list[1]), "Add b");
    EXPECT_EQ(describe(list[2]), "Delete a");
}

TEST(ChangeRecords, SortAndLayerPaths) {
    std::vector<NodeChange> list;
    // Given out of order on purpose. The result follows character codes: "Z" comes before "a", and
    // a directory comes before its contents because its path is a prefix of theirs.
    for (const char* p : {"a/c", "a/b/c", "a", "Z", "a/b"}) list.push_back(change_of(FileAction::Add, p, 1));
    drav_revision::change::sort_by_path(list);
    std::vector<std::string> order;
    for (const auto& c : list) order.emplace_back(c.path.as_str());
    EXPECT_EQ(order, (std::vector<std::string>{"Z", "a", "a/b", "a/b/c", "a/c"}));

    struct Case {
        const char* path;
        const char* target;
        const char* expected;
    };
    // The layer prefix and the slash after it are cut off and the target is put in front. A target
    // with or without a trailing slash gives one slash, an empty target gives none, and a path
    // outside the layer stays as it was.
    for (const Case& c : std::vector<Case>{{"layers/x/f.txt", "", "f.txt"},
                                           {"layers/x/f.txt", "sub/", "sub/f.txt"},
                                           {"other/f.txt", "sub", "other/f.txt"},
                                           {"layers/xy/f.txt", "sub", "sub/y/f.txt"}}) {
        NodeChange ch = change_of(FileAction::Move, c.path, 1);
        // Both paths start equal, so the same expected text proves that from_path is translated
        // along with path.
        ch.from_path = RelativePath::parse(c.path);
        ch.translate_from_layer_path("layers/x", c.target);
        EXPECT_EQ(ch.path.as_str(), c.expected) << c.path << " -> " << c.target;
        EXPECT_EQ(ch.from_path->as_str(), c.expected) << c.path << " -> " << c.target;
    }
}

// Each row adds a node bit and shows what it brings. 0x10 gives 0x80 and 0x8 gives 0x100; 0x400
// adds 0x2, 0x800 adds 0x4 and 0x1000 adds 0x8. The bits 0x2000 and 0x4000 bring 0x4 with them:
// 0x2410 becomes 0x80 + 0x2 + 0x4 + 0x20 = 0xa6. Node bit 0x1 has no counterpart and gives 0.
TEST(ChangeRecords, FlagsFromNodeMarks) {
    struct Case {
        std::uint16_t node;
        std::uint16_t expected;
    };
    for (const Case& c : std::vector<Case>{{0x0, 0x0},
                                           {0x10, 0x80},
                                           {0x8, 0x100},
                                           {0x18, 0x180},
                                           {0x410, 0x82},
                                           {0xc10, 0x86},
                                           {0x1c10, 0x8e},
                                           {0x2410, 0xa6},
                                           {0x4410, 0xc6},
                                           {0x1, 0x0}}) {
        EXPECT_EQ(Flags::from_node_flags(NodeFlags(c.node)).bits(), c.expected) << std::hex << c.node;
    }
    EXPECT_EQ(Flags(0x1c7).to_string(), "Flags(Modify | Merge | Conflict | ConflictTheirs | Staged | Dirty)");
    // A bit without a name is printed in hex, and so is an empty set.
    EXPECT_EQ(Flags(0x200).to_string(), "Flags(0x200)");
    EXPECT_EQ(Flags(0).to_string(), "Flags(0x0)");
}

TEST(ChangeRecords, IsDirectoryReadsTheArrivingNodeFirst) {
    auto repository = std::make_shared<TestRepository>();
    in_call([](RepositoryRef r) -> rt::Task<void> {
        std::vector<Entry> tree;
        // The order matters: build() adds "d" as node 1 and "f" as node 2, and the indexes below
        // rely on it.
        tree.push_back({"d/"});
        tree.push_back({"f", 1});
        auto state = co_await build(r, tree);
        NodeChange c;
        c.from = NodeChangeState{r, state, 1, {}, {}, 0};  // d
        // With the arriving side invalid, the answer has to come from `from`, the directory. Once
        // `to` names the file, `from` still names the directory but no longer counts.
        c.to = NodeChangeState::invalid(r, state);
        EXPECT_TRUE(ok(co_await c.is_directory()));
        c.to = NodeChangeState{r, state, 2, {}, {}, 0};  // f
        EXPECT_FALSE(ok(co_await c.is_directory()));
    }(repository));
}

}  // namespace
