// The working copy's states through its anchors: the current and staged states, and the
// rebase of a staged state onto a new current revision, which carries its dirty marks over
// and keeps them when they cannot be collected.
#include <gtest/gtest.h>

#include "drav_revision/anchor/anchors.h"
#include "drav_revision/state/delta.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_test/temp_dir.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::state::StagedRebaseServices;
using drav_revision::util::path::RelativePath;
using drav_revision::util::path::RelativePathBuf;
namespace anchor = drav_revision::anchor;

// Fixture with a working copy on disk whose anchors the tests store and read back. Both the
// repository and the service callbacks hold plain pointers into the fixture, so neither may be
// used after it is gone.
class StateAnchors : public ::testing::Test {
protected:
    StateAnchors() {
        wc.store_context = id_of(0x42);
        wc.mutable_store = drav_storage::local::LocalMutableStore::open(stores.path(), 0, 1, 1000).value();
        wc.writable = true;
        wc.root = stores.path() / "tree";
        wc.flush_stores = [] { return true; };
        std::filesystem::create_directories(*wc.root / ".drav");
        // The tests pass wc straight to the anchor functions, while the state functions reach it
        // through this pointer. Setting it to null is how a test gets a context without a working
        // tree.
        repository->wc = &wc;
    }

    // A written state with a directory "d" holding "a" (and "b" when asked), with the marks given.
    Hash state_with(std::uint16_t a_flags, bool with_b = false) {
        auto state = State::make();
        const std::uint32_t d = call.run(add(state, repository, 0, "d", dir_record("d")));
        Node a = file_record("a");
        a.flags = a_flags;
        call.run(add(state, repository, d, "a", a));
        if (with_b) call.run(add(state, repository, d, "b", file_record("b")));
        // In this fresh state the root is slot 0, d takes slot 1 and a takes slot 2, hence the
        // literal 2. The record already carries its own bits, so the mark is forced, which lets it
        // climb and make d dirty too.
        if (a_flags & NodeFlags::Dirty.bits())
            ok(call.run(state->node_mark_dirty(repository, 2, NodeFlags(a_flags), true)));
        return ok(call.run(state->serialize(repository)));
    }
    // An empty optional means that no staged anchor is set.
    std::optional<Hash> staged() { return call.run(anchor::load_staged_revision(wc)).value(); }

    // Services that record what they were asked; collection finds "d/a" unless told to fail.
    StagedRebaseServices services() {
        StagedRebaseServices s;
        // The lambda is a coroutine and reads its capture through the closure, so the
        // std::function must stay alive until the task it returned has finished. The same holds
        // for the marking callback below.
        s.collect_dirty_paths = [this](std::shared_ptr<State>, RepositoryRef, std::uint32_t node, RelativePathBuf path,
                                       std::vector<RelativePath>& out) -> drav_revision::state::StateTask<void> {
            // The call is recorded before the failure check, so a refused collection is counted as
            // well.
            collected_at.push_back(node);
            collected_from.push_back(path.as_str());
            if (fail_collect) co_return drav_base::Err(StateErrors::internal("collect refused"));
            out.push_back(RelativePath::parse("d/a"));
            co_return drav_base::Result<void, StateErrors>{};
        };
        s.dirty_relative_paths = [this](RepositoryRef, std::vector<RelativePath> paths) -> drav_revision::state::StateTask<void> {
            // Paths are recorded even when marking then fails, which leaves marked non-empty after
            // a failed call.
            for (const auto& p : paths) marked.emplace_back(p.as_str());
            if (fail_mark) co_return drav_base::Err(StateErrors(drav_base::error::NodeNotFound{}));
            co_return drav_base::Result<void, StateErrors>{};
        };
        return s;
    }

    // Declared first so that it is destroyed last, after wc, whose mutable store is opened inside
    // this directory.
    drav_test::TempDir stores;
    drav_revision::instance::WorkingCopy wc;
    std::shared_ptr<TestRepository> repository = std::make_shared<TestRepository>();
    Call call;
    std::vector<std::uint32_t> collected_at;
    std::vector<std::string> collected_from, marked;
    // Both switches are read when a callback runs, not when services() builds it.
    bool fail_collect = false, fail_mark = false;
};

TEST_F(StateAnchors, CurrentAndStagedStatesComeFromTheAnchors) {
    // The two states must differ, or the staged anchor would count as equal to the current one.
    // Here only a's flags differ: 0x1 against 0x29, which adds 0x20 and the dirty bit 0x08.
    const Hash current = state_with(0x1);
    const Hash staged_hash = state_with(0x29);
    ASSERT_TRUE(call.run(anchor::store_current_anchor(wc, current)));
    ASSERT_TRUE(call.run(anchor::store_current_anchor_branch(wc, id_of(0x5B))));
    auto both = ok(call.run(State::deserialize_current_and_staged(repository)));
    EXPECT_EQ(both.current->revision(), current);
    EXPECT_EQ(both.staged, nullptr);
    EXPECT_EQ(both.branch, id_of(0x5B));
    ASSERT_TRUE(call.run(anchor::store_staged_anchor(wc, staged_hash)));
    both = ok(call.run(State::deserialize_current_and_staged(repository)));
    ASSERT_NE(both.staged, nullptr);
    EXPECT_EQ(both.staged->revision(), staged_hash);
    // A staged anchor equal to the current one is no separate staged state.
    ASSERT_TRUE(call.run(anchor::store_staged_anchor(wc, current)));
    EXPECT_EQ(ok(call.run(State::deserialize_current_and_staged(repository))).staged, nullptr);
    // A context without a working tree has no anchors.
    repository->wc = nullptr;
    auto none = call.run(State::deserialize_current_and_staged(repository));
    ASSERT_FALSE(none);
    // rfind with position 0 can only match at the start, so this is a prefix check that leaves the
    // rest of the message open.
    EXPECT_EQ(none.error().message().rfind("Failed to deserialize anchor", 0), 0u) << none.error().message();
}

TEST_F(StateAnchors, RebaseWithoutAStagedStateOrOntoItChangesNothing) {
    const Hash current = state_with(0x1);
    ok(call.run(rebase_staged_anchor(repository, current, services())));
    EXPECT_FALSE(staged());
    const Hash staged_hash = state_with(0x29);
    ASSERT_TRUE(call.run(anchor::store_staged_anchor(wc, staged_hash)));
    // The staged state is dirty here (0x29), so the callbacks stay unused because the target
    // equals the staged revision, not because there is nothing to carry over.
    ok(call.run(rebase_staged_anchor(repository, staged_hash, services())));
    EXPECT_EQ(staged(), staged_hash);
    EXPECT_TRUE(collected_at.empty() && marked.empty());
}

TEST_F(StateAnchors, RebaseOfACleanStagedStateOnlyDropsIt) {
    // 0x31 is 0x01, 0x10 and 0x20 without the dirty bit 0x08, so state_with makes no dirty mark on
    // d either, and the rebase has no path to collect.
    const Hash staged_hash = state_with(0x31);  // staged, not dirty
    ASSERT_TRUE(call.run(anchor::store_staged_anchor(wc, staged_hash)));
    ok(call.run(rebase_staged_anchor(repository, state_with(0x1, true), services())));
    EXPECT_FALSE(staged());
    EXPECT_TRUE(collected_at.empty() && marked.empty());
}

TEST_F(StateAnchors, RebaseCarriesDirtyPathsOverAndKeepsThemWhenCollectingFails) {
    const Hash staged_hash = state_with(0x29);
    const Hash current = state_with(0x1, true);
    ASSERT_TRUE(call.run(anchor::store_staged_anchor(wc, staged_hash)));
    fail_collect = true;
    auto refused = call.run(rebase_staged_anchor(repository, current, services()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "collect refused");
    EXPECT_EQ(staged(), staged_hash);  // nothing lost: the staged state still carries the marks
    fail_collect = false;
    ok(call.run(rebase_staged_anchor(repository, current, services())));
    // One entry comes from the refused attempt and one from the successful one. Both start at the
    // root, node 0 with an empty path.
    EXPECT_EQ(collected_at, (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(collected_from, (std::vector<std::string>{"", ""}));
    // A single entry shows that the refused attempt never got as far as marking.
    EXPECT_EQ(marked, (std::vector<std::string>{"d/a"}));
    EXPECT_FALSE(staged());

    // The successful rebase removed the staged anchor, so it is set again before the next failure
    // is tried.
    ASSERT_TRUE(call.run(anchor::store_staged_anchor(wc, staged_hash)));
    fail_mark = true;
    auto failed = call.run(rebase_staged_anchor(repository, current, services()));
    ASSERT_FALSE(failed);
    // The error keeps its original kind, and the explanation is added as context on its trace, so
    // callers can still tell which error it was.
    EXPECT_NE(failed.error().get<drav_base::error::NodeNotFound>(), nullptr);
    EXPECT_EQ(failed.error().trace().newest_context() ? *failed.error().trace().newest_context() : std::string(),
              "Failed to apply dirty paths during staged rebase");
}

}  // namespace
