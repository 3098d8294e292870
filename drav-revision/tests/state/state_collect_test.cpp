// What a state holds that another does not, and filling the local store with a state's root
// records from the remote: states built in a memory store, content stored through the real
// write path, and a remote that is a recording session fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "drav_revision/immutable/read.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/state/collect_fragments.h"
#include "drav_revision/state/fragment_services.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/write/write_content.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_base::Address;
using drav_revision::state::collect_new_file_fragments;
using drav_revision::state::collect_new_fragments;
using drav_revision::state::NewFragmentServices;
using drav_revision::state::LinkReference;
using drav_revision::state::StateResult;

// A remote whose storage session is the recording fake.
class FakeRemote final : public drav_revision::immutable::RemoteConnection {
public:
    // Takes shared ownership, so the test can keep its own pointer to the session and hand the
    // same one to several remotes.
    explicit FakeRemote(std::shared_ptr<content_test::FakeSession> session) : session_(std::move(session)) {}
    // Ignores both arguments and gives out the same session on each call. Two repositories whose
    // remotes wrap one FakeSession therefore see the same stored content, which the caching test
    // relies on.
    rt::Task<drav_base::Result<std::shared_ptr<drav_storage::StorageSession>, drav_storage::ProtocolError>> session(
        std::string, drav_base::Context) override {
        // Converts a copy of the pointer to the base type; session_ keeps its own reference, so
        // later calls still work.
        co_return std::shared_ptr<drav_storage::StorageSession>(session_);
    }

private:
    std::shared_ptr<content_test::FakeSession> session_;
};

// Fills all hash bytes with b and leaves the context as Address constructs it, so equal b gives
// equal addresses. Nothing is stored under such an address: it serves to recognise which file or
// folder a collected result came from.
Address content_address(std::uint8_t b) {
    Address a;
    a.hash.bytes.fill(b);
    return a;
}

// Bytes that do not compress, so that stored content keeps its size.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    // The + 1 matters for seed 0: an xorshift step turns a state of zero into zero again, so
    // without it that seed would give nothing but zero bytes, which compress well. The same seed
    // gives the same bytes on each run.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Takes bits 24 to 31 of the state rather than the lowest bits.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

// Comparing as sets ignores order and hides duplicates. A test that cares about either has to
// check the vector itself.
std::set<Address> as_set(const std::vector<Address>& list) { return {list.begin(), list.end()}; }

// A tree put together from a list of (path, record) pairs; parents come before children.
struct Built {
    // nodes maps a full path to its node index. The empty path is seeded with node 0, the root, so
    // that top-level entries find their parent like the others do.
    std::shared_ptr<State> state = State::make();
    std::map<std::string, std::uint32_t> nodes{{"", 0}};
};

// Adds the entries in list order and remembers each new node index under its full path, where
// later entries look up their parent.
rt::Task<Built> build(RepositoryRef repository, std::vector<std::pair<std::string, Node>> entries) {
    Built built;
    for (auto& [path, record] : entries) {
        // Splits at the last slash: "kept/inner.txt" gives parent "kept" and name "inner.txt",
        // while "same.txt" has no slash and gives the root's empty path.
        const auto slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // at() throws when the parent path is not in the map yet, so a child listed before its
        // folder stops the test instead of landing under the wrong node.
        built.nodes[path] = co_await add(built.state, repository, built.nodes.at(parent), name, record);
    }
    co_return built;
}

// The folder's address is set by hand and is not worked out from its children. A test that changes
// something below a folder must also give the folder a new address if it wants the change to be
// found.
Node dir_at(std::string_view name, std::uint8_t address) {
    Node node = dir_record(name);
    node.address = content_address(address);
    return node;
}

TEST(StateCollect, NewFileContentComesFromChangedFilesAndFoldersOnly) {
    auto repository = std::make_shared<TestRepository>();
    // A file large enough to be stored as a fragment list: its pieces are new with it.
    const auto large = noise(600000, 5);
    auto stored = in_call(drav_storage::write_content(drav_storage::WriteOptions{}, repository->store,
                                                      drav_storage::SharedBytes(large), repository->id(),
                                                      drav_base::Context(), nullptr, nullptr));
    ASSERT_TRUE(stored);
    const Address large_address = stored.value().first;
    // The record under the content's address holds the fragment list as its payload. It is kept
    // here because the expected piece addresses and the marked copy further down are both made
    // from it.
    const auto list = repository->store->record(repository->id(), large_address);
    ASSERT_TRUE(list);
    const std::size_t pieces = drav_storage::FragmentListView(list->payload->span()).size();
    // With a single piece the checks on pieces below would prove little.
    ASSERT_GT(pieces, 1u);

    Node large_file = file_record("large.bin");
    large_file.address = large_address;
    // The held state. The two folders differ in purpose: "kept" has the same address in both
    // states, "moved" gets a new one.
    const Built from = in_call(build(repository, {
                                                     {"same.txt", file_record("same.txt", 1, 0x01)},
                                                     {"edited.txt", file_record("edited.txt", 1, 0x02)},
                                                     {"kept", dir_at("kept", 0x10)},
                                                     {"kept/inner.txt", file_record("inner.txt", 1, 0x03)},
                                                     {"moved", dir_at("moved", 0x20)},
                                                     {"moved/old.txt", file_record("old.txt", 1, 0x04)},
                                                     {"moved/stays.txt", file_record("stays.txt", 1, 0x05)},
                                                 }));
    // The sent state. Against the held one, three files should count as new: edited.txt (0x02
    // became 0x06), moved/new.txt (0x08) and fresh/large.bin. The 0x07 below "kept" differs too,
    // but must stay unseen.
    const Built to = in_call(build(
        repository, {
                        // Same content under a name that differs only by case: matched, unchanged.
                        {"SAME.txt", file_record("SAME.txt", 1, 0x01)},
                        {"edited.txt", file_record("edited.txt", 2, 0x06)},
                        // The folder's address is unchanged: nothing below it is looked at.
                        {"kept", dir_at("kept", 0x10)},
                        {"kept/inner.txt", file_record("inner.txt", 1, 0x07)},
                        {"moved", dir_at("moved", 0x21)},
                        {"moved/stays.txt", file_record("stays.txt", 1, 0x05)},
                        {"moved/new.txt", file_record("new.txt", 1, 0x08)},
                        {"fresh", dir_at("fresh", 0x30)},
                        {"fresh/large.bin", large_file},
                        // A link: another repository's content is not collected here.
                        {"linked", link_record("linked", id_of(0x77), Hash(std::array<std::uint8_t, 32>{9}), 0)},
                    }));

    // Both walks start at the root, node 0, and the last argument leaves the store's remote-held
    // marks out of account.
    auto collected = in_call(collect_new_file_fragments(repository, from.state, to.state, 0, 0, false));
    ASSERT_TRUE(collected) << collected.error().message();
    // Folder addresses such as 0x21 and 0x30 are not expected: only file content is collected,
    // with the pieces of content that is a list.
    std::set<Address> expected{content_address(0x06), content_address(0x08), large_address};
    for (std::size_t i = 0; i < pieces; ++i)
        expected.emplace(drav_storage::FragmentListView(list->payload->span()).hash(i), large_address.context);
    EXPECT_EQ(as_set(collected.value()), expected);
    // The link was passed over without opening a context for the linked repository.
    EXPECT_EQ(repository->link_contexts.load(), 0);

    // Nothing held: every file of the sent state is new, and the same state sends nothing.
    auto everything = in_call(collect_new_file_fragments(repository, from.state, to.state, drav_revision::node::INVALID, 0, false));
    ASSERT_TRUE(everything);
    std::set<Address> all_files = expected;
    // With no held folder to match, "kept" is entered and its 0x07 shows up, as do the unchanged
    // files 0x01 and 0x05. The link still adds nothing.
    all_files.insert({content_address(0x01), content_address(0x07), content_address(0x05)});
    EXPECT_EQ(as_set(everything.value()), all_files);
    auto nothing = in_call(collect_new_file_fragments(repository, to.state, to.state, 0, 0, false));
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing.value().empty());

    // Content the store marks as held by the remote is left out; its pieces are still examined.
    auto marked = *list;
    marked.header.flags |= drav_storage::FLAG_REMOTE_HELD;
    repository->store->insert(repository->id(), large_address, marked.header, marked.payload);
    auto unmarked = in_call(collect_new_file_fragments(repository, from.state, to.state, 0, 0, true));
    ASSERT_TRUE(unmarked);
    // Only the list's own address drops out. The records of its pieces carry no mark, so they stay
    // in the expected set.
    expected.erase(large_address);
    EXPECT_EQ(as_set(unmarked.value()), expected);
}

// The nodes are laid out by hand: root 0 has child 1, folder 1 has child 3 and sibling 2, and node
// 3 names node 2 as its parent. Walking down from folder 1 reaches node 3 and meets the wrong
// parent.
TEST(StateCollect, ABrokenChainOfTheSentStateIsReported) {
    auto repository = std::make_shared<TestRepository>();
    // The sent state's folder lists a child that names another folder as its parent.
    BlockImage block;
    block.data->header.slot_count = 1;
    Node root = dir_record("");
    root.child = 1;
    block.put(0, root, "");
    Node folder = dir_at("folder", 0x40);
    folder.child = 3;
    block.put(1, folder, "folder");
    block.put(2, dir_at("other", 0x41), "other");
    // Set in the block itself, as the folder's record has already been put there. It makes "other"
    // reachable as the folder's sibling.
    block.data->nodes[1].sibling = 2;
    Node stray = file_record("stray.txt", 1, 0x42);
    // The contradiction under test: folder 1 lists this node as its child, but the node points to
    // node 2.
    stray.parent = 2;
    block.put(3, stray, "stray.txt");
    StateImage image;
    image.tree.block_count = 1;
    image.add_block(block);
    const Hash hash = in_call(put_state(repository, image));
    auto to = ok(in_call(State::deserialize(repository, hash)));

    // Nothing is held, so no matching address can keep the walk from entering the folder.
    auto collected = in_call(collect_new_file_fragments(repository, State::make(), to, drav_revision::node::INVALID, 0, false));
    ASSERT_FALSE(collected);
    // get gives null for another kind of error, so this also tells the hierarchy error from any
    // other failure.
    const auto* broken = collected.error().get<drav_base::error::InvalidNodeHierarchy>();
    ASSERT_NE(broken, nullptr) << collected.error().message();
    // The error names the node with the bad link, the folder the walk came from and the parent the
    // node claims.
    EXPECT_EQ(broken->inner.node, 3u);
    EXPECT_EQ(broken->inner.expected_parent, 1u);
    EXPECT_EQ(broken->inner.actual_parent, 2u);
}

// Every address the repository's store holds.
std::set<Address> stored(TestRepository& repository) {
    std::set<Address> out;
    for (const auto& [key, record] : repository.store->all()) out.insert(key.second);
    return out;
}

// Sets one node's metadata entry. A file-metadata block covers 512 nodes: the upper bits pick the
// block and the lower nine the slot, so node 400 is slot 400 of block 0 and node 513 would be slot
// 1 of block 1.
rt::Task<void> set_file_metadata(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                                 Hash metadata) {
    auto loading = state->block_file_metadata(repository, node >> 9);
    auto block = ok(co_await std::move(loading));
    bool was_modified;
    {
        // The writer lives only in this inner scope, so it is gone before the state is told about
        // the block. The flag it returns has to be carried out in was_modified.
        auto writer = block->write();
        writer.data().entries[node & 511].metadata = metadata;
        was_modified = writer.set_modified();
    }
    // Only the first change registers the block with the state; a block that was already modified
    // is not registered again.
    if (!was_modified) state->block_file_metadata_modified(block, node >> 9);
    state->mark_dirty();
}

// Fills the hash with one byte value and stores no blob for it. That is enough where FakeMetadata
// answers in place of code that would read the blob.
rt::Task<void> set_file_metadata(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                                 std::uint8_t metadata) {
    Hash hash;
    hash.bytes.fill(metadata);
    co_await set_file_metadata(std::move(state), std::move(repository), node, hash);
}

// Stands in for the metadata and branch records: answers one made-up address per changed
// file-metadata block and records what it was asked.
struct FakeMetadata {
    struct Asked {
        // Empty when the held state has no block to compare with the changed one.
        std::optional<Address> held;
        Address changed;
        std::uint32_t index;
    };
    // Guards asked, should the collection call the service from several threads.
    std::mutex mu;
    std::vector<Asked> asked;
    // Empty stands for a repository without a current branch.
    std::optional<Hash> branch;

    // Index 0 gives 0xE0 and index 1 gives 0xE1, away from the small values used for file content.
    // From index 32 on the cast wraps round to 0x00.
    static Address answer_for(std::uint32_t index) { return content_address(static_cast<std::uint8_t>(0xE0 + index)); }

    // The lambdas point back to this object, so it must outlive the services. They are also
    // coroutines that read their capture from the closure, so the services must last until the
    // tasks finish; a temporary passed inside an in_call expression lives to the end of that
    // expression.
    NewFragmentServices services() {
        NewFragmentServices s;
        s.node_metadata_fragments = [this](std::optional<Address> held, Address changed, RepositoryRef,
                                           std::shared_ptr<State>, bool,
                                           std::uint32_t index) -> drav_revision::state::StateTask<std::vector<Address>> {
            {
                // The inner scope releases the lock before the coroutine returns its answer.
                std::lock_guard lock(mu);
                asked.push_back({held, changed, index});
            }
            co_return std::vector<Address>{answer_for(index)};
        };
        s.current_branch_metadata_hash = [this](RepositoryRef) -> rt::Task<std::optional<Hash>> { co_return branch; };
        return s;
    }
};

TEST(StateCollect, NewFragmentsAreWhatTheSentStateReachesAndTheHeldOneDoesNot) {
    auto repository = std::make_shared<TestRepository>();
    FakeMetadata metadata;
    // Stored before any snapshot of the store is taken, so the branch blob counts among the held
    // objects and not among the new ones. The expected set of the second collection has to add it
    // by hand.
    metadata.branch = in_call(put_object(repository, {'b', 'r', 'a', 'n', 'c', 'h'}));
    const Address branch_blob = Address::zero_context_hash(*metadata.branch);

    // The state the remote holds: two files and a folder, with revision metadata and one
    // file's metadata entry set.
    auto held = State::make();
    {
        Call call;
        const std::uint32_t folder = call.run(add(held, repository, 0, "docs", dir_at("docs", 0x30)));
        const std::uint32_t readme = call.run(add(held, repository, folder, "readme.md", file_record("readme.md", 1, 0x01)));
        call.run(add(held, repository, 0, "main.c", file_record("main.c", 1, 0x02)));
        call.run(set_file_metadata(held, repository, readme, 0xA1));
        held->set_metadata_hash(call.run(put_object(repository, {'r', 'e', 'v'})));
    }
    const Hash held_revision = ok(in_call(held->serialize(repository)));
    // Read back from the store, so the comparison works on a state as it was written and not on
    // the one edited in memory.
    held = ok(in_call(State::deserialize(repository, held_revision)));
    const std::set<Address> after_held = stored(*repository);

    // Against nothing held, every object of the state is new, with its file content.
    auto everything = in_call(collect_new_fragments(repository, State::make(), held, false, metadata.services()));
    ASSERT_TRUE(everything) << everything.error().message();
    // Whatever the store holds at this point is expected: the state's own objects, its metadata
    // blob and the branch blob. The file contents and the fake's answer were not stored, so they
    // are added.
    std::set<Address> all = after_held;
    all.insert({content_address(0x01), content_address(0x02), FakeMetadata::answer_for(0)});
    EXPECT_EQ(as_set(everything.value()), all);
    // All nodes fall into file-metadata block 0, so the service is asked once.
    ASSERT_EQ(metadata.asked.size(), 1u);
    EXPECT_FALSE(metadata.asked[0].held.has_value());
    EXPECT_TRUE(std::is_sorted(everything.value().begin(), everything.value().end()));

    // The sent state: the held one with a file added and its metadata entry set.
    auto sent = ok(in_call(State::deserialize(repository, held_revision)));
    {
        Call call;
        const std::uint32_t added = call.run(add(sent, repository, 0, "new.txt", file_record("new.txt", 1, 0x09)));
        call.run(set_file_metadata(sent, repository, added, 0xA2));
    }
    const Hash sent_revision = ok(in_call(sent->serialize(repository)));
    // The difference between the two snapshots is what serializing the sent state wrote.
    std::set<Address> new_objects;
    for (const Address& a : stored(*repository))
        if (!after_held.count(a)) new_objects.insert(a);
    ASSERT_TRUE(new_objects.count(Address::zero_context_hash(sent_revision)));

    metadata.asked.clear();
    auto collected = in_call(collect_new_fragments(repository, held, sent, false, metadata.services()));
    ASSERT_TRUE(collected) << collected.error().message();
    std::set<Address> expected = new_objects;
    expected.insert({content_address(0x09), FakeMetadata::answer_for(0), branch_blob});
    EXPECT_EQ(as_set(collected.value()), expected);
    // The set comparison above would hide an address sent twice; equal sizes rule that out.
    EXPECT_EQ(collected.value().size(), expected.size());
    ASSERT_EQ(metadata.asked.size(), 1u);
    ASSERT_TRUE(metadata.asked[0].held.has_value());
    // Both states have block 0 but with different content, so the service gets the held address
    // along with the changed one.
    EXPECT_NE(*metadata.asked[0].held, metadata.asked[0].changed);
    EXPECT_TRUE(new_objects.count(metadata.asked[0].changed));

    // What the store marks as held by the remote is left out when asked.
    const Address header = Address::zero_context_hash(sent_revision);
    // Marks the revision's own record, changing a copy and inserting it again under the same
    // address.
    auto record = *repository->store->record(repository->id(), header);
    record.header.flags |= drav_storage::FLAG_REMOTE_HELD;
    repository->store->insert(repository->id(), header, record.header, record.payload);
    auto unmarked = in_call(collect_new_fragments(repository, held, sent, true, metadata.services()));
    ASSERT_TRUE(unmarked);
    expected.erase(header);
    EXPECT_EQ(as_set(unmarked.value()), expected);

    // The same state on both sides sends only the branch's metadata; without a current branch,
    // nothing.
    metadata.asked.clear();
    auto same = in_call(collect_new_fragments(repository, sent, sent, false, metadata.services()));
    ASSERT_TRUE(same);
    // Compared as a vector, so a repeated branch blob would fail too. With no changed
    // file-metadata block the service is not asked at all.
    EXPECT_EQ(same.value(), std::vector<Address>{branch_blob});
    EXPECT_TRUE(metadata.asked.empty());
    metadata.branch.reset();
    same = in_call(collect_new_fragments(repository, sent, sent, false, metadata.services()));
    ASSERT_TRUE(same);
    EXPECT_TRUE(same.value().empty());
}

// A changed file-metadata block brings the metadata blobs of its used slots that the held block
// does not name, and the content their address entries name; entries of unused slots are left
// out, and an address entry of the wrong length fails the block.
TEST(StateCollect, ChangedFileMetadataBringsItsBlobsAndTheContentTheyAddress) {
    using drav_revision::metadata::Metadata;
    using drav_revision::metadata::MetadataValueType;
    auto repository = std::make_shared<TestRepository>();
    // Large enough to be stored as a fragment list, so an address entry has to bring the pieces as
    // well as the list.
    const auto attachment = noise(600000, 9);
    auto stored_attachment = in_call(drav_storage::write_content(drav_storage::WriteOptions{}, repository->store,
                                                                 drav_storage::SharedBytes(attachment), repository->id(),
                                                                 drav_base::Context(), nullptr, nullptr));
    ASSERT_TRUE(stored_attachment);
    const Address attachment_address = stored_attachment.value().first;
    const auto list = repository->store->record(repository->id(), attachment_address);
    ASSERT_TRUE(list);
    const drav_storage::FragmentListView children(list->payload->span());
    ASSERT_GT(children.size(), 1u);

    auto blob_of = [&](const Metadata& record) { return in_call(put_object(repository, record.bytes())); };
    Metadata kept;
    kept.set_string("owner", "held");
    Metadata changed;
    changed.set_string("owner", "sent");
    changed.set_address("attachment", attachment_address);
    // An entry with a default-constructed address names no content, and nothing is expected for it
    // below.
    changed.set_address("none", Address());
    Metadata unused;
    unused.set_string("slot", "beyond the nodes");
    const Hash kept_hash = blob_of(kept), changed_hash = blob_of(changed), unused_hash = blob_of(unused);

    auto held = State::make();
    std::uint32_t a = 0, b = 0;
    {
        Call call;
        a = call.run(add(held, repository, 0, "a.txt", file_record("a.txt", 1, 0x01)));
        b = call.run(add(held, repository, 0, "b.txt", file_record("b.txt", 1, 0x02)));
        // Set before the held state is serialized, so both states name this blob and it is not new
        // between them.
        call.run(set_file_metadata(held, repository, a, kept_hash));
    }
    const Hash held_revision = ok(in_call(held->serialize(repository)));
    auto sent = ok(in_call(State::deserialize(repository, held_revision)));
    {
        Call call;
        call.run(set_file_metadata(sent, repository, b, changed_hash));
        // Slot 400 lies in the same block 0 as the two files, but the state has no node there, so
        // the blob it names must not be collected.
        call.run(set_file_metadata(sent, repository, 400, unused_hash));
    }
    ok(in_call(sent->serialize(repository)));
    const auto held_blocks = ok(in_call(drav_revision::state::collect_file_metadata_blocks(repository, held)));
    const auto sent_blocks = ok(in_call(drav_revision::state::collect_file_metadata_blocks(repository, sent)));
    // One block on each side, which lets the calls below simply use element 0.
    ASSERT_EQ(held_blocks.size(), 1u);
    ASSERT_EQ(sent_blocks.size(), 1u);

    auto collected = in_call(drav_revision::state::collect_new_node_metadata_fragments(
        held_blocks[0], sent_blocks[0], repository, sent, false, 0));
    ASSERT_TRUE(collected) << collected.error().message();
    // kept_hash is missing because the held block names it too, and unused_hash because its slot
    // has no node.
    std::set<Address> expected{Address::zero_context_hash(changed_hash), attachment_address};
    for (std::size_t i = 0; i < children.size(); ++i) {
        // The pieces share the context of the content they belong to.
        expected.insert(Address{children.hash(i), attachment_address.context});
    }
    EXPECT_EQ(as_set(collected.value()), expected);
    EXPECT_TRUE(std::is_sorted(collected.value().begin(), collected.value().end()));

    // Against no held block, the held file's blob is new too.
    auto from_nothing = in_call(drav_revision::state::collect_new_node_metadata_fragments(
        std::nullopt, sent_blocks[0], repository, sent, false, 0));
    ASSERT_TRUE(from_nothing) << from_nothing.error().message();
    EXPECT_TRUE(as_set(from_nothing.value()).count(Address::zero_context_hash(kept_hash)));
    EXPECT_FALSE(as_set(from_nothing.value()).count(Address::zero_context_hash(unused_hash)));

    // An address entry that is not 48 bytes long.
    Metadata broken;
    // One byte short of a full address. Going through set instead of set_address lets the test
    // choose the length.
    broken.set("short", std::vector<std::uint8_t>(47, 1), MetadataValueType::address);
    {
        Call call;
        // Replaces the good entry of b, so the next serialize writes a changed block that leads to
        // the bad blob.
        call.run(set_file_metadata(sent, repository, b, blob_of(broken)));
    }
    ok(in_call(sent->serialize(repository)));
    const auto broken_blocks = ok(in_call(drav_revision::state::collect_file_metadata_blocks(repository, sent)));
    auto refused = in_call(drav_revision::state::collect_new_node_metadata_fragments(
        held_blocks[0], broken_blocks[0], repository, sent, false, 0));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Invalid metadata address"), std::string::npos)
        << refused.error().message();
}

TEST(StateCollect, AnUnreadableBlockListFailsTheCollection) {
    auto repository = std::make_shared<TestRepository>();
    StateImage image;
    // Names a block list that was not stored. The tree itself is stored and readable, so the state
    // still opens and the error comes only when the collection needs the list.
    image.tree.node_block_list_hash = Hash(std::array<std::uint8_t, 32>{0x5A});
    const Hash hash = in_call(put_state(repository, image));
    auto broken = ok(in_call(State::deserialize(repository, hash)));
    FakeMetadata metadata;
    auto collected = in_call(collect_new_fragments(repository, State::make(), broken, false, metadata.services()));
    ASSERT_FALSE(collected);
    // The newest context tells which step failed, so an error from elsewhere would not pass for
    // the expected one.
    const auto context = collected.error().trace().newest_context();
    EXPECT_EQ(context ? *context : "", "Failed to deserialize node block list") << collected.error().message();
}

TEST(StateCollect, CachingAStateFetchesItsRootRecordsFromTheRemote) {
    auto remote = std::make_shared<content_test::FakeSession>();
    // The writer uploads everything it stores.
    auto writer = std::make_shared<TestRepository>();
    writer->connection = std::make_shared<FakeRemote>(remote);
    // With uploads on, what the writer stores also reaches the shared session, the only place the
    // reader can get it from.
    writer->settings.disable_upload = false;
    auto state = State::make();
    in_call(add(state, writer, 0, "a.txt", file_record("a.txt", 1, 0x01)));
    const Hash metadata = in_call(put_object(writer, {'m', 'e', 't', 'a'}));
    state->set_metadata_hash(metadata);
    LinkReference link{};
    link.id = id_of(0x55);
    link.node = 1;
    state->set_modified_link_list({link});
    // A delta block larger than one chunk is stored as a list of pieces.
    const Hash delta = in_call(put_object(writer, noise(600000, 9)));
    ASSERT_TRUE(state->set_delta_block(delta, 50000));
    const Hash revision = ok(in_call(state->serialize(writer)));
    // The tree gives the hashes of the block lists, which the checks on the reader's store need.
    const drav_revision::state::Tree tree = ok(in_call(state->tree(writer)));

    // Another working copy of the same remote, with nothing stored locally yet.
    auto reader = std::make_shared<TestRepository>();
    reader->connection = std::make_shared<FakeRemote>(remote);
    auto opened = ok(in_call(State::deserialize(reader, revision)));
    ok(in_call(opened->cache_fragments(reader)));
    // Asks the reader's store directly. A normal read could fetch a missing object from the remote
    // and hide that it was not cached.
    auto local = [&](const Hash& hash) {
        return reader->store->record(reader->id(), Address::zero_context_hash(hash)).has_value();
    };
    EXPECT_TRUE(local(tree.node_block_list_hash));
    // A zero hash means the tree has no file-metadata list, and then there is nothing to cache.
    EXPECT_TRUE(local(tree.file_metadata_block_list_hash) || tree.file_metadata_block_list_hash.is_zero());
    EXPECT_TRUE(local(metadata));
    EXPECT_TRUE(local(opened->header().link_list_hash));
    // Must stop the test on failure, since the record is dereferenced right after.
    ASSERT_TRUE(local(delta));
    const auto delta_list = reader->store->record(reader->id(), Address::zero_context_hash(delta));
    const drav_storage::FragmentListView pieces(delta_list->payload->span());
    ASSERT_GT(pieces.size(), 1u);
    for (std::size_t i = 0; i < pieces.size(); ++i)
        EXPECT_TRUE(local(pieces.hash(i))) << "piece " << i << " of the delta block";
    // Only the root records: the blocks the lists name are read when needed.
    auto block_list = in_call(drav_revision::immutable::read(std::nullopt, drav_revision::immutable::ReadOptions{}, writer,
                                                             Address::zero_context_hash(tree.node_block_list_hash)));
    ASSERT_TRUE(block_list);
    // The list is a run of 32-byte hashes, so 32 bytes mean exactly one block, whose hash is
    // copied out below.
    ASSERT_EQ(block_list.value().size(), 32u);
    Hash block0;
    std::memcpy(block0.bytes.data(), block_list.value().data(), 32);
    EXPECT_FALSE(local(block0));

    // Caching is best effort: without a remote it still succeeds; only a tree that cannot be
    // read fails it.
    auto offline = std::make_shared<TestRepository>();
    ok(in_call(State::make()->cache_fragments(offline)));
    StateImage without_tree;
    without_tree.store_tree = false;
    // The header names a tree that is not in the store. Opening the state does not read the tree,
    // so the failure appears only in cache_fragments.
    without_tree.header.tree_hash = Hash(std::array<std::uint8_t, 32>{7});
    const Hash broken = in_call(put_state(offline, without_tree));
    auto unreadable = ok(in_call(State::deserialize(offline, broken)));
    auto failed = in_call(unreadable->cache_fragments(offline));
    ASSERT_FALSE(failed);
    const auto context = failed.error().trace().newest_context();
    EXPECT_EQ(context ? *context : "", "Failed to deserialize tree") << failed.error().message();
}

}  // namespace
