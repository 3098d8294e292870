// States written and read back: deep trees, a folder of 100,000 entries, names that differ
// only by case or Unicode normalisation, file metadata, links and the link merge state; and
// what a write stores, object by object.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "drav_revision/state/children.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::state::LinkMergeEntry;
using drav_revision::state::LinkReference;
using drav_revision::state::NamedNode;
using drav_revision::state::StateChildrenNodes;
using drav_revision::state::Tree;

// Every (path, record) below the root, depth first in name-hash order: what a comparison of
// two states would see.
std::vector<std::pair<std::string, Node>> tree_of(std::shared_ptr<State> state, RepositoryRef repository) {
    // Works from an explicit stack, not recursion, so the 300-level tree costs no call depth. A
    // directory's children are all added to the result before any of its subdirectories is opened.
    std::vector<std::pair<std::string, Node>> out;
    Call call;
    // Node 0 is the root. It starts with an empty path and is never put in the result itself.
    std::vector<std::pair<std::uint32_t, std::string>> pending{{0, ""}};
    while (!pending.empty()) {
        const auto [directory, prefix] = pending.back();
        pending.pop_back();
        StateChildrenNodes children = ok(call.run(state->collect_children_unsorted(repository, directory, true, false)));
        // The children arrive in no promised order, so they are sorted here. Without this, two
        // equal trees could give lists in different orders and the pairwise comparison would fail.
        drav_revision::state::named_node_sort(children.children);
        std::vector<std::pair<std::uint32_t, std::string>> below;
        for (const NamedNode& child : children.children) {
            const std::string name = ok(call.run(state->node_name_clone(repository, child.index)));
            const Node record = ok(call.run(state->node(repository, child.index)));
            // Top-level names get no leading slash: the root's "level0" stays "level0", and a file
            // in it becomes "level0/f.bin".
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            out.emplace_back(path, record);
            if (record.is_directory()) below.emplace_back(child.index, path);
        }
        // The stack is popped from the back, so the subdirectories go on in reverse: with A, B, C
        // sorted by hash, C is pushed first and A is opened next. A whole subtree is finished
        // before its next sibling is opened.
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
    return out;
}

Hash write(std::shared_ptr<State> state, RepositoryRef repository) {
    return ok(in_call(state->serialize(repository)));
}

std::shared_ptr<State> load(RepositoryRef repository, const Hash& hash) {
    return ok(in_call(State::deserialize(repository, hash)));
}

// Compares path, flags, size, address and mode, pair by pair. Other record fields, such as child
// and sibling, are not compared here. Both lists must come from tree_of, since the order counts.
void expect_same_tree(const std::vector<std::pair<std::string, Node>>& a,
                      const std::vector<std::pair<std::string, Node>>& b) {
    // Ends only this helper when the sizes differ, not the calling test. It must come first,
    // because the loop indexes b with a's length.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].first, b[i].first);
        EXPECT_EQ(a[i].second.flags, b[i].second.flags) << a[i].first;
        EXPECT_EQ(a[i].second.size, b[i].second.size) << a[i].first;
        EXPECT_EQ(a[i].second.address, b[i].second.address) << a[i].first;
        EXPECT_EQ(a[i].second.mode, b[i].second.mode) << a[i].first;
    }
}

// GoogleTest builds a new fixture object for every test, so the repository and its store are not
// shared between tests. The put counts in the last test depend on that.
class StateRoundTrip : public ::testing::Test {
protected:
    std::shared_ptr<TestRepository> repository = std::make_shared<TestRepository>();

    // A state of one folder "wide" holding `entries` files named entry-N.dat.
    std::shared_ptr<State> wide_folder(std::uint32_t entries) {
        // On a new state the root is node 0 and the folder becomes node 1, so entry N lands at
        // node N + 2. Its size is also N, which lets a test check a record from its index alone.
        // Callers rely on this numbering.
        auto state = State::make();
        Call call;
        const std::uint32_t folder = call.run(add(state, repository, 0, "wide", dir_record("wide")));
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::string name = "entry-" + std::to_string(i) + ".dat";
            call.run(add(state, repository, folder, name, file_record(name, i)));
        }
        return state;
    }
};

// The tree has 300 directories, 300 files and the leaf, 602 nodes with the root. At 512 nodes a
// block this does not fit in one, so paths and child chains must survive across a block boundary.
TEST_F(StateRoundTrip, ADeepTreeKeepsItsPathsAndRecords) {
    auto state = State::make();
    constexpr int kDepth = 300;
    std::uint32_t leaf = 0;
    {
        Call call;
        std::uint32_t parent = 0;
        for (int level = 0; level < kDepth; ++level) {
            const std::string name = "level" + std::to_string(level);
            // The new directory becomes the parent before the file is added, so f.bin of level N
            // lies inside levelN, next to level N + 1. In the last directory its neighbour is
            // leaf.txt.
            parent = call.run(add(state, repository, parent, name, dir_record(name)));
            // A file beside each directory, so every level has two children.
            Node file = file_record("f.bin", static_cast<std::uint64_t>(level), static_cast<std::uint8_t>(level));
            // Alternates 0 and 1 by level, so a mode that is lost or taken from a neighbouring
            // level shows up. The file's last argument is cut to 8 bits, so level 299 passes 43.
            file.mode = static_cast<std::uint16_t>(level & 1);
            call.run(add(state, repository, parent, "f.bin", file));
        }
        leaf = call.run(add(state, repository, parent, "leaf.txt", file_record("leaf.txt", 7, 0x42)));
    }
    // Taken before the write, so the comparison would also notice a write that changed the tree in
    // memory.
    const auto before = tree_of(state, repository);
    const Hash hash = write(state, repository);
    // The write also updates the object it was called on: it is clean afterwards and carries the
    // returned hash as its revision.
    EXPECT_FALSE(state->is_dirty());
    EXPECT_EQ(state->revision(), hash);

    auto loaded = load(repository, hash);
    expect_same_tree(before, tree_of(loaded, repository));
    std::string expected;
    for (int level = 0; level < kDepth; ++level) expected += "level" + std::to_string(level) + "/";
    // The index was handed out before the write and is used on the loaded state: a node keeps its
    // index through storing and loading.
    EXPECT_EQ(ok(in_call(loaded->node_path(repository, leaf))), expected + "leaf.txt");
    const auto found = ok(in_call(loaded->find_node_link(repository, expected + "leaf.txt")));
    EXPECT_EQ(found.node, leaf);
    EXPECT_EQ(found.revision, hash);
}

TEST_F(StateRoundTrip, AFolderOfAHundredThousandEntries) {
    constexpr std::uint32_t kEntries = 100'000;
    auto state = wide_folder(kEntries);
    const Hash hash = write(state, repository);
    auto loaded = load(repository, hash);
    // Entries plus root and folder, rounded up to whole blocks of 512: 100,002 nodes need (100,002
    // + 511) / 512 = 196 blocks.
    EXPECT_EQ(ok(in_call(loaded->tree(repository))).block_count, (kEntries + 2 + 511) / 512);

    // Lookup goes by the hash of the name, not by its text, so the caller hashes it first.
    const std::uint32_t folder = ok(in_call(loaded->find_subnode(repository, 0, drav_storage::hash::hash_string("wide"))));
    const auto children = ok(in_call(loaded->node_children(repository, folder)));
    ASSERT_EQ(children.size(), kEntries);
    // Each add puts the new node first: the chain runs from the last added to the first.
    EXPECT_EQ(ok(in_call(loaded->node_name_clone(repository, children.front()))), "entry-99999.dat");
    EXPECT_EQ(ok(in_call(loaded->node_name_clone(repository, children.back()))), "entry-0.dat");
    // The probes take both ends of the chain, 0 and 99999, and places between. Entry 65535 is node
    // 65537, an index that no longer fits in 16 bits.
    for (std::uint32_t probe : {0u, 1u, 4711u, 65535u, 99999u}) {
        const std::string name = "ENTRY-" + std::to_string(probe) + ".DAT";  // case does not matter
        const std::uint32_t found =
            ok(in_call(loaded->find_subnode(repository, folder, drav_storage::hash::hash_string(name))));
        EXPECT_EQ(ok(in_call(loaded->node(repository, found))).size, probe);
        // The path comes back in the stored lower-case spelling, though the lookup used upper
        // case.
        EXPECT_EQ(ok(in_call(loaded->node_path(repository, found))), "wide/entry-" + std::to_string(probe) + ".dat");
    }
    StateChildrenNodes sorted = ok(in_call(loaded->collect_children_unsorted(repository, folder, false, false)));
    drav_revision::state::named_node_sort(sorted.children);
    // Equal neighbouring hashes would pass too: the sort promises an order by hash, not that
    // hashes are unique.
    EXPECT_TRUE(std::is_sorted(sorted.children.begin(), sorted.children.end(),
                               [](const NamedNode& a, const NamedNode& b) { return a.name_hash < b.name_hash; }));
    // Counts different node indices, so an entry that was dropped, or replaced by a second copy of
    // another, leaves the set smaller than kEntries.
    std::set<std::uint32_t> distinct;
    for (const NamedNode& n : sorted.children) distinct.insert(n.index);
    EXPECT_EQ(distinct.size(), kEntries);
}

// All names go into the root, so those with equal hashes share one chain, and adding the second is
// not refused. The literal with ß is split before its "e" because a hex escape takes in every hex
// digit that follows it.
TEST_F(StateRoundTrip, NamesThatDifferOnlyByCaseOrNormalisation) {
    // Each pair holds two distinct stored names.
    const std::vector<std::string> names = {
        "README.md",        "readme.md",                 // case: the same name hash
        "R\xc3\xa9sum\xc3\xa9.txt",                       // é precomposed (NFC)
        "Re\xcc\x81sume\xcc\x81.txt",                     // e + combining acute (NFD)
        "\xc3\x89T\xc3\x89.png", "\xc3\xa9t\xc3\xa9.png", // ÉTÉ / été
        "\xce\xa3\xce\x99\xce\xa3.bin",                   // ΣΙΣ
        "stra\xc3\x9f" "e", "STRASSE",                     // ß does not lower-case to ss
        "\xe6\x96\x87\xe4\xbb\xb6.doc",                   // 文件
        "\xf0\x9f\x93\x81 folder",                        // emoji
        ".", "with space ", "a.b.c",
    };
    auto state = State::make();
    std::vector<std::uint32_t> indices;
    {
        Call call;
        // indices[i] is the node of names[i], and its size is i. The checks below address names by
        // position, so inserting a name in the middle of the list shifts them.
        for (std::size_t i = 0; i < names.size(); ++i)
            indices.push_back(call.run(add(state, repository, 0, names[i], file_record(names[i], i))));
    }
    auto loaded = load(repository, write(state, repository));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Name and path must return the exact bytes that were added, even where two names share a
        // hash.
        EXPECT_EQ(ok(in_call(loaded->node_name_clone(repository, indices[i]))), names[i]);
        EXPECT_EQ(ok(in_call(loaded->node_path(repository, indices[i]))), names[i]);
        EXPECT_EQ(ok(in_call(loaded->node(repository, indices[i]))).name_hash, drav_storage::hash::hash_string(names[i]));
    }
    auto hash_of = [](const std::string& name) { return drav_storage::hash::hash_string(name); };
    EXPECT_EQ(hash_of("README.md"), hash_of("readme.md"));
    EXPECT_NE(hash_of(names[2]), hash_of(names[3]));  // normalisation is not case
    // Lower-casing reaches beyond ASCII: É and é give one hash.
    EXPECT_EQ(hash_of(names[4]), hash_of(names[5]));
    // Of two names equal but for case, the one earlier in the chain (added later) is found.
    EXPECT_EQ(ok(in_call(loaded->find_subnode(repository, 0, hash_of("ReadMe.MD")))), indices[1]);
    EXPECT_EQ(ok(in_call(loaded->find_subnode(repository, 0, hash_of(names[3])))), indices[3]);
    EXPECT_EQ(ok(in_call(loaded->find_subnode(repository, 0, hash_of(names[2])))), indices[2]);
    // Path lookup follows the same rule as find_subnode: names 4 and 5 share the hash, and 5,
    // added later, is found.
    EXPECT_EQ(ok(in_call(loaded->find_node_link(repository, "\xc3\xa9t\xc3\xa9.PNG"))).node, indices[5]);
}

TEST_F(StateRoundTrip, HeaderFieldsFileMetadataAndTheDeltaBlock) {
    auto state = State::make();
    Hash parent, other, metadata, delta;
    parent.bytes.fill(1);
    other.bytes.fill(2);
    metadata.bytes.fill(3);
    delta.bytes.fill(4);
    // The state and repository are parameters of the coroutine, which live in its frame, so the
    // body reads nothing through the lambda object.
    const std::uint32_t file = in_call([](std::shared_ptr<State> state, RepositoryRef repository) -> rt::Task<std::uint32_t> {
        const std::uint32_t dir = co_await add(state, repository, 0, "d", dir_record("d"));
        co_return co_await add(state, repository, dir, "f", file_record("f", 3));
    }(state, repository));
    state->set_revision_number(42);
    state->set_parent_self(parent);
    state->set_parent_other(other);
    state->set_metadata_hash(metadata);
    ok(state->set_delta_block(delta, 9));
    in_call([](std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t file) -> rt::Task<void> {
        // The upper bits of a node index choose the block and the lower nine the slot: node 1000
        // is slot 488 of block 1. The file here is node 2, so block 0, slot 2.
        auto loading = state->block_file_metadata(repository, file >> 9);
        auto block = ok(co_await std::move(loading));
        {
            // The writer's scope closes before the state is told about the block. The change is
            // marked twice, on the writer and then on the state.
            auto writer = block->write();
            auto& entry = writer.data().entries[file & 511];
            entry.metadata.bytes.fill(0x5a);
            entry.node[0] = 77;
            entry.action[0] = 1;
            entry.flags[1] = 2;
            writer.set_modified();
        }
        state->block_file_metadata_modified(block, file >> 9);
    }(state, repository, file));

    auto loaded = load(repository, write(state, repository));
    EXPECT_EQ(loaded->revision_number(), 42u);
    EXPECT_EQ(loaded->parents(), (std::pair<Hash, Hash>{parent, other}));
    EXPECT_TRUE(loaded->is_merge());
    EXPECT_FALSE(loaded->is_dirty());
    EXPECT_EQ(loaded->metadata_hash(), metadata);
    const Tree tree = ok(in_call(loaded->tree(repository)));
    EXPECT_EQ(tree.delta_block_hash, delta);
    EXPECT_EQ(tree.delta_count, 9u);
    // Masked, so that other flags in the tree do not affect the check.
    EXPECT_EQ(tree.flags & drav_revision::state::TREE_MODIFIED, drav_revision::state::TREE_MODIFIED);
    auto entry = in_call([](std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t file)
                             -> rt::Task<drav_revision::state::NodeFileMetadata> {
        auto loading = state->block_file_metadata(repository, file >> 9);
        // Returns the entry by value, so the checks below do not depend on the block staying
        // loaded.
        co_return ok(co_await std::move(loading))->node(file & 511);
    }(loaded, repository, file));
    EXPECT_EQ(entry.metadata.bytes[0], 0x5a);
    EXPECT_EQ(entry.node[0], 77u);
    EXPECT_EQ(entry.action[0], 1);
    EXPECT_EQ(entry.flags[1], 2);
}

// Both repositories use one store, so the linked state can be read from the outer one when a path
// crosses the link.
TEST_F(StateRoundTrip, LinksTheirListAndTheLinkMergeState) {
    // The linked repository's state: lib/ with two files.
    auto linked_repository = std::make_shared<TestRepository>(id_of(0x77), repository->store);
    auto linked = State::make();
    const std::uint32_t lib = in_call([](std::shared_ptr<State> s, RepositoryRef r) -> rt::Task<std::uint32_t> {
        const std::uint32_t lib = co_await add(s, r, 0, "lib", dir_record("lib"));
        co_await add(s, r, lib, "a.h", file_record("a.h", 1));
        co_await add(s, r, lib, "b.h", file_record("b.h", 2));
        co_return lib;
    }(linked, linked_repository));
    // The linked state is written first because the link record needs its revision hash.
    const Hash linked_revision = write(linked, linked_repository);

    auto state = State::make();
    // The link names a revision and the node lib in it. So "third/dep" stands for lib, and
    // "third/dep/b.h" is b.h inside lib, with no "lib" in the path.
    const std::uint32_t link = in_call([](std::shared_ptr<State> s, RepositoryRef r, Hash revision,
                                          std::uint32_t lib) -> rt::Task<std::uint32_t> {
        const std::uint32_t third = co_await add(s, r, 0, "third", dir_record("third"));
        co_return co_await add(s, r, third, "dep", link_record("dep", id_of(0x77), revision, lib));
    }(state, repository, linked_revision, lib));
    LinkReference reference;
    reference.id = id_of(0x77);
    reference.signature = linked_revision;
    reference.node = link;
    reference.flags = 1;
    reference.reserved = 0xABCD;
    state->set_modified_link_list({reference});
    std::vector<LinkMergeEntry> merged(2);
    merged[0].node = link;
    merged[0].link = reference;
    merged[1].node = 99;
    merged[1].link.node = 99;
    // Stored before the state itself, whose header carries the hash of this object. The other way
    // round, the loaded state would not know of it.
    ok(in_call(state->serialize_link_merge_state(repository, merged)));
    const Hash hash = write(state, repository);

    auto loaded = load(repository, hash);
    EXPECT_FALSE(loaded->link_merge_hash().is_zero());
    const auto read_back = ok(in_call(loaded->deserialize_link_merge_state(repository)));
    ASSERT_EQ(read_back.size(), 2u);
    // Compares raw memory, so every field of both entries counts, reserved ones included.
    EXPECT_EQ(std::memcmp(read_back.data(), merged.data(), 2 * sizeof(LinkMergeEntry)), 0);
    const auto found = ok(in_call(loaded->link_find(repository, id_of(0x77), link)));
    EXPECT_EQ(found.signature, linked_revision);
    EXPECT_EQ(found.flags, 1u);
    EXPECT_EQ(found.reserved, 0xABCDu);

    // Across the link: the path below it resolves in the linked state.
    const auto target = ok(in_call(loaded->find_node_link(repository, "third/dep/b.h")));
    EXPECT_EQ(target.revision, linked_revision);
    EXPECT_EQ(target.repository.bytes, id_of(0x77).bytes);
    // The target's index belongs to the linked state, so it is looked up there. In the outer state
    // the same number would mean another node.
    EXPECT_EQ(ok(in_call(linked->node(linked_repository, target.node))).size, 2u);
    // A path ending on the link gives the link node itself.
    EXPECT_EQ(ok(in_call(loaded->find_node_link(repository, "third/dep"))).node, link);
    // The reverse question: for a path that runs below the link, which outer node is the link into
    // that repository.
    EXPECT_EQ(ok(in_call(loaded->find_link_parent_node(repository, "third/dep/a.h", id_of(0x77)))), link);
    const auto listed = ok(in_call(loaded->collect_children_unsorted(repository, link, false, true)));
    EXPECT_EQ(listed.children.size(), 2u);
    // The listing comes with the state its indices belong to, here the linked one and not the one
    // that was asked.
    EXPECT_EQ(listed.state->revision(), linked_revision);
    EXPECT_EQ(ok(in_call(loaded->node_children(repository, link))).size(), 2u);

    // An update rewrites branch and signature only, and the write stores the new list.
    Hash resigned;
    resigned.bytes.fill(0x99);
    ok(in_call(loaded->link_update(repository, id_of(0x77), link, resigned, id_of(0x55))));
    // Writing a clean state stores nothing and returns the old hash, so the state has to be dirty
    // for the new list to be stored.
    loaded->mark_dirty();
    auto again = load(repository, write(loaded, repository));
    const auto updated = ok(in_call(again->link_list(repository)));
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].signature, resigned);
    EXPECT_EQ(updated[0].branch, id_of(0x55));
    EXPECT_EQ(updated[0].flags, 1u);
    EXPECT_EQ(updated[0].reserved, 0xABCDu);
}

// More blocks than a write keeps in flight at once: a store that refuses every put fails the
// write and leaves the state dirty; once the store takes puts again, every block reaches the
// block list.
TEST_F(StateRoundTrip, AWriteOfManyBlocksFailsWholeOrStoresEveryBlock) {
    // With root and folder this makes 40,002 nodes in 79 blocks.
    constexpr std::uint32_t kEntries = 40'000;
    auto state = wide_folder(kEntries);
    repository->store->fail_puts = true;
    // Kept as a result and not unwrapped with ok, because the error itself is examined.
    auto failed = in_call(state->serialize(repository));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("Failed to serialize node block"), std::string::npos)
        << failed.error().message();
    EXPECT_TRUE(state->is_dirty());
    // A failed write must not leave a hash behind: the state would then name a revision that was
    // never stored completely.
    EXPECT_TRUE(state->revision().is_zero());

    repository->store->fail_puts = false;
    // The same object is written again without rebuilding it, so the failed attempt must have kept
    // every block and its changes.
    auto loaded = load(repository, write(state, repository));
    const std::uint32_t blocks = ok(in_call(loaded->tree(repository))).block_count;
    EXPECT_EQ(blocks, (kEntries + 2 + 511) / 512);
    // A record and its name from every block.
    for (std::uint32_t b = 0; b < blocks; ++b) {
        // Block 0 starts with the root and the folder, so its first entry is node 2. Other blocks
        // begin with an entry: block 3 starts at node 1536, which is entry-1534.dat with size
        // 1534.
        const std::uint32_t index = b == 0 ? 2 : b * 512;
        const Node record = ok(in_call(loaded->node(repository, index)));
        EXPECT_EQ(record.size, index - 2) << "block " << b;
        EXPECT_EQ(ok(in_call(loaded->node_name_clone(repository, index))), "entry-" + std::to_string(index - 2) + ".dat")
            << "block " << b;
    }
}

TEST_F(StateRoundTrip, AWriteStoresOnlyWhatChanged) {
    auto state = State::make();
    // Clean and never written: the all-zero hash, nothing stored.
    EXPECT_TRUE(write(state, repository).is_zero());
    EXPECT_EQ(repository->store->puts.load(), 0);
    // Dirty without blocks: the header alone, with magic and version set.
    state->set_revision_number(1);
    const Hash header_only = write(state, repository);
    EXPECT_EQ(repository->store->puts.load(), 1);
    // Magic and version are set in the state's own header too, not just in the stored bytes.
    EXPECT_EQ(state->header().magic, drav_revision::state::STATE_MAGIC);
    EXPECT_EQ(state->header().version, 2u);
    EXPECT_TRUE(state->header().tree_hash.is_zero());
    // Block 0 with a name: names, image, block list, tree and header.
    auto grown = load(repository, header_only);
    in_call(add(grown, repository, 0, "x", file_record("x")));
    // Reset after the add, so that the count covers the write alone.
    repository->store->puts = 0;
    const Hash five = write(grown, repository);
    EXPECT_EQ(repository->store->puts.load(), 5);
    // Written again unchanged: nothing.
    repository->store->puts = 0;
    EXPECT_EQ(write(grown, repository), five);
    EXPECT_EQ(repository->store->puts.load(), 0);
    // Read back, only a header field changed: the tree is stored again with the same bytes
    // (so under the same hash, which the store already holds); only the header is new.
    auto reloaded = load(repository, five);
    Hash metadata;
    metadata.bytes.fill(8);
    reloaded->set_metadata_hash(metadata);
    repository->store->puts = 0;
    const Hash changed = write(reloaded, repository);
    EXPECT_EQ(repository->store->puts.load(), 1);
    EXPECT_NE(changed, five);
    // Equal tree hashes show that the second store of the tree produced the same bytes, which is
    // why it adds nothing to the put count.
    EXPECT_EQ(reloaded->header().tree_hash, grown->header().tree_hash);
    EXPECT_EQ(load(repository, changed)->metadata_hash(), metadata);
}

}  // namespace
