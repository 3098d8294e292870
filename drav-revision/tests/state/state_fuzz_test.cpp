// A fuzz pass over the block and state decoders: inputs describe the stored objects of a state
// (header, tree, node blocks in any layout with their names, file-metadata blocks, the link
// list, the link merge state, a deprecated name table), which are stored with their
// references made to match, then opened and walked by every reading operation, changed and
// written. Whatever the bytes, each operation must return (a value or its error) without a
// crash, a sanitizer report or a loop. The committed corpus is run first, then mutations of
// it for a few seconds; DRAV_STATE_FUZZ_SECONDS raises the time for a longer run by hand, and
// STATE_FUZZ_WRITE_CORPUS=1 writes the seed corpus again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "drav_revision/node/block_versions.h"
#include "drav_revision/state/children.h"
#include "drav_revision/state/dump/dump.h"
#include "state_support.h"

namespace {

using namespace state_test;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using drav_revision::node::INVALID;

// The values are the kind bytes in the stored corpus, so changing one changes the meaning of the
// committed inputs.
enum Kind : std::uint8_t {
    kHeader = 0,
    kTree = 1,
    kBlock = 2,
    kNames = 3,  // the name buffer of the block before it
    // May occur many times, each one adding an entry to the metadata list. Of the header, the
    // tree, the link sections and the table sections only the last one counts.
    kMetadataBlock = 4,
    kLinkList = 5,
    kLinkMerge = 6,
    kTableEntries = 7,
    kTableData = 8,
    // The number of kinds and not a kind itself. parse() takes the kind byte modulo this value, so
    // a byte of 11 is read as 2, a block.
    kKinds = 9,
};

struct Section {
    // Below kKinds once parse() has made it.
    std::uint8_t kind;
    Bytes bytes;
};

// The input format: sections of one kind byte, a little-endian u32 length and the bytes. A cut
// or oversized section ends the input.
std::vector<Section> parse(std::span<const std::uint8_t> input) {
    std::vector<Section> out;
    std::size_t at = 0;
    // The subtraction cannot wrap, because `at` moves forward only by a length that was checked
    // against the rest of the input.
    while (input.size() - at >= 5) {
        std::uint32_t length;
        std::memcpy(&length, input.data() + at + 1, 4);
        // Compares with what is left instead of adding to `at`, so a length near the 32-bit limit
        // cannot overflow. With 12 bytes and a length of 8, 7 remain after the section head and
        // parsing stops.
        if (length > input.size() - at - 5) break;
        out.push_back(Section{static_cast<std::uint8_t>(input[at] % kKinds),
                              Bytes(input.begin() + static_cast<std::ptrdiff_t>(at + 5),
                                    input.begin() + static_cast<std::ptrdiff_t>(at + 5 + length))});
        at += 5 + length;
    }
    return out;
}

// The inverse of parse() for kinds below kKinds. The length is copied in the byte order of the
// host, just as parse() reads it, so the format is little-endian on little-endian machines.
Bytes serialize(const std::vector<Section>& sections) {
    Bytes out;
    for (const Section& s : sections) {
        out.push_back(s.kind);
        const std::uint32_t length = static_cast<std::uint32_t>(s.bytes.size());
        out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&length), reinterpret_cast<const std::uint8_t*>(&length) + 4);
        out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    return out;
}

void patch(Bytes& bytes, std::size_t offset, const Hash& hash) {
    // Bytes too short to hold the field are left as they are: a header cut to 100 bytes keeps what
    // it has at offset 96, and the decoder gets to see the short object.
    if (bytes.size() >= offset + 32) std::memcpy(bytes.data() + offset, hash.bytes.data(), 32);
}

rt::Task<Hash> put_nonempty(RepositoryRef repository, Bytes bytes) {
    if (bytes.empty()) co_return Hash();  // an empty object cannot be stored: "none"
    co_return co_await put_object(repository, std::move(bytes));
}

// Stores the sections with every reference pointing at the stored objects; the header's hash.
rt::Task<Hash> store(RepositoryRef repository, std::vector<Section> sections) {
    // Objects are stored from the leaves up, because a parent contains the hashes of its children
    // and its own hash depends on them: names, blocks, block list, tree, header. Each reference
    // must be patched in before the object around it is stored.
    Bytes header, tree, link_list, link_merge, entries, data;
    std::vector<Hash> blocks, metadata_blocks;
    // A block has to wait here, since its names come in the section after it and their hash
    // belongs inside the block.
    std::optional<Bytes> pending_block;
    // Stores the waiting block with the given names, or does nothing when no block waits, which
    // drops names that follow no block. The captures by reference hold because each call is
    // awaited while this frame and its locals are alive.
    auto flush_block = [&](Bytes names) -> rt::Task<void> {
        if (!pending_block) co_return;
        Bytes block = std::move(*pending_block);
        // A moved-from optional still counts as filled, so without the reset the next flush would
        // store this block again.
        pending_block.reset();
        const Hash names_hash = co_await put_nonempty(repository, std::move(names));
        // The current and the intermediate layouts both keep the names' hash at byte 32.
        if (block.size() == sizeof(drav_revision::node::NodeBlockData) ||
            block.size() == sizeof(drav_revision::node::NodeBlockDataV2))
            patch(block, 32, names_hash);
        // Blocks of another size, the oldest layout among them, get here without a patch. A block
        // that a mutation has emptied still takes its place in the list, with the "none" hash.
        blocks.push_back(co_await put_nonempty(repository, std::move(block)));
    };
    for (Section& s : sections) {
        switch (s.kind) {
            case kHeader: header = std::move(s.bytes); break;
            case kTree: tree = std::move(s.bytes); break;
            case kBlock: {
                // A new block means that the one before it had no names, so that one is stored
                // with an empty name buffer.
                auto flushing = flush_block({});
                co_await std::move(flushing);
                pending_block = std::move(s.bytes);
                break;
            }
            case kNames: {
                auto flushing = flush_block(std::move(s.bytes));
                co_await std::move(flushing);
                break;
            }
            case kMetadataBlock: metadata_blocks.push_back(co_await put_nonempty(repository, std::move(s.bytes))); break;
            case kLinkList: link_list = std::move(s.bytes); break;
            case kLinkMerge: link_merge = std::move(s.bytes); break;
            case kTableEntries: entries = std::move(s.bytes); break;
            case kTableData: data = std::move(s.bytes); break;
        }
    }
    // Without this flush a last block that has no names section would be lost.
    auto flushing = flush_block({});
    co_await std::move(flushing);
    auto list_of = [](const std::vector<Hash>& hashes) {
        Bytes list;
        for (const Hash& h : hashes) list.insert(list.end(), h.bytes.begin(), h.bytes.end());
        return list;
    };
    // Without a tree there is no place for these references, so the lists and the table are not
    // stored at all.
    if (!tree.empty()) {
        patch(tree, 64, co_await put_nonempty(repository, list_of(blocks)));
        patch(tree, 128, co_await put_nonempty(repository, list_of(metadata_blocks)));
        // Either half is enough to make a table; the other half is then stored as "none", which
        // gives the decoder a table with one part absent.
        if (!entries.empty() || !data.empty()) {
            drav_revision::nametable::NameTableState table{};
            table.entries = co_await put_nonempty(repository, std::move(entries));
            table.data = co_await put_nonempty(repository, std::move(data));
            patch(tree, 96, co_await put_object(repository, bytes_of(table)));
        }
    }
    // The tree is complete only now, after its own patches, and its hash goes into the header
    // along with those of the two link objects.
    patch(header, 96, co_await put_nonempty(repository, std::move(tree)));
    patch(header, 160, co_await put_nonempty(repository, std::move(link_list)));
    patch(header, 192, co_await put_nonempty(repository, std::move(link_merge)));
    co_return co_await put_nonempty(repository, std::move(header));
}

// Every reading operation on the first slots of the first blocks, then a change and a write.
void exercise(std::span<const std::uint8_t> input) {
    // A new repository for each input, so that a stored object cannot satisfy a reference in a
    // later one and a replay gives the same result.
    auto repository = std::make_shared<TestRepository>();
    Call call;
    const Hash header = call.run(store(repository, parse(input)));
    auto opened = call.run(State::deserialize(repository, header));
    // Refusing to open a damaged state is a good outcome, as long as the error has a text.
    if (!opened) {
        EXPECT_FALSE(opened.error().message().empty());
        return;
    }
    std::shared_ptr<State> state = opened.value();
    auto tree = call.run(state->tree(repository));
    // The count comes from the input and can be huge, so at most three blocks are visited. If the
    // tree cannot be read, one block is still tried, to run the error paths.
    const std::uint32_t blocks = tree ? std::min<std::uint32_t>(tree.value().block_count, 3) : 1;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        auto block = call.run(state->block_with_nametable(repository, b));
        // Eight slots are tried when the block does not load, so that each operation also meets a
        // block that fails. Otherwise the slot count, itself input, is capped at 24.
        std::uint32_t slots = 8;
        if (block) slots = std::min<std::uint32_t>(block.value()->read().header().slot_count, 24);
        for (std::uint32_t slot = 0; slot < slots; ++slot) {
            // Node indexes count 512 slots to a block: block 1, slot 3 is node 515.
            const std::uint32_t index = b * 512 + slot;
            (void)call.run(state->node(repository, index));
            (void)call.run(state->node_name_clone(repository, index));
            (void)call.run(state->node_path(repository, index));
            (void)call.run(state->node_children(repository, index));
            (void)call.run(state->collect_children_unsorted(repository, index, false, true));
            (void)call.run(state->find_subnode(repository, index, 0x1234));
            (void)call.run(state->node_has_staged_children(repository, index));
            auto making = call.run(drav_revision::state::StateNodeChildrenWithNameIterator::make(state, repository, index));
            if (making) {
                auto it = std::move(making).value();
                // Bounds the test's own loop, so that a sibling chain running in a circle cannot
                // hold it here even if the iterator keeps giving nodes.
                for (int step = 0; step < 600; ++step) {
                    auto next = call.run(it.next());
                    if (!next || !next.value()) break;
                }
            }
        }
        (void)call.run(state->block_file_metadata(repository, b));
    }
    for (std::size_t depth : {0u, 2u}) {
        EventLog log;
        // The dump starts at the root node itself, which has no parent to name, hence INVALID for
        // the walk and for the parent.
        drav_revision::node::NodeWalk walk = drav_revision::node::NodeWalk::start(INVALID);
        (void)in_call(drav_revision::state::dump::dump_node(state, repository, 0, INVALID, {}, walk, 0, depth), &log);
    }
    (void)call.run(state->link_list(repository));
    (void)call.run(state->find_node_link(repository, "a/b/c"));
    (void)call.run(state->find_link_parent_node(repository, "a/b/c", id_of(1)));
    (void)call.run(state->deserialize_link_merge_state(repository));
    (void)call.run(state->delta_block(repository));

    // Changes come after all reads, so the reads see the state just as the input described it. The
    // add may fail on a damaged tree; the marking calls need its index and are then skipped.
    auto added = call.run(state->node_add(repository, 0, "fuzz", file_record("fuzz")));
    if (added) {
        (void)call.run(state->node_mark_dirty(repository, added.value(), NodeFlags::DirtyAdd, false));
        (void)call.run(state->node_mark(repository, added.value(), NodeFlags::StagedAdd, false));
        (void)call.run(state->node_clear_dirty(repository, added.value()));
    }
    // A state of an old release is written by storing every block again; with a block count
    // raised to the limit that is a million blocks in memory, legitimately: such inputs are
    // not written here.
    if (state->has_version_one_header() && state->block_count() > 64) return;
    // Set by hand, because a failed add may have changed nothing and the write should be tried for
    // such a state too.
    state->mark_dirty();
    auto written = call.run(state->serialize(repository));
    // A damaged state may refuse to be written. If the write succeeds, though, the result has to
    // open again, which is the strictest demand made on an input here.
    if (!written) return;
    auto reopened = call.run(State::deserialize(repository, written.value()));
    ASSERT_TRUE(reopened) << reopened.error().message();
    if (added) (void)call.run(reopened.value()->node_path(repository, added.value()));
}

// ---- seeds -------------------------------------------------------------------------------

Section section(Kind kind, Bytes bytes) { return Section{kind, std::move(bytes)}; }

drav_revision::state::StateData seed_header() {
    // The hash fields are left alone here, since store() fills them in when the input is run.
    drav_revision::state::StateData h;
    h.magic = drav_revision::state::STATE_MAGIC;
    h.version = 2;
    return h;
}

// A directory tree with a link, in the current layout.
Bytes seed_current() {
    BlockImage block;
    Node root;
    // The tree is linked by slot number: the root's child is 1 ("d"), whose child is 2 ("a.txt"),
    // whose sibling is 3 ("link"). Nodes 2 and 3 both name 1 as parent.
    root.child = 1;
    block.put(0, root, "");
    Node dir = dir_record("d", NodeFlags::StagedAdd);
    dir.child = 2;
    block.put(1, dir, "d");
    Node file = file_record("", 10, 1);
    file.parent = 1;
    file.sibling = 3;
    block.put(2, file, "a.txt");
    Node link = link_record("", id_of(9), Hash(), 0);
    link.parent = 1;
    block.put(3, link, "link");
    auto tree = drav_revision::state::Tree{};
    // The same reference goes into the link list and into the merge entry, and both name node 3,
    // the link in the block above. That gives the link lookups something that matches.
    drav_revision::state::LinkReference reference;
    reference.id = id_of(9);
    reference.node = 3;
    drav_revision::state::LinkMergeEntry merged;
    merged.node = 3;
    merged.link = reference;
    Bytes merge = {1, 0, 0, 0, 0, 0, 0, 0};
    const Bytes merged_bytes = bytes_of(merged);
    merge.insert(merge.end(), merged_bytes.begin(), merged_bytes.end());
    // The names must follow their block directly, because store() joins a block with the names
    // section that comes next.
    return serialize({section(kHeader, bytes_of(seed_header())), section(kTree, bytes_of(tree)),
                      section(kBlock, block.image()), section(kNames, Bytes(block.names.begin(), block.names.end())),
                      section(kMetadataBlock, bytes_of(drav_revision::state::NodeFileMetadataBlockData{})),
                      section(kLinkList, bytes_of(reference)), section(kLinkMerge, merge)});
}

// Two blocks in the older layouts, with a deprecated name table.
Bytes seed_old_layouts() {
    auto v2 = std::make_unique<drav_revision::node::NodeBlockDataV2>();
    // Clears padding and member defaults as well, so the seed has the same bytes each time it is
    // written.
    std::memset(static_cast<void*>(v2.get()), 0, sizeof *v2);
    const std::uint32_t words[5] = {0, 2, 0, 0, INVALID};
    std::memcpy(v2->header, words, sizeof words);
    v2->nodes[0].child = 1;
    // 512 is the first slot of the second block, so the walk crosses from one layout into the
    // other.
    v2->nodes[1] = {0x18001, 0, 0, 512, 0, 2, 0, 4, {}};
    auto v0 = std::make_unique<drav_revision::node::NodeBlockDataV0>();
    std::memset(static_cast<void*>(v0.get()), 0, sizeof *v0);
    v0->header.slot_count = 2;
    v0->header.next_unused_block = INVALID;
    v0->nodes[0].flags = 1;
    // 513 is slot 1 of this same block, the node set up below.
    v0->nodes[0].sibling = 513;
    std::memcpy(v0->nodes[0].name, "in", 2);
    v0->nodes[0].name_length = 2;
    // Instead of letters, the name bytes of this node hold the 8-byte number 42, which is looked
    // up in the name table.
    v0->nodes[1].flags = 1 | 4;
    const std::uint64_t key = 42;
    std::memcpy(v0->nodes[1].name, &key, 8);
    // Room for 3943 entries of 16 bytes. The entry for 42 begins at byte 672 and repeats the
    // number, so that the lookup finds a match.
    Bytes entries(3943 * 16, 0);
    std::memcpy(entries.data() + key * 16, &key, 8);
    // A length of 3 in four bytes, then the three letters.
    const Bytes data = {3, 0, 0, 0, 'o', 'l', 'd'};
    auto tree = drav_revision::state::Tree{};
    // Must agree with the two block sections below.
    tree.block_count = 2;
    auto header = seed_header();
    // Leads exercise() to the write of an old state, which is still done here because two blocks
    // are well below its limit of 64.
    header.version = 1;
    return serialize({section(kHeader, bytes_of(header)), section(kTree, bytes_of(tree)),
                      section(kBlock, bytes_of(*v2)), section(kNames, Bytes{'v', '2'}), section(kBlock, bytes_of(*v0)),
                      section(kTableEntries, entries), section(kTableData, data)});
}

// A chain that runs in a circle and a node that names itself as parent.
Bytes seed_broken() {
    BlockImage block;
    Node root;
    root.child = 1;
    block.put(0, root, "");
    Node a = dir_record("a");
    // Together with b's sibling of 1 this closes the circle 1, 2, 1, which a walk over the root's
    // children has to break off.
    a.sibling = 2;
    a.child = 3;
    block.put(1, a, "a");
    Node b = file_record("b");
    b.sibling = 1;
    block.put(2, b, "b");
    Node c = file_record("c");
    // Node 3 is its own parent, so building its path by climbing would not reach the root.
    c.parent = 3;
    block.put(3, c, "c");
    return serialize({section(kHeader, bytes_of(seed_header())), section(kTree, bytes_of(drav_revision::state::Tree{})),
                      section(kBlock, block.image()), section(kNames, Bytes(block.names.begin(), block.names.end()))});
}

std::vector<Bytes> corpus() {
    std::vector<Bytes> seeds;
    // Throws when the directory does not exist. The order of the entries is unspecified, so which
    // seed is mutated first can differ between machines.
    for (const auto& entry : fs::directory_iterator(STATE_FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

// One to four edits of the sections' contents; rarely a section dropped or repeated.
Bytes mutate(const Bytes& seed, std::mt19937& rng) {
    std::vector<Section> sections = parse(seed);
    // Also guards the modulo by the number of sections further down.
    if (sections.empty()) return seed;
    // Values around limits that the decoders have to check: 0x1ff to 0x201 surround the 512 slots
    // of a block, 1'000'000 and the next value the block count, and the largest ones tempt index
    // arithmetic to wrap.
    static constexpr std::uint32_t kInteresting[] = {0, 1, 2, 3, 4, 5, 0x10, 0x1f, 0x3f, 0x1ff, 0x200, 0x201,
                                                     1'000'000, 1'000'001, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu,
                                                     0xFFFFFFFFu, 0x8000, 0x8008, 4095, 4096, 0xD37A208E, 0x3C71BF05};
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        Section& s = sections[rng() % sections.size()];
        Bytes& b = s.bytes;
        // The shares out of eight are two for a flipped bit, three for a planted value, and one
        // each for cutting, growing, and dropping or repeating a section.
        switch (rng() % 8) {
            case 0:
            case 1:
                if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 2:
            case 3:
            case 4:
                // Fields are 4-byte aligned: an interesting value in one of the first fields.
                if (b.size() >= 4) {
                    // Half of the time only the first 64 words are candidates, since headers lie
                    // at the front and would seldom be hit in a large block. In 1000 bytes the
                    // window is 64 or 250 words. The size check above keeps it from being zero.
                    const std::size_t window = std::min<std::size_t>(b.size() / 4, rng() % 2 ? 64 : b.size() / 4);
                    const std::size_t at = (rng() % window) * 4;
                    const std::uint32_t v = kInteresting[rng() % std::size(kInteresting)];
                    std::memcpy(b.data() + at, &v, 4);
                }
                break;
            case 5:
                // The new size is below the old one and may be 0, which store() turns into a
                // "none" reference.
                if (!b.empty()) b.resize(rng() % b.size());
                break;
            case 6:
                b.resize(b.size() + 1 + rng() % 16, static_cast<std::uint8_t>(rng()));
                break;
            default:
                // The last remaining section is not dropped but repeated, so the result has at
                // least one section.
                if (rng() % 2 && sections.size() > 1)
                    sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(rng() % sections.size()));
                else
                    sections.push_back(sections[rng() % sections.size()]);
                // Ends the mutation at once, even if more edits were drawn.
                return serialize(sections);
        }
    }
    return serialize(sections);
}

// Runs one input through the same steps as the fuzz loop, for instance the file kept through
// STATE_FUZZ_LAST_INPUT.
TEST(StateFuzz, ReplaysAGivenInput) {
    const char* replay = std::getenv("STATE_FUZZ_REPLAY");
    if (!replay) GTEST_SKIP() << "set STATE_FUZZ_REPLAY=<file> to run one input";
    std::ifstream in(replay, std::ios::binary);
    exercise(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Stands before the fuzz test because GoogleTest runs the tests of a suite in the order of their
// definition by default, so a rewritten corpus is the one read next.
TEST(StateFuzz, SeedsAreWrittenWhenAsked) {
    if (!std::getenv("STATE_FUZZ_WRITE_CORPUS")) GTEST_SKIP() << "set STATE_FUZZ_WRITE_CORPUS=1 to rewrite the corpus";
    fs::create_directories(STATE_FUZZ_CORPUS);
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
             {"current.bin", seed_current()}, {"old_layouts.bin", seed_old_layouts()}, {"broken.bin", seed_broken()}})
        std::ofstream(fs::path(STATE_FUZZ_CORPUS) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(StateFuzz, DecodersSurviveTheCorpusAndItsMutations) {
    const std::vector<Bytes> seeds = corpus();
    // Matches the three seeds written above; fewer means that the corpus is missing or incomplete.
    ASSERT_GE(seeds.size(), 3u);
    for (const Bytes& seed : seeds) exercise(seed);
    const char* seconds_text = std::getenv("DRAV_STATE_FUZZ_SECONDS");
    // Text that is not a number gives 0, in which case the corpus still runs but no mutation does.
    const double seconds = seconds_text ? std::atof(seconds_text) : 4.0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The usual run draws the same random sequence each time, while a run with a chosen time draws
    // a new one. How far the sequence gets depends on the speed of the machine.
    std::mt19937 rng(seconds_text ? std::random_device{}() : 20261217u);
    std::size_t runs = 0;
    // By hand, the input under way is kept in a file, so that a hang can be replayed.
    const char* keep = std::getenv("STATE_FUZZ_LAST_INPUT");
    while (std::chrono::steady_clock::now() < until) {
        // Takes the seeds in turn: with three seeds, run 4 mutates seeds[1].
        const Bytes input = mutate(seeds[runs % seeds.size()], rng);
        // Written before the input runs, and the temporary stream closes at the end of the
        // statement, so the file is complete even if the process then hangs or dies.
        if (keep)
            std::ofstream(keep, std::ios::binary)
                .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        exercise(input);
        ++runs;
        // Stops at the first failure, so that the kept file still holds the input that caused it.
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("%zu mutated inputs\n", runs);
}

}  // namespace
