// Opening stored states: the header and tree checks, blocks found through the node-block list
// (fresh where never stored), the older block layouts with the deprecated name table,
// file-metadata blocks in both forms, states written by the version-1 header, and damaged
// data, which fails with the loader's error and never loops.
#include <gtest/gtest.h>

#include "drav_revision/immutable/read.h"
#include "drav_storage/compression/compress.h"
#include "drav_revision/node/block_versions.h"
#include "drav_revision/state/children.h"
#include "drav_revision/state/dump/dump.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::node::INVALID;
using drav_revision::node::NodeBlockData;
using drav_revision::state::NodeFileMetadataBlockData;
using drav_revision::state::StateData;
using drav_revision::state::Tree;

// Each test gets its own repository and its own `Call`, so nothing stored by one case is seen by
// another. A test describes a `StateImage`, stores it with `put`, and opens the returned hash.
class StateLoad : public ::testing::Test {
protected:
    Hash put(StateImage image) { return call.run(put_state(repository, std::move(image))); }
    // Returns the result unopened so a test can look at the error. `opened` goes through `ok`
    // instead and is for states that must load.
    drav_base::Result<std::shared_ptr<State>, StateErrors> open(const Hash& hash) {
        return call.run(State::deserialize(repository, hash));
    }
    std::shared_ptr<State> opened(const Hash& hash) { return ok(open(hash)); }

    std::shared_ptr<TestRepository> repository = std::make_shared<TestRepository>();
    Call call;
};

// Writes the value least significant byte first, whatever the host's byte order: 600 becomes 58 02
// 00 00 in hex. There is no bounds check, so `at + 4` must not pass the end of `bytes`.
void set_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Gives text for an assertion message on either outcome. The error is touched only when there is
// one.
std::string failure(const drav_base::Result<std::shared_ptr<State>, StateErrors>& result) {
    return result ? std::string("no failure") : result.error().message();
}

TEST_F(StateLoad, TheHeaderIsCheckedAndItsFlagsMasked) {
    struct Case {
        std::uint32_t magic, version;
        const char* error;  // null: opens
    };
    // Versions 1 and 2 open. The cases sit on both sides of the other boundaries: 3 and 4094 ask
    // for an upgrade, while 0 and 4095 are invalid.
    for (const Case c : {Case{drav_revision::state::STATE_MAGIC, 1, nullptr}, Case{drav_revision::state::STATE_MAGIC, 2, nullptr},
                         Case{0xD37A208F, 2, "Failed to read state data: Corrupt header"},
                         Case{drav_revision::state::STATE_MAGIC, 3, "Upgrade format: 3"},
                         Case{drav_revision::state::STATE_MAGIC, 4094, "Upgrade format: 4094"},
                         Case{drav_revision::state::STATE_MAGIC, 0, "Invalid format: 0"},
                         Case{drav_revision::state::STATE_MAGIC, 4095, "Invalid format: 4095"}}) {
        StateImage image;
        image.header.magic = c.magic;
        image.header.version = c.version;
        image.header.flags = 0xFFFFFFFF;
        // No tree is stored, so these cases rest on the header alone. Opening must succeed without
        // one.
        image.store_tree = false;
        auto state = open(put(image));
        if (!c.error) {
            ASSERT_TRUE(state) << failure(state);
            // All 32 bits were set in the stored header, and 0x1E is what remains: bits 1 to 4
            // survive and bit 0 is cleared. A stored state therefore never opens as dirty, while
            // its conflict, merge and cherry-pick marks are kept.
            EXPECT_EQ(state.value()->header().flags, 0x1Eu);
            EXPECT_FALSE(state.value()->is_dirty());
            EXPECT_TRUE(state.value()->is_conflict() && state.value()->is_merge() && state.value()->is_cherry_pick());
            EXPECT_EQ(state.value()->has_version_one_header(), c.version == 1);
        } else {
            ASSERT_FALSE(state);
            EXPECT_TRUE(state.error().is_internal());
            // "Corrupt header" is the message; the magic case is listed with its own text.
            const std::string text = c.magic == drav_revision::state::STATE_MAGIC ? c.error : "Corrupt header";
            EXPECT_EQ(state.error().message(), text);
        }
    }
    // Not stored at all, or stored with another size.
    Hash missing;
    // The hash must differ from zero, because the zero hash opens as an empty state and would
    // never reach the lookup that reports NotFound.
    missing.bytes.fill(0x3c);
    auto not_found = open(missing);
    ASSERT_FALSE(not_found);
    EXPECT_NE(not_found.error().get<drav_base::error::NotFound>(), nullptr);
    // 319 and 321 lie one byte either side of 320, so the size has to match exactly. A longer
    // object is refused as well as a shorter one.
    for (std::size_t size : {1, 319, 321}) {
        auto other = open(call.run(put_object(repository, std::vector<std::uint8_t>(size, 0))));
        ASSERT_FALSE(other);
        // `rfind(text, 0) == 0` is a starts-with test: the search may only match at position 0.
        // The rest of the message is left open.
        EXPECT_EQ(other.error().message().rfind("Failed to read state data", 0), 0u) << other.error().message();
    }
    // The all-zero hash is an empty state without a read.
    EXPECT_TRUE(opened(Hash())->revision().is_zero());
}

TEST_F(StateLoad, ReservedBytesAreCarriedThroughAWrite) {
    StateImage image;
    // Each reserved area gets its own fill byte, so swapping two of them on the way through would
    // show up as well as clearing them.
    std::memset(image.header.reserved0, 0xA1, sizeof image.header.reserved0);
    std::memset(image.header.reserved1, 0xB2, sizeof image.header.reserved1);
    std::memset(image.tree.reserved0, 0xC3, sizeof image.tree.reserved0);
    std::memset(image.tree.reserved1, 0xD4, sizeof image.tree.reserved1);
    auto state = opened(put(image));
    // The state is changed before it is serialized so that there is something to write. The checks
    // below then run on a copy read back from the repository, not on the one in memory.
    state->set_revision_number(5);
    auto again = opened(ok(call.run(state->serialize(repository))));
    const StateData header = again->header();
    EXPECT_EQ(header.reserved0[11], 0xA1);
    EXPECT_EQ(header.reserved1[95], 0xB2);
    const Tree tree = ok(call.run(again->tree(repository)));
    EXPECT_EQ(tree.reserved0[39], 0xC3);
    EXPECT_EQ(tree.reserved1[0], 0xD4);
}

// Opening a state does not look at its tree, so a bad tree shows up only at the first `tree` call.
// The limit is inclusive: 1,000,000 blocks pass and 1,000,001 fail.
TEST_F(StateLoad, TheTreeIsCheckedOnFirstUse) {
    struct Case {
        std::uint32_t magic, version, count;
        const char* error;
    };
    for (const Case c : {Case{drav_revision::state::TREE_MAGIC, 1, 1'000'000, nullptr},
                         Case{drav_revision::state::TREE_MAGIC, 1, 1'000'001, "tree block count 1000001 exceeds limit 1000000"},
                         Case{0x3C71BF06, 1, 1, "Tree corrupt header"},
                         Case{drav_revision::state::TREE_MAGIC, 2, 1, "Tree invalid format: 2"}}) {
        StateImage image;
        image.tree.magic = c.magic;
        image.tree.version = c.version;
        image.tree.block_count = c.count;
        // This must succeed even for the damaged trees, which is what places their errors in the
        // `tree` call below.
        auto state = opened(put(image));  // only the header is read
        auto tree = call.run(state->tree(repository));
        if (!c.error) {
            ASSERT_TRUE(tree);
            EXPECT_EQ(tree.value().block_count, c.count);
        } else {
            ASSERT_FALSE(tree);
            EXPECT_EQ(tree.error().message(), c.error);
            // A rejected tree is not kept: the block count stays unknown.
            EXPECT_EQ(state->block_count(), 0u);
        }
    }
    // A state that never stored a tree gets a new one, not modified, with block 0 to come.
    StateImage bare;
    bare.store_tree = false;
    auto state = opened(put(bare));
    const Tree tree = ok(call.run(state->tree(repository)));
    EXPECT_EQ(tree.block_count, 1u);
    EXPECT_EQ(tree.flags, 0u);
    // The count is known from here on because `tree` has succeeded. Before that, or after a failed
    // `tree`, it reads 0.
    EXPECT_EQ(state->block_count(), 1u);
    auto root_block = ok(call.run(state->block(repository, 0)));
    // Block 0 starts with one slot taken, for the root node at index 0. Other fresh blocks start
    // with none.
    EXPECT_EQ(root_block->read().header().slot_count, 1u);
    // The index must be below the block count. With a count of 1, index 1 is the first one
    // refused.
    EXPECT_FALSE(call.run(state->block(repository, 1)));
    EXPECT_EQ(call.run(state->block(repository, 1)).error().message(), "Invalid block index: 1");
}

// One directory "d" (index 1) with files "f0".."f{n-1}" (indices 2..), all in block 0.
BlockImage directory_block(std::uint32_t files) {
    // The images built here are well formed, and the tests damage them afterwards. Node indices
    // double as positions in `nodes`, since everything is in block 0, so a test can reach a file
    // as `nodes[2 + i]`.
    BlockImage block;
    Node root;
    root.child = 1;
    block.put(0, root, "");
    Node dir;
    dir.parent = 0;
    // Index 0 is the root and can never be a child, so 0 marks the end of a chain here and in
    // `sibling` below.
    dir.child = files ? 2 : 0;
    block.put(1, dir, "d");
    for (std::uint32_t i = 0; i < files; ++i) {
        Node file = file_record("", i);
        file.parent = 1;
        // Links each file to the next and ends the chain with 0. For three files, node 2 gets
        // sibling 3, node 3 gets sibling 4, and node 4 gets 0.
        file.sibling = i + 1 < files ? 3 + i : 0;
        block.put(2 + i, file, "f" + std::to_string(i));
    }
    return block;
}

TEST_F(StateLoad, BlocksComeFromTheListOrFreshWhereNeverStored) {
    StateImage image;
    // The tree claims three blocks while the list names one. The count, not the length of the
    // list, decides which indices are valid.
    image.tree.block_count = 3;
    image.add_block(directory_block(2));  // only block 0 is listed
    auto state = opened(put(image));
    EXPECT_EQ(ok(call.run(state->node_children(repository, 1))), (std::vector<std::uint32_t>{2, 3}));
    // File `f1` was put at index 2 + 1 = 3. The path is built by climbing its parents, and the
    // root's empty name adds no leading slash.
    EXPECT_EQ(ok(call.run(state->node_path(repository, 3))), "d/f1");
    // Blocks 1 and 2 were never stored: fresh and empty, slot count 0.
    auto fresh = ok(call.run(state->block(repository, 2)));
    EXPECT_EQ(fresh->read().header().slot_count, 0u);
    EXPECT_EQ(fresh->read().header().next_unused_block, INVALID);
    EXPECT_EQ(call.run(state->block(repository, 3)).error().message(), "Invalid block index: 3");
    // Concurrent requests for one unloaded block share it.
    auto other = opened(put(image));
    // A new `State` is used because `state` has already loaded block 0. State and repository are
    // passed as parameters, which are copied into the coroutine's own frame; captures would stay
    // in the lambda object.
    auto both = call.run([](std::shared_ptr<State> state, RepositoryRef repository) -> rt::Task<bool> {
        // Both tasks are started before either is awaited. Awaiting the first before spawning the
        // second would only show that a loaded block is reused.
        auto a = rt::spawn(state->block(repository, 0));
        auto b = rt::spawn(state->block(repository, 0));
        auto first = co_await a;
        auto second = co_await b;
        // Pointer equality is the point: two equal but separate copies would let a change made
        // through one be missed through the other.
        co_return first && second && first.value() == second.value();
    }(other, repository));
    EXPECT_TRUE(both);
    // An index past the block count gives null here rather than the error `block` returns. Index 1
    // is within the count, so it gives a block although none was stored.
    EXPECT_EQ(call.run(other->try_block_deserialize(repository, 5)), nullptr);
    EXPECT_NE(call.run(other->try_block_deserialize(repository, 1)), nullptr);
}

TEST_F(StateLoad, DamagedBlocksFailWithTheLoadersError) {
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* error;
    };
    // The offsets follow the block header's little-endian words: slot count at byte 4, free count
    // at 8, free head at 12, and the version at byte 20. A change to the header layout has to be
    // carried over to these numbers.
    const std::vector<Case> cases = {
        {"truncated", [](std::vector<std::uint8_t>& b) { b.pop_back(); }, "Deserialize node block failed"},
        {"one byte too many", [](std::vector<std::uint8_t>& b) { b.push_back(0); }, "Deserialize node block failed"},
        {"a few bytes", [](std::vector<std::uint8_t>& b) { b.assign(7, 1); }, "Deserialize node block failed"},
        {"newer version", [](std::vector<std::uint8_t>& b) { b[20] = 2; },
         "New revision state node block format encountered, please update your zorq client: version 2"},
        // Slot counts past the block's 512 records: the writer would index past them.
        {"slot count past the block", [](std::vector<std::uint8_t>& b) { set_u32(b, 4, 600); },
         "Deserialize node block failed: corrupt node block"},
        {"more free slots than slots", [](std::vector<std::uint8_t>& b) { set_u32(b, 4, 2); set_u32(b, 8, 3); },
         "Deserialize node block failed: corrupt node block"},
        {"free head past the block", [](std::vector<std::uint8_t>& b) { set_u32(b, 4, 2); set_u32(b, 8, 1); set_u32(b, 12, 70000); },
         "Deserialize node block failed: corrupt node block"},
    };
    for (const Case& c : cases) {
        // Built anew for each case so that one case's damage does not reach the next.
        std::vector<std::uint8_t> block = directory_block(1).image();
        c.damage(block);
        // The block is stored after the damage, so its bytes do match their address. This makes
        // the layout checks refuse it and not the hash check, which has its own test further down.
        const Hash block_hash = call.run(put_object(repository, block));
        StateImage image;
        // A block list is the blocks' 32-byte hashes one after another. With a single block, the
        // list is just that hash.
        image.tree.node_block_list_hash =
            call.run(put_object(repository, std::vector<std::uint8_t>(block_hash.bytes.begin(), block_hash.bytes.end())));
        // Opening and the list are sound, so the failure belongs to the first access to a node in
        // the block.
        auto state = opened(put(image));
        auto node = call.run(state->node(repository, 1));
        ASSERT_FALSE(node) << c.what;
        EXPECT_EQ(node.error().message().rfind(c.error, 0), 0u) << c.what << ": " << node.error().message();
        // Nothing half-loaded stays behind: asking again fails the same way.
        EXPECT_EQ(call.run(state->node(repository, 1)).error().message(), node.error().message());
    }
}

TEST_F(StateLoad, BrokenChainsAndIndicesAreRefusedNotFollowed) {
    struct Case {
        const char* what;
        std::function<void(BlockImage&)> damage;
        const char* error;
    };
    // The undamaged chain is 2, 3, 4 under directory 1. The first two cases close it into a ring,
    // and the expected text then gives 2 as node 2's parent although its record still holds 1. In
    // the last case the index selects the block by division by 512: 0x7FFFF000 / 512 = 4194296.
    const std::vector<Case> cases = {
        {"sibling circle", [](BlockImage& b) { b.data->nodes[4].sibling = 2; },
         "Node 2 has parent 2 but was reached as a child of 1"},
        {"sibling to itself", [](BlockImage& b) { b.data->nodes[2].sibling = 2; },
         "Node 2 has parent 2 but was reached as a child of 1"},
        {"child of another directory", [](BlockImage& b) { b.data->nodes[3].parent = 0; },
         "Node 3 has parent 0 but was reached as a child of 1"},
        {"child beyond the block count", [](BlockImage& b) { b.data->nodes[3].sibling = 0x7FFFF000; },
         "Invalid block index: 4194296"},
    };
    for (const Case& c : cases) {
        StateImage image;
        BlockImage block = directory_block(3);  // 2 -> 3 -> 4
        c.damage(block);
        image.add_block(block);
        auto state = opened(put(image));
        // The three calls run while the list is being built, before the first comparison. Each
        // must end with an error, because `error()` is taken from the result without a check. A
        // walk that followed the ring would hang here.
        for (const auto& [operation, result] : std::vector<std::pair<const char*, StateErrors>>{
                 {"node_children", call.run(state->node_children(repository, 1)).error()},
                 {"collect_children_unsorted", call.run(state->collect_children_unsorted(repository, 1, true, true)).error()},
                 {"find_subnode", call.run(state->find_subnode(repository, 1, 12345)).error()},
             })
            EXPECT_EQ(result.message(), c.error) << c.what << " / " << operation;
        {
            auto walk = drav_revision::node::NodeWalk::start(0);
            EventLog log;
            // The dump walks the tree with its own code, so it is held to the same message for the
            // same damage.
            auto dumped = in_call(drav_revision::state::dump::dump_node(state, repository, 1, 0, {}, walk, 0, 0), &log);
            ASSERT_FALSE(dumped) << c.what;
            EXPECT_EQ(dumped.error().message(), c.error) << c.what << " / dump";
        }
    }
}

TEST_F(StateLoad, ACircleOfParentsEndsPathsAndClearing) {
    StateImage image;
    // File 2 still has parent 1, so climbing goes 2, 1, 2, 1 and never reaches the root at index
    // 0.
    BlockImage block = directory_block(1);
    // 1 and 2 name each other as parents, and 2 is dirty.
    block.data->nodes[1].parent = 2;
    block.data->nodes[2].flags |= NodeFlags::DirtyModify.bits();
    block.data->nodes[1].flags |= NodeFlags::Dirty.bits();
    image.add_block(block);
    auto state = opened(put(image));
    auto path = call.run(state->node_path(repository, 2));
    ASSERT_FALSE(path);
    // The error type is checked, not the text, so the wording may change while the kind of failure
    // may not.
    EXPECT_NE(path.error().get<drav_base::error::InvalidNodeHierarchy>(), nullptr) << path.error().message();
    auto cleared = call.run(state->node_clear_dirty(repository, 2));
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().get<drav_base::error::InvalidNodeHierarchy>(), nullptr) << cleared.error().message();
    // Marking ends on its own: the walk stops at an ancestor that already carries the mark.
    ok(call.run(state->node_mark(repository, 2, NodeFlags::StagedModify, false)));
}

TEST_F(StateLoad, NamesOutsideTheirBufferOrNotTextFailTheNameNotTheListing) {
    StateImage image;
    BlockImage block = directory_block(3);
    // Only the length in node 3's record is wrong; its name bytes are left as they were. The check
    // therefore has to compare the record with the size of the name buffer.
    block.data->nodes[3].name_length = 5000;  // beyond the buffer
    // Overwrites the first byte of the name through the node's own offset. The byte 0xFF occurs
    // nowhere in valid UTF-8, so the length stays right and only the decoding fails.
    block.names[block.data->nodes[4].name_offset] = '\xff';  // "f2" is no longer UTF-8
    image.add_block(block);
    auto state = opened(put(image));
    // Listing by index follows the links and needs no names, so all three files are still found.
    EXPECT_EQ(ok(call.run(state->node_children(repository, 1))).size(), 3u);
    auto outside = call.run(state->node_name_clone(repository, 3));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message().rfind("Node name: ", 0), 0u) << outside.error().message();
    EXPECT_FALSE(call.run(state->node_path(repository, 4)));
    // The named listing skips the two and goes on.
    auto named = call.run([](std::shared_ptr<State> state, RepositoryRef repository) -> rt::Task<std::vector<std::string>> {
        auto making = drav_revision::state::StateNodeChildrenWithNameIterator::make(state, repository, 1);
        auto it = ok(co_await std::move(making));
        std::vector<std::string> names;
        while (true) {
            auto stepping = it.next();
            auto next = ok(co_await std::move(stepping));
            // An empty result marks the end of the children. Skipped names must not be reported
            // this way, or the files after them would be lost.
            if (!next) break;
            names.emplace_back(std::get<2>(*next).str());
        }
        co_return names;
    }(state, repository));
    EXPECT_EQ(named, (std::vector<std::string>{"f0"}));
}

TEST_F(StateLoad, OlderBlockLayoutsAreConvertedAndNeverWritten) {
    // Block 0 in the intermediate layout (its names stored beside it), block 1 in the oldest,
    // with one name inline and one in the deprecated name table.
    auto v2 = std::make_unique<drav_revision::node::NodeBlockDataV2>();
    // Clears padding as well as fields, because the whole object is stored as raw bytes further
    // down.
    std::memset(static_cast<void*>(v2.get()), 0, sizeof *v2);
    const std::uint32_t header_words[5] = {0, 2, 0, 0, INVALID};
    // Fills the first five words: word 1 is the slot count, 2, and word 4 is the next unused
    // block. The hash of the names object goes at byte 32 of the same header.
    std::memcpy(v2->header, header_words, sizeof header_words);
    v2->nodes[0].child = 1;
    // The sibling 512 is the first node of block 1 (512 = 1 * 512 + 0), so the root's chain
    // crosses from one old layout into the other. The name is 6 bytes at offset 0 of the names
    // object.
    v2->nodes[1] = {0x10001, 0, 0, 512, 0, 6, drav_storage::hash::hash_string("v2.txt"), 11, {}};  // staged file
    const std::string v2_names = "v2.txt";
    const Hash v2_names_hash = call.run(put_object(repository, {v2_names.begin(), v2_names.end()}));
    std::memcpy(v2->header + 32, v2_names_hash.bytes.data(), 32);

    auto v0 = std::make_unique<drav_revision::node::NodeBlockDataV0>();
    std::memset(static_cast<void*>(v0.get()), 0, sizeof *v0);
    v0->header.slot_count = 2;
    v0->header.next_unused_block = INVALID;
    v0->nodes[0] = {};
    v0->nodes[0].flags = NodeFlags::File.bits();
    // 513 is the second node of block 1. Its own sibling stays 0 and ends the chain.
    v0->nodes[0].sibling = 513;
    std::memcpy(v0->nodes[0].name, "inline-v0.dat", 13);
    v0->nodes[0].name_length = 13;
    v0->nodes[0].size = 22;
    v0->nodes[1].flags = (NodeFlags::File | NodeFlags::ExternalNameDeprecated).bits();
    const std::uint64_t key = 1234;
    // With the external-name flag set, the first 8 bytes of the name field hold a table key
    // instead of text.
    std::memcpy(v0->nodes[1].name, &key, 8);
    v0->nodes[1].size = 33;
    // The table: one entry for the key.
    std::vector<std::uint8_t> entries(3943 * 16, 0), data;
    const std::uint64_t offset = 0;
    std::memcpy(entries.data() + (key % 3943) * 16, &key, 8);
    std::memcpy(entries.data() + (key % 3943) * 16 + 8, &offset, 8);
    const std::string long_name = "a name far too long to fit inside the old record.psd";
    const std::uint32_t length = static_cast<std::uint32_t>(long_name.size());
    // A name in the data object is a 4-byte length followed by its text. The name here has 52
    // bytes, so the object is 56 bytes long.
    data.insert(data.end(), reinterpret_cast<const std::uint8_t*>(&length), reinterpret_cast<const std::uint8_t*>(&length) + 4);
    data.insert(data.end(), long_name.begin(), long_name.end());
    drav_revision::nametable::NameTableState table{};
    table.entries = call.run(put_object(repository, entries));
    table.data = call.run(put_object(repository, data));

    StateImage image;
    image.header.version = 1;  // written by an old release: every block is stored again
    image.tree.block_count = 2;
    image.tree.name_table_hash = call.run(put_object(repository, bytes_of(table)));
    // The old layouts go in as plain bytes, in block order, and the position decides the node
    // indices: the V0 records become nodes 512 and 513.
    image.blocks = {bytes_of(*v2), bytes_of(*v0)};
    auto state = opened(put(image));
    EXPECT_EQ(ok(call.run(state->node_children(repository, 0))), (std::vector<std::uint32_t>{1, 512, 513}));
    EXPECT_EQ(ok(call.run(state->node_path(repository, 1))), "v2.txt");
    // Stored as 0x10001 and read as 0x11: bit 0 stays, and the staged mark moves from bit 16 to
    // bit 4 in the conversion.
    EXPECT_EQ(ok(call.run(state->node(repository, 1))).flags, 0x11);
    EXPECT_EQ(ok(call.run(state->node_path(repository, 512))), "inline-v0.dat");
    EXPECT_EQ(ok(call.run(state->node_path(repository, 513))), long_name);
    // Lookup goes by the hash of the name. The V0 record was given none above, so the conversion
    // has to work it out from the name it found in the table.
    EXPECT_EQ(ok(call.run(state->find_subnode(repository, 0, drav_storage::hash::hash_string(long_name)))), 513u);

    // Written (once anything changed): version 2, every block in the current layout, names
    // intact.
    state->mark_dirty();
    const Hash written = ok(call.run(state->serialize(repository)));
    EXPECT_EQ(state->header().version, 2u);
    auto reloaded = opened(written);
    EXPECT_FALSE(reloaded->has_version_one_header());
    // The sizes are read from the repository through the written tree, so the check concerns what
    // was stored and not what is held in memory.
    for (std::uint32_t b : {0u, 1u}) {
        const Tree tree = ok(call.run(reloaded->tree(repository)));
        const auto list = call.run([](RepositoryRef r, Hash h) -> rt::Task<drav_base::Bytes> {
            auto reading = drav_revision::immutable::read(std::nullopt, drav_revision::immutable::ReadOptions{}, r,
                                                          drav_base::Address::zero_context_hash(h));
            co_return (co_await std::move(reading)).value();
        }(repository, tree.node_block_list_hash));
        // Entry `b` takes bytes 32 * b to 32 * b + 31 of the list, so block 1's hash is at bytes
        // 32 to 63.
        const Hash block_hash = Hash::from_bytes(list.span().subspan(32 * b, 32));
        auto stored = call.run([](RepositoryRef r, Hash h) -> rt::Task<drav_base::Bytes> {
            auto reading = drav_revision::immutable::read(std::nullopt, drav_revision::immutable::ReadOptions{}, r,
                                                          drav_base::Address::zero_context_hash(h));
            co_return (co_await std::move(reading)).value();
        }(repository, block_hash));
        EXPECT_EQ(stored.size(), sizeof(NodeBlockData)) << b;
    }
    EXPECT_EQ(ok(call.run(reloaded->node_path(repository, 513))), long_name);
    EXPECT_EQ(ok(call.run(reloaded->node_path(repository, 1))), "v2.txt");
    auto converted = ok(call.run(reloaded->block(repository, 1)));
    // The mark for a block converted from V0 belongs to the copy in memory. Found after a reload,
    // it would claim an old layout for a block stored in the current one.
    EXPECT_EQ(converted->read().header().flags & drav_revision::node::block_flags::ConvertedV0, 0u);
}

// Replaces the stored copy of the object `hash` names with its content changed in one byte,
// stored raw or zstd-compressed: the address stays, the bytes no longer hash to it.
void damage_stored(TestRepository& repository, const Hash& hash, bool compressed) {
    // Looks for the record by its hash alone and keeps the rest of its key, so the changed copy
    // takes the place of the original.
    for (auto& [key, record] : repository.store->all()) {
        if (key.second.hash != hash || !record.payload) continue;
        drav_storage::Fragment header = record.header;
        const auto stored = record.payload->span();
        std::vector<std::uint8_t> content(stored.begin(), stored.end());
        // A compressed record is unpacked first, so that the change lands in the content. Changing
        // the packed bytes could fail in decompression and never reach the hash check.
        if (drav_storage::is_compressed(header)) {
            auto decoded = drav_storage::decompress(header, record.payload->span());
            ASSERT_TRUE(decoded);
            content.assign(decoded.value().second.begin(), decoded.value().second.end());
        }
        // Flips one bit in the middle and leaves the length alone, so a size check cannot catch
        // it. The content must not be empty.
        content[content.size() / 2] ^= 0x40;
        // The header has to describe the new payload: not compressed, with both sizes equal to the
        // content length. `compress_into` starts from this header and returns its own for the
        // packed form.
        header.flags &= ~drav_storage::FLAG_COMPRESSION_BITS;
        header.size_content = header.size_payload = static_cast<std::uint32_t>(content.size());
        drav_storage::SharedBytes payload = drav_base::Bytes::from_vector(content);
        if (compressed) {
            drav_storage::ByteBuffer output;
            output.reserve(drav_storage::compress_bound(content.size(), 0));
            auto packed = drav_storage::compress_into(header, content, 0, std::move(output));
            ASSERT_TRUE(packed);
            header = packed.value().first;
            payload = packed.value().second;
            // Without this, content that did not shrink might be stored raw, and the compressed
            // case would only repeat the raw one.
            ASSERT_TRUE(drav_storage::is_compressed(header));
        }
        repository.store->insert(key.first, key.second, header, payload);
        // Leaves the loop at once, since the store has just been changed while its records were
        // being walked.
        return;
    }
    // If the target was never found, nothing was damaged, and this says so directly.
    FAIL() << "nothing stored under " << hash.to_string();
}

TEST_F(StateLoad, StoredCopiesThatDoNotHashToTheirAddressAreRefused) {
    // Each object a walk over revisions reads first from disk, with one byte of its content
    // changed: the read fails instead of handing out the changed bytes, and a second read
    // fails too (nothing unchecked is kept).
    struct Case {
        const char* what;
        // Finds the hash to damage by following the stored links: header to tree, tree to list,
        // list to first block. It runs while the repository is still whole.
        std::function<Hash(RepositoryRef, const Hash& state)> target;
        std::function<bool(std::shared_ptr<State>, RepositoryRef)> read;
        bool compressible = true;  // a one-entry list is too short for compression to pay
    };
    auto header_of = [](RepositoryRef repository, const Hash& hash) {
        auto loaded = Call().run(State::deserialize(repository, hash));
        return ok(std::move(loaded))->header();
    };
    auto tree_of = [](RepositoryRef repository, const Hash& hash) {
        auto state = ok(Call().run(State::deserialize(repository, hash)));
        return ok(Call().run(state->tree(repository)));
    };
    auto first_listed = [](RepositoryRef repository, const Hash& list) {
        auto read = Call().run(drav_revision::immutable::read(
            std::nullopt, drav_revision::immutable::ReadOptions{}, repository, drav_base::Address::zero_context_hash(list)));
        Hash first;
        // `ASSERT_` macros return without a value and cannot be used in a lambda that returns a
        // hash. The condition is therefore reported here and tested again before the copy.
        EXPECT_TRUE(read && read.value().size() >= 32);
        if (read && read.value().size() >= 32) std::memcpy(first.bytes.data(), read.value().data(), 32);
        return first;
    };
    const std::vector<Case> cases = {
        {"tree record", [&](RepositoryRef r, const Hash& h) { return header_of(r, h).tree_hash; },
         [](std::shared_ptr<State> s, RepositoryRef r) { return bool(Call().run(s->tree(r))); }},
        {"node-block list", [&](RepositoryRef r, const Hash& h) { return tree_of(r, h).node_block_list_hash; },
         [](std::shared_ptr<State> s, RepositoryRef r) { return bool(Call().run(s->node(r, 1))); }, false},
        {"node block", [&](RepositoryRef r, const Hash& h) { return first_listed(r, tree_of(r, h).node_block_list_hash); },
         [](std::shared_ptr<State> s, RepositoryRef r) { return bool(Call().run(s->node(r, 1))); }},
        {"file-metadata block",
         [&](RepositoryRef r, const Hash& h) { return first_listed(r, tree_of(r, h).file_metadata_block_list_hash); },
         [](std::shared_ptr<State> s, RepositoryRef r) { return bool(Call().run(s->block_file_metadata(r, 0))); }},
    };
    for (const Case& c : cases) {
        for (const bool compressed : {false, true}) {
            if (compressed && !c.compressible) continue;
            SCOPED_TRACE(std::string(c.what) + (compressed ? ", compressed" : ", raw"));
            // A repository per case and form, so that damage from an earlier round cannot cause
            // the failure expected in this one.
            auto fresh = std::make_shared<TestRepository>();
            auto metadata = std::make_unique<NodeFileMetadataBlockData>();
            metadata->entries[1].node[0] = 9;
            StateImage image;
            image.tree.block_count = 1;
            image.add_block(directory_block(1));
            image.metadata_blocks = {bytes_of(*metadata)};
            const Hash hash = call.run(put_state(fresh, std::move(image)));
            // Read whole first, so that the case shows the damage and not a broken fixture.
            auto whole = ok(call.run(State::deserialize(fresh, hash)));
            ASSERT_TRUE(c.read(whole, fresh));
            damage_stored(*fresh, c.target(fresh, hash), compressed);
            // A second `State` is opened so that the reads do not rest on what `whole` has already
            // loaded. Opening still succeeds, because the state header is not among the damaged
            // objects.
            auto state = ok(call.run(State::deserialize(fresh, hash)));
            EXPECT_FALSE(c.read(state, fresh));
            EXPECT_FALSE(c.read(state, fresh));
        }
    }
}

TEST_F(StateLoad, FileMetadataBlocksInBothFormsAndNeverStoredOnes) {
    auto current = std::make_unique<NodeFileMetadataBlockData>();
    current->flags = 0xFFFFFFFF;
    // 511 is the last entry of the current form. Reading it back shows that the whole table was
    // taken over.
    current->entries[511].node[0] = 5;
    current->entries[3].metadata.bytes.fill(7);
    auto old = std::make_unique<drav_revision::state::NodeFileMetadataBlockDataV0>();
    std::memset(static_cast<void*>(old.get()), 0x5A, sizeof *old);
    StateImage image;
    image.tree.block_count = 4;
    image.metadata_blocks = {bytes_of(*current), bytes_of(*old)};  // blocks 2, 3 never stored
    auto state = opened(put(image));
    auto block_at = [&](std::size_t b) { return call.run(state->block_file_metadata(repository, b)); };
    auto first = ok(block_at(0));
    // Of the 32 bits set in the stored flags, only bits 1, 2, 3 and 16 remain.
    EXPECT_EQ(first->read().data().flags, 0x1000Eu);
    EXPECT_EQ(first->node(511).node[0], 5u);
    EXPECT_EQ(first->node(3).metadata.bytes[0], 7);
    auto second = ok(block_at(1));
    EXPECT_EQ(second->read().data().reserved0, 0x5A5A5A5Au);  // bytes 4..7 kept
    EXPECT_EQ(second->read().data().reserved1[0], 0);            // bytes 8..31 dropped
    // 510 is the last entry of the old form. With every byte of the old block set to 0x5A, an
    // entry read from the wrong place would still look right, so it is the zero at 511 that shows
    // where the copy ends.
    EXPECT_EQ(second->node(510).node[1], 0x5A5A5A5Au);
    EXPECT_EQ(second->node(511).node[1], 0u);                    // no entry 511 in the old form
    EXPECT_TRUE(ok(block_at(3))->node(0).metadata.is_zero());
    // Blocks 2 and 3 are empty but valid because the tree counts four blocks. Index 4 is the first
    // one outside.
    EXPECT_EQ(block_at(4).error().message(), "Invalid block index: 4");
    EXPECT_EQ(ok(block_at(0)), first);  // shared while alive

    StateImage odd;
    odd.tree.block_count = 1;
    // 1000 bytes fit neither form, so the block can be read as neither.
    odd.metadata_blocks = {std::vector<std::uint8_t>(1000, 1)};
    // Opening does not read metadata blocks, so the wrong size is reported only when the block is
    // asked for.
    auto damaged = opened(put(odd));
    auto refused = call.run(damaged->block_file_metadata(repository, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("Failed to deserialize file metadata block", 0), 0u)
        << refused.error().message();
}

}  // namespace
