// Discarding nodes without unlinking them: what is visited, what is freed and the counts, for
// files, directories with and without their subtrees, and a child whose parent link is wrong.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "drav_revision/state/scan/scan.h"
#include "state_support.h"

namespace {

using namespace state_test;
namespace st = drav_revision::state;

// The result pair holds the file count first and the directory count second. The visited set
// gathers the node indexes handed to the visitor, whether or not they were freed.
struct DiscardRun {
    st::StateResult<std::pair<std::uint64_t, std::uint64_t>> result;
    std::set<std::uint32_t> visited;
};

DiscardRun discard(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node, bool recurse, bool free) {
    // Shared between this function and the visitor, so the set stays valid for as long as a copy
    // of the callback exists. The mutex allows visits from several threads at once.
    auto seen = std::make_shared<std::pair<std::mutex, std::set<std::uint32_t>>>();
    auto visitor = std::make_shared<const st::DiscardVisitor>([seen](std::uint32_t index, const Node&) {
        std::lock_guard guard(seen->first);
        seen->second.insert(index);
    });
    auto result = in_call(st::node_discard_nopatch(state, repository, node, recurse, free, visitor));
    // Read without the lock, since the discard has finished by the time in_call returns.
    return DiscardRun{std::move(result), seen->second};
}

TEST(DiscardNoPatch, VisitsAndFreesAsAsked) {
    struct Case {
        std::string name;
        bool on_directory, recurse, free;
        std::uint64_t files, directories;
    };
    // The tree is dir with inner and a, and inner with b. Starting at dir with recursion counts
    // the start node too: files a and b, directories dir and inner, so 2 and 2. The file case
    // starts at a, where recursion finds nothing further, so 1 and 0.
    const std::vector<Case> cases = {
        {"file with recurse", false, true, true, 1, 0},
        {"directory alone", true, false, true, 0, 1},
        {"directory and subtree, visit only", true, true, false, 2, 2},
        {"directory and subtree, freed", true, true, true, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repository = std::make_shared<TestRepository>();
        auto state = State::make();
        const std::uint32_t dir = in_call(add(state, repository, 0, "dir", dir_record("dir")));
        const std::uint32_t inner = in_call(add(state, repository, dir, "inner", dir_record("inner")));
        const std::uint32_t a = in_call(add(state, repository, dir, "a", file_record("a", 1)));
        const std::uint32_t b = in_call(add(state, repository, inner, "b", file_record("b", 1)));
        // Writing the state out leaves it not dirty, so the dirty check below answers for the
        // discard alone.
        ok(in_call(state->serialize(repository)));
        const std::uint32_t start = c.on_directory ? dir : a;
        DiscardRun run = discard(state, repository, start, c.recurse, c.free);
        ASSERT_TRUE(run.result) << run.result.error().message();
        EXPECT_EQ(run.result.value(), std::make_pair(c.files, c.directories));
        const std::set<std::uint32_t> expected =
            !c.on_directory ? std::set<std::uint32_t>{a}
            : c.recurse     ? std::set<std::uint32_t>{dir, inner, a, b}
                            : std::set<std::uint32_t>{dir};
        EXPECT_EQ(run.visited, expected);
        // A discard that only visits must leave the state unchanged; one that frees must mark it
        // dirty.
        EXPECT_EQ(state->is_dirty(), c.free);
        for (std::uint32_t index : {dir, inner, a, b}) {
            const Node record = ok(in_call(state->node(repository, index)));
            // Checked for all four nodes, so a node outside the requested range must keep its
            // flags. With "directory alone", dir becomes Discarded while inner, a and b do not.
            // The records are still readable by index after being freed, and Discarded is then
            // their sole flag.
            EXPECT_EQ(record.node_flags() == NodeFlags::Discarded, c.free && expected.count(index) == 1) << index;
        }
    }
}

TEST(DiscardNoPatch, AChildReachedFromTheWrongParentFailsBeforeAnythingIsFreed) {
    auto repository = std::make_shared<TestRepository>();
    auto state = State::make();
    const std::uint32_t dir = in_call(add(state, repository, 0, "dir", dir_record("dir")));
    const std::uint32_t a = in_call(add(state, repository, dir, "a", file_record("a", 1)));
    // Point the child at another parent.
    in_call([](std::shared_ptr<State> s, RepositoryRef r, std::uint32_t i) -> rt::Task<void> {
        auto loading = s->block(r, drav_revision::node::block_of(i));
        auto block = ok(co_await std::move(loading));
        // Changes just the child's parent field, in place in its block. The child list of dir is
        // untouched, so a walk from dir still reaches the node and finds that its parent reads 0.
        block->write().node(drav_revision::node::slot_of(i)).parent = 0;
        co_return;
    }(state, repository, a));
    DiscardRun run = discard(state, repository, dir, true, true);
    ASSERT_FALSE(run.result);
    EXPECT_NE(run.result.error().message().find("has parent 0 but was reached as a child of"), std::string::npos)
        << run.result.error().message();
    // Even dir, the valid start node, was not visited, so the parent link of the child is checked
    // before the visitor is called for the directory.
    EXPECT_TRUE(run.visited.empty());
}

}  // namespace
