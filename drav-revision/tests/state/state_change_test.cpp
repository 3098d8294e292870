// Changing a state in memory: the header flag rules, where node additions find their slots,
// the staged and dirty marks and how they climb, link list changes, the link merge state and
// the delta block, and the writer's unused-block list bookkeeping.
#include <gtest/gtest.h>

#include "drav_revision/state/delta.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::node::INVALID;
using drav_revision::state::LinkMergeEntry;
using drav_revision::state::LinkReference;
using drav_revision::state::StateResult;
using drav_revision::state::Tree;
namespace flags = drav_revision::state::state_flags;

// Runs each setter on a loaded header and compares the whole flag word, so a bit that is set or
// lost by mistake also shows up.
TEST(StateHeader, FlagSettersFollowTheirRules) {
    Hash some;
    some.bytes.fill(1);
    struct Case {
        const char* what;
        std::uint32_t before;
        std::function<void(State&)> change;
        std::uint32_t after;
    };
    // As the cases show, 0x01 is dirty, 0x02 conflict, 0x04 second parent, 0x08 cherry-pick and
    // 0x10 revert. A merge conflict is therefore 0x04 + 0x02 + 0x01 = 0x07. Setting the same
    // revision number leaves the state clean, while setting the same parent or link merge hash
    // still makes it dirty; a cherry-pick or revert mark alone does not.
    const std::vector<Case> cases = {
        {"same revision number", 0, [](State& s) { s.set_revision_number(0); }, 0},
        {"new revision number", 0, [](State& s) { s.set_revision_number(3); }, 0x01},
        {"parent self, unchanged value", 0, [](State& s) { s.set_parent_self(Hash()); }, 0x01},
        {"second parent on a conflict", 0x02, [&](State& s) { s.set_parent_other(some); }, 0x07},
        {"second parent cleared", 0x1E, [](State& s) { s.set_parent_other(Hash()); }, 0x1B},
        {"cherry-pick alone", 0, [](State& s) { s.set_cherry_pick(); }, 0x08},
        {"revert alone", 0, [](State& s) { s.set_revert(); }, 0x10},
        {"merge conflict", 0, [](State& s) { s.set_merge_conflict(); }, 0x07},
        {"cherry-pick conflict", 0, [](State& s) { s.set_cherry_pick_conflict(); }, 0x0B},
        {"revert conflict", 0, [](State& s) { s.set_revert_conflict(); }, 0x13},
        {"reset, dirty", 0x1F, [](State& s) { s.reset_merge_conflict_flags(); }, 0x01},
        {"reset, clean", 0x1E, [](State& s) { s.reset_merge_conflict_flags(); }, 0x00},
        {"link merge hash, same value", 0, [](State& s) { s.set_link_merge_hash(Hash()); }, 0x01},
        {"clear an absent link merge state", 0, [](State& s) { s.clear_link_merge_state(); }, 0x00},
        {"metadata hash", 0, [&](State& s) { s.set_metadata_hash(some); }, 0x01},
    };
    // Each case starts from a state read from a header with its flags.
    for (const Case& c : cases) {
        auto repository = std::make_shared<TestRepository>();
        StateImage image;
        image.header.flags = c.before;
        // The flag setters work on the header alone, so no tree is stored for these cases.
        image.store_tree = false;
        auto state = ok(in_call([](RepositoryRef r, StateImage image) -> rt::Task<drav_base::Result<std::shared_ptr<State>, StateErrors>> {
            const Hash hash = co_await put_state(r, image);
            auto opening = State::deserialize(r, hash);
            co_return co_await std::move(opening);
        }(repository, image)));
        // The dirty bit is set by hand, so the case does not depend on whether loading keeps that
        // bit from the stored header.
        if (c.before & flags::Dirty) state->mark_dirty();
        c.change(*state);
        EXPECT_EQ(state->header().flags, c.after) << c.what;
    }
    // A default-constructed state has no header yet: its magic is 0 and its revision is the zero
    // hash, which prints as 64 hex digits for 32 bytes.
    State empty;
    EXPECT_FALSE(empty.is_dirty());
    EXPECT_EQ(empty.header().magic, 0u);
    EXPECT_TRUE(empty.revision().is_zero());
    EXPECT_EQ(empty.to_string(), "State(" + std::string(64, '0') + ")");
}

// Fixture around one in-memory state. Some tests replace the state member with a loaded one, and
// the helpers then work on that.
class StateChange : public ::testing::Test {
protected:
    std::uint32_t add_file(std::uint32_t parent, const std::string& name) {
        return call.run(add(state, repository, parent, name, file_record(name)));
    }
    std::uint32_t add_dir(std::uint32_t parent, const std::string& name, NodeFlags f = NodeFlags::NoFlags) {
        return call.run(add(state, repository, parent, name, dir_record(name, f)));
    }
    // Returns a copy of the node, so it has to be read again after each change.
    Node record(std::uint32_t index) { return ok(call.run(state->node(repository, index))); }
    std::vector<std::uint32_t> children(std::uint32_t index) { return ok(call.run(state->node_children(repository, index))); }
    // Besides returning a copy, this makes the state load its tree, which set_delta_block depends
    // on.
    Tree tree() { return ok(call.run(state->tree(repository))); }

    std::shared_ptr<TestRepository> repository = std::make_shared<TestRepository>();
    std::shared_ptr<State> state = State::make();
    Call call;
};

TEST_F(StateChange, AddsTakeSlotsFromTheFrontOfTheChildList) {
    const std::uint32_t a = add_file(0, "A");
    // Slot 0 of block 0 belongs to the root, so the first add gets index 1.
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(record(0).child, 1u);
    // Sibling 0 ends a child list. The root can never be a sibling, so its index is free for that
    // use.
    EXPECT_EQ(record(a).sibling, 0u);
    EXPECT_TRUE(state->is_dirty());
    const std::uint32_t b = add_file(0, "B");
    // New nodes go to the front: the root's child becomes B (2), whose sibling is A (1).
    EXPECT_EQ(children(0), (std::vector<std::uint32_t>{b, a}));
    // Block 0 is registered once; the tree still names block 0 as the head of the list.
    EXPECT_EQ(tree().unused_block_head, 0u);
    EXPECT_EQ(tree().block_count, 1u);
}

TEST_F(StateChange, BlocksFillUpAndFreshOnesAreAppended) {
    // Block 0 has 511 slots besides the root; the 512th add opens block 1.
    std::uint32_t last = 0;
    // The adds take slots 1 to 511 in order, which together with the root fill all 512 slots of
    // block 0.
    for (int i = 0; i < 511; ++i) last = add_file(0, "f" + std::to_string(i));
    EXPECT_EQ(last, 511u);
    // Taking slot 511 filled the head block: it left the list.
    EXPECT_EQ(tree().unused_block_head, INVALID);
    EXPECT_EQ(ok(call.run(state->block(repository, 0)))->read().header().next_unused_block, INVALID);
    EXPECT_NE(tree().flags & drav_revision::state::TREE_MODIFIED, 0u);
    const std::uint32_t next = add_file(0, "g");
    EXPECT_EQ(next, 512u);  // a fresh block 1, first slot
    EXPECT_EQ(tree().block_count, 2u);
    // The new block becomes the head of the unused-block list. Its own next entry is INVALID
    // because the full block 0 is no longer on the list.
    EXPECT_EQ(tree().unused_block_head, 1u);
    EXPECT_EQ(ok(call.run(state->block(repository, 1)))->read().header().next_unused_block, INVALID);
    // The list crosses blocks: node 512 in block 1 heads it and its sibling is node 511 in block
    // 0.
    EXPECT_EQ(children(0).size(), 512u);
}

TEST_F(StateChange, ReleasedSlotsAreReusedAndTheirStaleMetadataCleared) {
    const std::uint32_t dir = add_dir(0, "d");
    std::vector<std::uint32_t> files;
    // The directory is node 1 and the files are nodes 2 to 7, so files[3] is node 5 and the child
    // list reads 7, 6, 5, 4, 3, 2.
    for (int i = 0; i < 6; ++i) files.push_back(add_file(dir, "f" + std::to_string(i)));
    // Slot of files[3] carries a metadata hash; the slot is then released (unlinked first).
    call.run([](std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t index) -> rt::Task<void> {
        // A node index splits into a block number (index >> 9) and a slot within the block (index
        // & 511).
        auto loading = state->block_file_metadata(repository, index >> 9);
        auto block = ok(co_await std::move(loading));
        block->write().data().entries[index & 511].metadata.bytes.fill(9);
        block->write().set_modified();
        state->block_file_metadata_modified(block, index >> 9);
    }(state, repository, files[3]));
    {
        auto block = ok(call.run(state->block(repository, 0)));
        auto writer = block->write();
        // Node 6 now points past node 5 to node 4. This has to come before the discard, because a
        // discarded slot uses its sibling field to link the free list, and the child list would
        // run into it.
        writer.node(files[4] & 511).sibling = writer.node(files[3] & 511).sibling;  // unlink files[3]
        writer.discard_node(0, files[3] & 511);
    }
    // The block still has untouched slots, yet the released slot 5 is handed out first.
    const std::uint32_t reused = add_file(dir, "again");
    EXPECT_EQ(reused, files[3]);
    auto metadata = call.run([](std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t index) -> rt::Task<bool> {
        auto loading = state->block_file_metadata(repository, index >> 9);
        // Without this reset the new file would take over the metadata hash left by the file that
        // held the slot before.
        co_return ok(co_await std::move(loading))->node(index & 511).metadata.is_zero();
    }(state, repository, reused));
    EXPECT_TRUE(metadata);
    EXPECT_EQ(ok(call.run(state->node_path(repository, reused))), "d/again");
    EXPECT_EQ(children(dir).size(), 6u);
}

TEST_F(StateChange, TheFreeListOfAListedBlockComesFirst) {
    // Block 2 with slot 5 on top of its free list, heading the unused-block list.
    StateImage image;
    // The count has to match the three blocks added below: 0 with the root, 1 full, and 2 with
    // room.
    image.tree.block_count = 3;
    image.tree.unused_block_head = 2;
    BlockImage root;
    root.put(0, Node{}, "");
    root.data->header.next_unused_block = INVALID;
    BlockImage full;
    full.data->header.slot_count = 512;
    BlockImage listed;
    // Slots 0 to 9 count as already handed out, so slot 10 is the next one that has never been
    // used.
    listed.data->header.slot_count = 10;
    listed.data->header.free_count = 2;
    // The free list is chained through the sibling fields: 5, then 7, then INVALID as its end.
    // free_count has to match the two slots on that chain.
    listed.data->header.free_head = 5;
    listed.data->nodes[5].flags = NodeFlags::Discarded.bits();
    listed.data->nodes[5].sibling = 7;
    listed.data->nodes[7].flags = NodeFlags::Discarded.bits();
    listed.data->nodes[7].sibling = INVALID;
    listed.data->header.next_unused_block = INVALID;
    image.add_block(root);
    image.add_block(full);
    image.add_block(listed);
    state = ok(call.run([](RepositoryRef r, StateImage image) -> rt::Task<drav_base::Result<std::shared_ptr<State>, StateErrors>> {
        const Hash hash = co_await put_state(r, image);
        auto opening = State::deserialize(r, hash);
        co_return co_await std::move(opening);
    }(repository, image)));
    // Block 2 starts at index 2 * 512 = 1024, so free slot 5 is node 1029. The two adds after it
    // give 1024 + 7 = 1031 and 1024 + 10 = 1034.
    EXPECT_EQ(add_file(0, "x"), 1029u);
    auto block = ok(call.run(state->block(repository, 2)));
    EXPECT_EQ(block->read().header().free_head, 7u);
    EXPECT_EQ(block->read().header().free_count, 1u);
    EXPECT_EQ(add_file(0, "y"), 1031u);
    EXPECT_EQ(add_file(0, "z"), 1034u);  // then the high-water mark
}

TEST_F(StateChange, ANameTooLongForItsBlockLeavesTheParentsChildrenReachable) {
    const std::uint32_t dir = add_dir(0, "d");
    const std::uint32_t kept = add_file(dir, "kept");
    // The name is one byte longer than 4 MiB (4,194,304 bytes), which a block refuses with
    // Oversized.
    auto failed = call.run(state->node_add(repository, dir, std::string(4'194'305, 'n'), file_record("n")));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().get<drav_base::error::Oversized>(), nullptr) << failed.error().message();
    // The failed add must not have become the directory's first child, or the existing file could
    // no longer be reached through the list.
    EXPECT_EQ(children(dir), (std::vector<std::uint32_t>{kept}));
    // The state stays usable, and writes and reads back.
    add_file(dir, "after");
    // Node indexes survive writing and reading, so dir still names the same directory in the
    // reloaded state, now with "kept" and "after" as its children.
    auto reloaded = ok(call.run(State::deserialize(repository, ok(call.run(state->serialize(repository))))));
    EXPECT_EQ(ok(call.run(reloaded->node_children(repository, dir))).size(), 2u);
}

TEST_F(StateChange, TheBlockLimitStopsAddsWithoutTakingASlot) {
    StateImage image;
    image.tree.block_count = 1'000'000;
    // With no block on the unused list the add would have to append one, and that is the point
    // where the limit applies.
    image.tree.unused_block_head = INVALID;
    state = ok(call.run([](RepositoryRef r, StateImage image) -> rt::Task<drav_base::Result<std::shared_ptr<State>, StateErrors>> {
        const Hash hash = co_await put_state(r, image);
        auto opening = State::deserialize(r, hash);
        co_return co_await std::move(opening);
    }(repository, image)));
    auto refused = call.run(state->node_add(repository, 0, "x", file_record("x")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Oversized: tree block count limit reached: 1000000");
    // The refusal comes before the count is raised, so a failed add leaves the tree as it was.
    EXPECT_EQ(tree().block_count, 1'000'000u);
}

// Each case marks one file under a dirty directory and checks both the file's resulting flags and
// what reached the parent.
TEST_F(StateChange, StagedMarksKeepKindAndMergeAndClimb) {
    struct Case {
        const char* what;
        std::uint16_t before;
        NodeFlags mark;
        bool force;
        std::uint16_t after;
        std::uint16_t parent_after;  // the parent starts as a plain directory
    };
    // A staged mark replaces the action bits and keeps the rest. In the first case 0x29 loses
    // 0x20, gains 0x80 and 0x10, and keeps dirty 0x08 and file 0x01, giving 0x99. A resolved
    // conflict also loses its 0x1000 bit. A node that already has all the asked bits ends the walk
    // unless forced, so the parent stays unmarked.
    const std::vector<Case> cases = {
        {"delete on a dirty file", 0x29, NodeFlags::StagedDelete, false, 0x99, 0x10},
        {"modify on a conflict", 0xC10, NodeFlags::StagedModify, false, 0xC30, 0x10},
        {"modify on a resolved conflict", 0x1C10, NodeFlags::StagedModify, false, 0xC30, 0x10},
        {"already carried", 0x50, NodeFlags::StagedAdd, false, 0x50, 0x00},
        {"forced", 0x70, NodeFlags::StagedAdd, true, 0x50, 0x10},
        {"not forced, more bits", 0x70, NodeFlags::StagedAdd, false, 0x70, 0x00},
    };
    for (const Case& c : cases) {
        state = State::make();
        const std::uint32_t dir = add_dir(0, "d", NodeFlags(0x08));  // dirty, not staged
        const std::uint32_t node = call.run(add(state, repository, dir, "f", [&] {
            Node n = file_record("f");
            // The case's flags replace the whole word, including the file bit that the helper set,
            // so several cases run on a node without 0x01.
            n.flags = c.before;
            return n;
        }()));
        ok(call.run(state->node_mark(repository, node, c.mark, c.force)));
        EXPECT_EQ(record(node).flags, c.after) << c.what;
        // parent_after holds just the bits that climbing adds. With 0x10 the directory goes from
        // 0x08 to 0x18, and with 0 it must still be exactly 0x08.
        EXPECT_EQ(record(dir).flags, c.parent_after ? (0x08 | c.parent_after) : 0x08) << c.what;
    }
}

TEST_F(StateChange, DirtyMarksReplaceTheActionAndClearingClimbsUntilADirtyChildRemains) {
    const std::uint32_t top = add_dir(0, "top", NodeFlags::StagedAdd);
    const std::uint32_t dir = add_dir(top, "dir");
    const std::uint32_t a = add_file(dir, "a");
    const std::uint32_t b = add_file(dir, "b");
    ok(call.run(state->node_mark_dirty(repository, a, NodeFlags::DirtyAdd, false)));
    // 0x49 is the file bit 0x01, the dirty bit 0x08 and the add bit 0x40. The parents receive the
    // dirty bit without the action.
    EXPECT_EQ(record(a).flags, 0x49);
    EXPECT_EQ(record(dir).flags, 0x08);
    EXPECT_EQ(record(top).flags, 0x18);  // staged and dirty; the staged action is gone
    ok(call.run(state->node_mark_dirty(repository, b, NodeFlags::DirtyModify, false)));
    // Without force, more bits than asked end the walk; with force they are reduced.
    {
        auto block = ok(call.run(state->block(repository, 0)));
        // 0x69 holds both action bits, 0x40 and 0x20, next to dirty and file. It already contains
        // everything a dirty modify asks for, so an unforced mark stops here, while a forced one
        // drops 0x40 and leaves 0x29.
        block->write().node(b & 511).flags = 0x69;
    }
    ok(call.run(state->node_mark_dirty(repository, b, NodeFlags::DirtyModify, false)));
    EXPECT_EQ(record(b).flags, 0x69);
    ok(call.run(state->node_mark_dirty(repository, b, NodeFlags::DirtyModify, true)));
    EXPECT_EQ(record(b).flags, 0x29);

    EXPECT_TRUE(ok(call.run(state->node_has_dirty_children(repository, dir))));
    EXPECT_TRUE(ok(call.run(state->node_has_dirty_children(repository, 0))));   // top is dirty
    EXPECT_FALSE(ok(call.run(state->node_has_dirty_children(repository, a))));  // a file has no children
    // Clearing climbs to a parent only when that parent has no other dirty child; b keeps dir
    // dirty for now.
    ok(call.run(state->node_clear_dirty(repository, a)));
    EXPECT_EQ(record(a).flags, 0x01);
    EXPECT_EQ(record(dir).flags, 0x08);  // b is still dirty
    ok(call.run(state->node_clear_dirty(repository, b)));
    EXPECT_EQ(record(b).flags, 0x01);
    // With both files clear, the walk passes through dir and goes on to top, which loses 0x08 but
    // keeps 0x10.
    EXPECT_EQ(record(dir).flags, 0x00);
    EXPECT_EQ(record(top).flags, 0x10);  // the staged mark stays
    // A staged file loses only its dirty bit.
    {
        auto block = ok(call.run(state->block(repository, 0)));
        // 0x39 is modified, staged, dirty and file. The action 0x20 belongs to the staged mark
        // here, so clearing keeps it and gives 0x31, whereas the unstaged 0x29 above went down to
        // 0x01.
        block->write().node(a & 511).flags = 0x39;
    }
    ok(call.run(state->node_clear_dirty(repository, a)));
    EXPECT_EQ(record(a).flags, 0x31);
}

TEST_F(StateChange, MarksOnTheTopLevelRegisterBlockZeroOnce) {
    // Writes a state with one file and loads it as a new object, so that the change tracking
    // starts out empty.
    auto fresh = ok(call.run(State::deserialize(repository, ok(call.run([](std::shared_ptr<State> s, RepositoryRef r)
                                                                             -> rt::Task<StateResult<Hash>> {
        co_await add(s, r, 0, "top", file_record("top"));
        auto writing = s->serialize(r);
        co_return co_await std::move(writing);
    }(state, repository))))));
    EXPECT_FALSE(fresh->is_dirty());
    // Marking the root changes no flags on it, but still registers its block as modified and makes
    // the state dirty.
    ok(call.run(fresh->node_mark(repository, 0, NodeFlags::StagedAdd, false)));
    EXPECT_TRUE(fresh->is_dirty());
    EXPECT_EQ(ok(call.run(fresh->node(repository, 0))).flags, 0);  // the root is not changed
    // Block 0 is stored again, with the same bytes: the same tree and the same revision.
    const Hash written = ok(call.run(fresh->serialize(repository)));
    // A revision is the hash of what was stored, so writing equal content gives back the revision
    // that was loaded.
    EXPECT_EQ(written, state->revision());
    EXPECT_FALSE(fresh->is_dirty());
    // Writing the object again after another change stores it again: the block is still on
    // the modified list and the change marks the state dirty.
    ok(call.run(fresh->node_mark(repository, 1, NodeFlags::StagedModify, false)));
    EXPECT_TRUE(fresh->is_dirty());
    const Hash second = ok(call.run(fresh->serialize(repository)));
    auto reread = ok(call.run(State::deserialize(repository, second)));
    // The file bit 0x01 plus a staged modify of 0x30 gives 0x31, which shows that the second write
    // really stored the changed block.
    EXPECT_EQ(ok(call.run(reread->node(repository, 1))).flags, 0x31);
}

TEST_F(StateChange, ReleasedSlotsOfAFullBlockAreListedByTheWriterOnce) {
    for (int i = 0; i < 511; ++i) add_file(0, "f" + std::to_string(i));
    EXPECT_EQ(tree().unused_block_head, INVALID);
    {
        // The scope ends the writer before the state is serialized, which has to work on the same
        // block.
        auto block = ok(call.run(state->block(repository, 0)));
        auto writer = block->write();
        // Node 511 is the newest child, so the root's child moves on to its sibling, node 510,
        // before the slot is released.
        writer.node(0).child = writer.node(511).sibling;  // unlink the last added
        writer.discard_node(0, 511);
        // A release has access to the block but not to the tree's list head. It leaves this flag
        // behind, and serializing the state then puts the block on the unused list.
        EXPECT_NE(writer.header().flags & drav_revision::node::block_flags::UnusedPushPending, 0u);
    }
    state->mark_dirty();
    const Hash first = ok(call.run(state->serialize(repository)));
    EXPECT_EQ(tree().unused_block_head, 0u);
    auto reread = ok(call.run(State::deserialize(repository, first)));
    auto block = ok(call.run(reread->block(repository, 0)));
    // The list was empty before the push, so block 0 is now both its head and its end.
    EXPECT_EQ(block->read().header().next_unused_block, INVALID);
    EXPECT_EQ(block->read().header().flags & 0x3u, 0u);  // neither modified nor pending stored
    // A second write of the same object does not push it again (it would name itself).
    state->mark_dirty();
    const Hash second = ok(call.run(state->serialize(repository)));
    auto again = ok(call.run(State::deserialize(repository, second)));
    EXPECT_EQ(ok(call.run(again->block(repository, 0)))->read().header().next_unused_block, INVALID);
    // After two writes the released slot can still be found through the list, so the add reuses
    // 511 instead of opening block 1.
    EXPECT_EQ(call.run(add(again, repository, 0, "reuse", file_record("reuse"))), 511u);
}

TEST_F(StateChange, LinkListChangesAndLookups) {
    const std::uint32_t link = add_dir(0, "l");
    // No list: empty, and updates find nothing.
    EXPECT_TRUE(ok(call.run(state->link_list(repository))).empty());
    EXPECT_NE(call.run(state->link_find(repository, id_of(1), link)).error().get<drav_base::error::LinkNotFound>(), nullptr);
    EXPECT_EQ(call.run(state->link_update(repository, id_of(1), link, Hash(), id_of(2))).error().message(),
              "Link not found");
    // A stored list of 160 bytes is two entries (the last 8 bytes are ignored); 50 bytes none.
    LinkReference first, second;
    first.id = id_of(1);
    first.node = link;
    second.id = id_of(1);
    second.node = link;
    second.flags = 1;  // a second entry with the same id and node: the first is found
    // The two entries differ only in flags, so the flags of a found entry tell which of them the
    // lookup returned.
    std::vector<std::uint8_t> blob = bytes_of(first);
    const auto tail = bytes_of(second);
    blob.insert(blob.end(), tail.begin(), tail.end());
    // Two records take 152 bytes, 76 each, and the padding adds 8 that make no whole record. The
    // 50-byte list below is shorter than one record and so yields none.
    blob.resize(160, 0xEE);
    for (const auto& [bytes, entries] : std::vector<std::pair<std::vector<std::uint8_t>, std::size_t>>{
             {blob, 2}, {std::vector<std::uint8_t>(50, 1), 0}}) {
        StateImage image;
        image.link_list = bytes;
        image.store_tree = false;
        auto stored = ok(call.run([](RepositoryRef r, StateImage image) -> rt::Task<drav_base::Result<std::shared_ptr<State>, StateErrors>> {
            const Hash hash = co_await put_state(r, image);
            auto opening = State::deserialize(r, hash);
            co_return co_await std::move(opening);
        }(repository, image)));
        EXPECT_EQ(ok(call.run(stored->link_list(repository))).size(), entries);
        if (entries == 2) {
            EXPECT_EQ(ok(call.run(stored->link_find(repository, id_of(1), link))).flags, 0u);
            // The id alone does not match an entry; the node must agree too.
            EXPECT_NE(call.run(stored->link_find(repository, id_of(1), link + 1)).error().get<drav_base::error::LinkNotFound>(),
                      nullptr);
            Hash signature;
            signature.bytes.fill(0x42);
            // The update changes the list in memory. Nothing is written until the state is marked
            // dirty and serialized.
            ok(call.run(stored->link_update(repository, id_of(1), link, signature, id_of(3))));
            const auto changed = ok(call.run(stored->link_find(repository, id_of(1), link)));
            EXPECT_EQ(changed.signature, signature);
            EXPECT_EQ(changed.branch, id_of(3));
            EXPECT_FALSE(stored->is_dirty());  // the callers mark the state dirty
            // Writing stores the list only when it differs from the stored one.
            stored->mark_dirty();
            const Hash before = stored->header().link_list_hash;
            ok(call.run(stored->serialize(repository)));
            EXPECT_NE(stored->header().link_list_hash, before);
            const Hash now = stored->header().link_list_hash;
            stored->mark_dirty();
            // The counter is reset after the first write, so it covers only a write in which the
            // list has not changed again. That write stores no object and returns the same
            // revision.
            repository->store->puts = 0;
            const Hash unchanged = stored->revision();
            EXPECT_EQ(ok(call.run(stored->serialize(repository))), unchanged);
            EXPECT_EQ(stored->header().link_list_hash, now);
            EXPECT_EQ(repository->store->puts.load(), 0);
            // An emptied list is stored as the zero hash, without a blob.
            stored->set_modified_link_list({});
            stored->mark_dirty();
            ok(call.run(stored->serialize(repository)));
            EXPECT_TRUE(stored->header().link_list_hash.is_zero());
        }
    }
    // The invalid node index is the largest 32-bit value, and the two ids print as 32 and 64 zero
    // digits for 16 and 32 bytes.
    EXPECT_EQ(drav_revision::state::NodeLink::invalid().to_string(),
              "NodeLink { node: 4294967295, repository: " + std::string(32, '0') + ", revision: " + std::string(64, '0') +
                  " }");
}

TEST_F(StateChange, ResolvingALinkLoadsOnlyWhenItLeadsElsewhere) {
    using drav_revision::state::NodeLink;
    using drav_revision::state::resolve_link;
    add_file(0, "x");
    const Hash revision = ok(call.run(state->serialize(repository)));
    RepositoryRef base = repository;
    // An invalid link leads nowhere, so the caller gets back its own repository and state.
    auto same = ok(call.run(resolve_link(NodeLink::invalid(), base, state)));
    EXPECT_EQ(same.first, base);
    EXPECT_EQ(same.second, state);
    const NodeLink here{1, drav_base::Partition(repository->id().bytes), revision};
    same = ok(call.run(resolve_link(here, base, state)));
    // The link names the repository and revision already at hand, so the very same State object is
    // returned and no link context is opened, as the counter confirms.
    EXPECT_EQ(same.second, state);
    EXPECT_EQ(repository->link_contexts.load(), 0);
    // The same revision of another repository is another state.
    const NodeLink elsewhere{1, drav_base::Partition(id_of(0x70).bytes), revision};
    auto other = ok(call.run(resolve_link(elsewhere, base, state)));
    EXPECT_NE(other.second, state);
    EXPECT_EQ(other.first->id(), id_of(0x70));
    EXPECT_EQ(other.second->revision(), revision);
    EXPECT_EQ(repository->link_contexts.load(), 1);
    Hash missing;
    missing.bytes.fill(0x31);
    // A revision that is not stored comes back as NotFound rather than as the state passed in.
    EXPECT_NE(call.run(resolve_link(NodeLink{1, elsewhere.repository, missing}, base, state))
                  .error()
                  .get<drav_base::error::NotFound>(),
              nullptr);
}

TEST_F(StateChange, LinkMergeStateBlobs) {
    // Nothing recorded: empty without a read.
    EXPECT_TRUE(ok(call.run(state->deserialize_link_merge_state(repository))).empty());
    // An empty list is an 8-byte blob with a non-zero hash, and marks the state dirty.
    State clean;
    const auto address = ok(call.run(clean.serialize_link_merge_state(repository, {})));
    // The blob is just the 8-byte count, which is zero. Its hash is not zero, so a recorded empty
    // list can be told from no record at all.
    EXPECT_EQ(address.hash, drav_storage::hash::hash_slice(std::vector<std::uint8_t>(8, 0)));
    EXPECT_TRUE(clean.is_dirty());
    EXPECT_TRUE(ok(call.run(clean.deserialize_link_merge_state(repository))).empty());
    // A count larger than the records the blob holds reads the whole records present.
    LinkMergeEntry entry;
    entry.node = 4;
    entry.link.node = 4;
    entry.link.id = id_of(6);
    // The blob begins with an 8-byte little-endian count. It says 3, but only two records follow.
    std::vector<std::uint8_t> blob = {3, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        const auto bytes = bytes_of(entry);
        blob.insert(blob.end(), bytes.begin(), bytes.end());
    }
    // These 10 bytes are too few for a third record and must be ignored rather than read as part
    // of one.
    blob.resize(blob.size() + 10, 0xFF);
    state->set_link_merge_hash(call.run(put_object(repository, blob)));
    const auto read = ok(call.run(state->deserialize_link_merge_state(repository)));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].link.id, id_of(6));
    // A blob shorter than its header, or with count 0, is empty.
    for (const auto& bytes : {std::vector<std::uint8_t>{1, 0, 0}, std::vector<std::uint8_t>(8 + 84, 0)}) {
        state->set_link_merge_hash(call.run(put_object(repository, bytes)));
        EXPECT_TRUE(ok(call.run(state->deserialize_link_merge_state(repository))).empty());
    }
    state->clear_link_merge_state();
    EXPECT_TRUE(state->link_merge_hash().is_zero());
}

TEST(DeltaRecords, ActionAndBitsFromStagedFlagsAndWholeRecordsOnly) {
    using drav_revision::state::delta_record_for;
    // 0x470 holds 0x20 and 0x400 besides the 0x50 of a staged add, and becomes action 1 with bits
    // 0x3. 0x190 holds both 0x80 and 0x100 and gives 2, while 0x110 gives 3, so the delete bit
    // wins. A staged mark without an action, 0x10, gives 0.
    EXPECT_EQ(delta_record_for(5, NodeFlags(0x470)).action, 1);
    EXPECT_EQ(delta_record_for(5, NodeFlags(0x470)).bits, 0x3);
    EXPECT_EQ(delta_record_for(5, NodeFlags(0x190)).action, 2);
    EXPECT_EQ(delta_record_for(5, NodeFlags(0x110)).action, 3);
    EXPECT_EQ(delta_record_for(5, NodeFlags(0x210)).action, 4);
    EXPECT_EQ(delta_record_for(5, NodeFlags(0x10)).action, 0);
    // A record takes 12 bytes: 25 bytes hold two with one byte left over, and 11 bytes hold none.
    EXPECT_EQ(drav_revision::state::delta_records(std::vector<std::uint8_t>(25)).size(), 2u);
    EXPECT_EQ(drav_revision::state::delta_records(std::vector<std::uint8_t>(11)).size(), 0u);
}

TEST_F(StateChange, DeltaBlockIsSetOnTheTreeOnce) {
    Hash delta;
    delta.bytes.fill(3);
    // The delta block is kept on the tree, so setting it fails until something has loaded the
    // tree; the tree() call below does that.
    EXPECT_EQ(state->set_delta_block(delta, 2).error().message(), "Tree not loaded");
    tree();
    ok(state->set_delta_block(delta, 2));
    EXPECT_EQ(tree().delta_count, 2u);
    EXPECT_NE(tree().flags & drav_revision::state::TREE_MODIFIED, 0u);
    // Only the tree is flagged as modified. The state itself stays clean, so marking it dirty is
    // left to the caller.
    EXPECT_FALSE(state->is_dirty());
    // The hash decides whether anything changed, so the new count of 7 is dropped and 2 stays.
    ok(state->set_delta_block(delta, 7));  // same hash: nothing changes
    EXPECT_EQ(tree().delta_count, 2u);
    const std::vector<std::uint8_t> records(24, 1);
    const Hash stored = call.run(put_object(repository, records));
    ok(state->set_delta_block(stored, 2));
    // Reads back the raw bytes stored under the hash: 24 bytes, which fits the two 12-byte records
    // announced.
    EXPECT_EQ(ok(call.run(state->delta_block(repository))).size(), 24u);
}

}  // namespace
