// Node records, blocks and names without a store: index arithmetic, flag texts, the walk
// guard, name rules, storing and repacking names, releasing slots, the two older block
// layouts and the deprecated name table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drav_revision/nametable/name_table.h"
#include "drav_revision/node/block_versions.h"
#include "drav_revision/node/node_block.h"
#include "drav_storage/content_hash/hash.h"

namespace {

using namespace drav_revision::node;
using drav_revision::nametable::NameTable;

// An index is block * 512 + slot, so 1029 splits into 2 * 512 + 5, and 511 and 512 sit on either
// side of the first block boundary. INVALID is 0xFFFFFFFF, the last slot of block 8388607. It
// therefore splits and joins like an ordinary index, and callers have to test for it before they
// use the parts.
TEST(NodeIndex, SplitsIntoBlockAndSlot) {
    struct Case {
        std::uint32_t index, block, slot;
    };
    for (const Case c : {Case{0, 0, 0}, Case{511, 0, 511}, Case{512, 1, 0}, Case{1029, 2, 5},
                         Case{INVALID, 8388607, 511}}) {
        EXPECT_EQ(block_of(c.index), c.block) << c.index;
        EXPECT_EQ(slot_of(c.index), c.slot) << c.index;
        EXPECT_EQ(node_index(c.block, c.slot), c.index);
    }
}

TEST(NodeFlagsText, NamesWhatIsWhollySetAndAddsABitThenTheRest) {
    struct Case {
        std::uint16_t bits;
        const char* text;
    };
    // A name is printed when its whole mask is set, and masks overlap: 0x20 belongs to both
    // StagedModify (0x30) and DirtyModify (0x28). That is why 0x21 prints File and then the bare
    // rest 0x20, as neither the Staged bit 0x10 nor the Dirty bit 0x8 is there to complete a name.
    // In 0x7ff0 the Dirty bit is missing, so the staged names appear and no dirty one does.
    for (const Case c : {
             Case{0x0, "NodeFlags(0x0)"},
             Case{0x30, "NodeFlags(Staged | StagedModify)"},
             Case{0x8008, "NodeFlags(Dirty | Discarded)"},
             Case{0x0028, "NodeFlags(Dirty | DirtyModify)"},
             Case{0x0021, "NodeFlags(File | 0x20)"},
             Case{0x1c10, "NodeFlags(Staged | StagedMerge | StagedMergeConflict | StagedMergeResolved)"},
             Case{0x0040, "NodeFlags(0x40)"},
             Case{0x7ff0, "NodeFlags(Staged | StagedModify | StagedAdd | StagedDelete | StagedMove | StagedCopy | "
                          "StagedMerge | StagedMergeConflict | StagedMergeResolved | StagedMergeMine | "
                          "StagedMergeTheirs)"},
         }) {
        EXPECT_EQ(NodeFlags(c.bits).to_string(), c.text);
        EXPECT_EQ(NodeFlags::from_bits(c.bits).bits(), c.bits);  // every bit is kept
    }
    // 0x39 is 0x1 + 0x8 + 0x30, so both bits of StagedModify are present. 0x38 holds the Staged
    // bit, but a partial match is not enough for contains to accept StagedAdd. Subtraction clears
    // bits: 0x39 without 0x8 leaves 0x31, and the shared bit 0x20 stays.
    EXPECT_TRUE(NodeFlags(0x39).contains(NodeFlags::StagedModify));
    EXPECT_FALSE(NodeFlags(0x38).contains(NodeFlags::StagedAdd));
    EXPECT_EQ((NodeFlags(0x39) - NodeFlags::Dirty).bits(), 0x31);
}

TEST(NodeRecord, IsItsStoredImageAndPrintsEveryField) {
    std::uint8_t image[96];
    // The pattern gives neighbouring bytes different values, so a moved or swapped field shows up.
    // Bytes 4 to 7 are 29, 36, 43 and 50, or 1d 24 2b 32 in hex, which read as a little-endian
    // word give 0x322b241d. The expected numbers depend on that byte order and on the 96-byte
    // record size.
    for (int i = 0; i < 96; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Node node;
    std::memcpy(&node, image, sizeof node);
    EXPECT_EQ(node._unused, 0x322b241du);   // bytes 4..7 are carried, not cleared
    EXPECT_EQ(node.reserved, 0xdad3ccc5u);  // bytes 28..31
    std::uint8_t back[96];
    std::memcpy(back, &node, sizeof node);
    EXPECT_EQ(std::memcmp(image, back, 96), 0);

    Node plain;
    plain.flags = 0x21;
    plain.child = 3;
    plain.size = 10;
    // Flags are printed as a plain decimal number here, 0x21 as 33, and not with the names that
    // NodeFlags::to_string gives. The zero address shows as 64 hex digits, a dash and 32 more.
    EXPECT_EQ(plain.to_string(),
              "Node { flags: 33, mode: 0, _unused: 0, child: 3, parent: 0, sibling: 0, name_offset: 0, "
              "name_length: 0, reserved: 0, name_hash: 0, size: 10, address: " +
                  std::string(64, '0') + "-" + std::string(32, '0') + " }");
}

Node child_of(std::uint32_t parent) {
    Node node;
    node.parent = parent;
    return node;
}

TEST(WalkStep, StopsAChainThatLeavesItsDirectoryOrRunsInACircle) {
    constexpr std::uint32_t P = 9, A = 20, B = 21, Q = 30;
    {  // A -> B -> A: A, B and A pass, then B is named as its own parent.
        // The guard notices a circle late: A is handed out a second time before the next step
        // fails. Code that acts on the nodes of a chain must therefore cope with seeing one twice
        // before the error arrives.
        NodeWalk walk = NodeWalk::start(P);
        EXPECT_TRUE(walk_step(child_of(P), A, P, walk));
        EXPECT_TRUE(walk_step(child_of(P), B, P, walk));
        EXPECT_TRUE(walk_step(child_of(P), A, P, walk));
        auto failed = walk_step(child_of(P), B, P, walk);
        ASSERT_FALSE(failed);
        // A circle has no error type of its own. It is reported as InvalidNodeHierarchy with
        // actual_parent equal to the node itself, which tells it apart from a child whose record
        // names a different directory, where actual_parent is that directory.
        const auto* hierarchy = failed.error().get<drav_base::error::InvalidNodeHierarchy>();
        ASSERT_NE(hierarchy, nullptr);
        EXPECT_EQ(hierarchy->inner.node, B);
        EXPECT_EQ(hierarchy->inner.expected_parent, P);
        EXPECT_EQ(hierarchy->inner.actual_parent, B);
    }
    {  // A whose sibling is itself: given twice, then the circle.
        NodeWalk walk = NodeWalk::start(P);
        EXPECT_TRUE(walk_step(child_of(P), A, P, walk));
        EXPECT_TRUE(walk_step(child_of(P), A, P, walk));
        auto failed = walk_step(child_of(P), A, P, walk);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "Node 20 has parent 20 but was reached as a child of 9");
    }
    {  // A child that names another directory.
        // The wrong parent is caught on the first step, with no history needed. check_parent_link
        // applies the same parent test without walk state, so it suits a single lookup but cannot
        // notice a circle.
        NodeWalk walk = NodeWalk::start(P);
        auto failed = walk_step(child_of(Q), A, P, walk);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "Node 20 has parent 30 but was reached as a child of 9");
        EXPECT_FALSE(check_parent_link(child_of(Q), A, P));
        EXPECT_TRUE(check_parent_link(child_of(P), A, P));
    }
    {  // A long chain without a circle passes however long it is.
        NodeWalk walk = NodeWalk::start(P);
        // The indices 1001 to 5999 are all different, so nothing repeats. The guard must not use a
        // plain step limit below this length, or large directories would be refused as circles.
        for (std::uint32_t i = 1; i < 5000; ++i) ASSERT_TRUE(walk_step(child_of(P), 1000 + i, P, walk));
    }
}

TEST(NodeName, ValidationRefusesWhatCannotNameAnEntry) {
    // Names holding a NUL are built with an explicit length, because a plain literal would end at
    // the NUL and test "a" instead. Dots are harmless inside a longer name, so "..a" and "a.."
    // pass, and a NUL in the middle passes as well. The empty name must pass because the root's
    // lookup returns it.
    for (const std::string& name : std::vector<std::string>{"", ".", "a.b", "..a", "a..", "名前", std::string("a\0b", 3)})
        EXPECT_TRUE(validate_node_name(name)) << name;
    // Only the exact name ".." is refused among the dotted ones, while a slash or backslash is
    // refused at any of the positions tried. With "\0a" the NUL comes first, unlike the accepted
    // "a\0b". The error text carries the raw name, NUL included.
    for (const std::string& name : std::vector<std::string>{"..", "a/b", "/", "a\\b", std::string("\0a", 2)}) {
        auto refused = validate_node_name(name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().message(), "invalid arguments: invalid node name: " + name);
    }
}

// A fresh block with the names (in order) in slots 1.. and a parent of 0.
std::shared_ptr<NodeBlock> block_with(const std::vector<std::string>& names) {
    auto block = NodeBlock::new_zeroed();
    NodeBlockWriter writer = block->write();
    // Slot 0 belongs to the root, so counting starts at 1 and the first name lands in slot 1. The
    // root record keeps offset 0 and length 0, which reads back as the empty name.
    writer.header().slot_count = 1;
    for (const std::string& name : names) {
        const std::uint32_t slot = writer.header().slot_count++;
        // The two zeros describe the old span of the name, and a length of 0 means there is none
        // to reuse. The store returns the offset and length but leaves the record alone, so the
        // caller has to write both into the node or the name cannot be found.
        auto stored = writer.node_name_store(name, 0, 0);
        EXPECT_TRUE(stored);
        writer.node(slot).name_offset = stored.value().first;
        writer.node(slot).name_length = stored.value().second;
    }
    return block;
}

TEST(NodeName, StoreReusesAnInnerSpanAndAppendsOtherwise) {
    auto block = block_with({"alpha", "beta", "gamma"});  // buffer "alphabetagamma"
    // The spans are alpha at 0, beta at 5 and gamma at 9, and the buffer ends at 14. "BETA"
    // replaces 5 to 9, which ends before 14, and so goes in place. "GAMMA" replaces 9 to 14, which
    // touches the end, and so is appended at 14, leaving the old gamma bytes dead until a repack.
    NodeBlockWriter writer = block->write();
    // Over a span in the middle: reused in place.
    auto inner = writer.node_name_store("BETA", 5, 4);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner.value(), (std::pair<std::uint32_t, std::uint32_t>{5, 4}));
    // Over the last span of the buffer: appended even though it would fit.
    auto last = writer.node_name_store("GAMMA", 9, 5);
    ASSERT_TRUE(last);
    EXPECT_EQ(last.value(), (std::pair<std::uint32_t, std::uint32_t>{14, 5}));
    // An empty name of a new node on a non-empty buffer takes no room.
    auto empty = writer.node_name_store("", 0, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.value(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    const auto names = writer.names();
    EXPECT_EQ(std::string(names.begin(), names.end()), "alphaBETAgammaGAMMA");
    // The mark records that the buffer grew. Replacing names in place leaves no dead bytes,
    // whereas appending can, and node_name_repack is what later removes them and clears the mark.
    EXPECT_NE(writer.header().flags & block_flags::NamesAppended, 0u);
}

TEST(NodeName, StoreStopsAtTheBufferLimit) {
    auto block = NodeBlock::new_zeroed();
    NodeBlockWriter writer = block->write();
    // This leaves four bytes of room below 4194304. Five more would make 4194305 and are refused,
    // while four more fill the buffer exactly, so the limit itself is an allowed size. The refused
    // call must leave the buffer untouched for the later one to fit.
    ASSERT_TRUE(writer.node_name_store(std::string(4'194'300, 'x'), 0, 0));
    auto refused = writer.node_name_store("12345", 0, 0);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().get<drav_base::error::Oversized>(), nullptr);
    EXPECT_EQ(refused.error().message(),
              "Oversized: node name store would grow to 4194305 bytes, exceeds NODE_NAME_MAX_SIZE 4194304");
    EXPECT_EQ(writer.names().size(), 4'194'300u);  // nothing changed
    ASSERT_TRUE(writer.node_name_store("1234", 0, 0));
    EXPECT_EQ(writer.names().size(), NODE_NAME_MAX_SIZE);
}

TEST(NodeName, LookupChecksTheSpanTheTextAndTheRules) {
    auto block = block_with({"one", "two"});  // "onetwo"
    {
        NodeBlockWriter writer = block->write();
        // Two names bring slot_count to 3, so slots 3 and 4 lie beyond the used range. The lookup
        // still answers for slot 3, which shows that it goes by the span in the record and does
        // not check slot_count; callers have to know that the slot is in use.
        writer.node(3).name_offset = 3;  // "two", ending exactly at the buffer end
        writer.node(3).name_length = 3;
        writer.node(4).name_offset = 3;  // one byte further
        writer.node(4).name_length = 4;
    }
    // The end of a span may equal the buffer size: 3 + 3 = 6 is accepted, and 3 + 4 = 7 against a
    // size of 6 is refused.
    EXPECT_EQ(block->node_name_clone(3).value(), "two");
    EXPECT_EQ(block->node_name_ref(1).value().str(), "one");
    EXPECT_EQ(block->node_name_clone(0).value(), "");  // the root
    auto outside = block->node_name_clone(4);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "invalid arguments: node name offset 3 + length 4 exceeds name table size 6");
    {
        NodeBlockWriter writer = block->write();
        // The store takes both bad names without complaint, since text and name rules are checked
        // on lookup. The buffer held 6 bytes, so the first goes to offset 6 and the second to
        // offset 8, and the records below rely on those positions.
        ASSERT_TRUE(writer.node_name_store("\xff\xfe", 0, 0));
        writer.node(5).name_offset = 6;
        writer.node(5).name_length = 2;
        ASSERT_TRUE(writer.node_name_store("..", 0, 0));
        writer.node(6).name_offset = 8;
        writer.node(6).name_length = 2;
    }
    auto not_text = block->node_name_clone(5);
    ASSERT_FALSE(not_text);
    // Bytes that are not UTF-8 count as an internal error, while a readable name that breaks the
    // rules is an invalid argument. Only the start of the first message is compared, which leaves
    // the decoder's own wording free to change.
    EXPECT_TRUE(not_text.error().is_internal());
    EXPECT_EQ(not_text.error().message().rfind("Node name: ", 0), 0u) << not_text.error().message();
    EXPECT_EQ(block->node_name_clone(6).error().message(), "invalid arguments: invalid node name: ..");
}

TEST(NodeName, RepackKeepsLiveNamesAndDropsDeadBytesOnlyWhenNoSlotWasReleased) {
    // The spans are aa at 0, bbb at 2, cccc at 5 and dd at 9, 11 bytes in all. "AAAAAA" does not
    // fit the two bytes of slot 1 and is appended at 11, which makes 17 bytes with the old "aa"
    // and the released "cccc" as dead weight.
    auto block = block_with({"aa", "bbb", "cccc", "dd"});
    {
        NodeBlockWriter writer = block->write();
        // Slot 3 was released before the block was stored: loaded, only the Discarded mark
        // of the record says so.
        writer.node(3).flags = NodeFlags::Discarded.bits();
        // Slot 1 was renamed: its old bytes are dead.
        auto renamed = writer.node_name_store("AAAAAA", 0, 2);
        ASSERT_TRUE(renamed);
        writer.node(1).name_offset = renamed.value().first;
        writer.node(1).name_length = renamed.value().second;
        // Assigning the whole word, not adding a bit, leaves NamesAppended as the sole mark.
        // SlotsDiscarded in particular is absent, and that is the condition under which the repack
        // may drop bytes.
        writer.header().flags = block_flags::NamesAppended;
    }
    // Live names are laid down again in slot order, which makes "AAAAAA", "bbb" and "dd" start at
    // 0, 6 and 9. The flags must end as exactly Modified: NamesAppended is gone, and the changed
    // block is known to need storing.
    block->node_name_repack();
    {
        const NodeBlockReader reader = block->read();
        EXPECT_EQ(std::string(reader.names().begin(), reader.names().end()), "AAAAAAbbbdd");
        EXPECT_EQ(reader.header().flags, block_flags::Modified);
    }
    // Reading through the records shows that the repack moved the offsets along with the bytes.
    // Slot 1 goes from 11 to 0 and slot 2 from 2 to 6, so a stale offset would return other text.
    for (const auto& [slot, name] : std::vector<std::pair<std::uint32_t, std::string>>{{1, "AAAAAA"}, {2, "bbb"}, {4, "dd"}})
        EXPECT_EQ(block->node_name_clone(slot).value(), name);

    // Right after a release in memory the buffer is left alone.
    auto released = block_with({"xx", "yy"});
    {
        NodeBlockWriter writer = released->write();
        // discard_node sets SlotsDiscarded, which holds the repack back even though the next store
        // appends and sets NamesAppended. "zz" replaces the span 2 to 4 at the end of "xxyy" and
        // so goes to offset 4.
        writer.discard_node(0, 1);
        ASSERT_TRUE(writer.node_name_store("zz", 2, 2).value().first == 4);
    }
    released->node_name_repack();
    const NodeBlockReader reader = released->read();
    EXPECT_EQ(std::string(reader.names().begin(), reader.names().end()), "xxyyzz");
    EXPECT_EQ(reader.header().flags & block_flags::Modified, 0u);
}

TEST(DiscardNode, BuildsTheFreeListAndResetsEmptiedBlocks) {
    {  // Block 7 with one used slot: emptied and reset.
        // Releasing the one used slot would make the free count equal the slot count. The block
        // then starts afresh with all three counters at 0 and no free list. The record itself is
        // also cleared, so neither the old child nor the address can be followed.
        auto block = NodeBlock::new_zeroed();
        NodeBlockWriter writer = block->write();
        writer.header().slot_count = 1;
        writer.node(0).address.hash.bytes.fill(9);
        writer.node(0).child = 44;
        writer.discard_node(7, 0);
        EXPECT_EQ(writer.node(0).flags, NodeFlags::Discarded.bits());
        EXPECT_EQ(writer.node(0).child, 0u);
        EXPECT_TRUE(writer.node(0).address.hash.is_zero());
        EXPECT_EQ(writer.header().slot_count, 0u);
        EXPECT_EQ(writer.header().free_count, 0u);
        EXPECT_EQ(writer.header().free_head, 0u);
        EXPECT_NE(writer.header().flags & block_flags::SlotsDiscarded, 0u);
    }
    {  // Block 0: the root's slot stays in use.
        auto block = NodeBlock::new_zeroed();
        NodeBlockWriter writer = block->write();
        // Three slots are used, the root's among them. Releasing slot 2 gives a list of one, ended
        // by INVALID. Releasing slot 1 leaves nothing but the root, so slot_count falls back to 1
        // and the list is dropped, where block 7 went down to 0.
        writer.header().slot_count = 3;
        writer.discard_node(0, 2);
        EXPECT_EQ(writer.header().free_count, 1u);
        EXPECT_EQ(writer.header().free_head, 2u);
        EXPECT_EQ(writer.node(2).sibling, INVALID);
        writer.discard_node(0, 1);
        EXPECT_EQ(writer.header().slot_count, 1u);
        EXPECT_EQ(writer.header().free_count, 0u);
    }
    {  // A full block that gets a free slot is to be pushed onto the unused-block list.
        auto block = NodeBlock::new_zeroed();
        NodeBlockWriter writer = block->write();
        // With all 512 slots used the block has no room, so its first released slot is what makes
        // it usable again and sets UnusedPushPending. Slot 11 then becomes the head and points to
        // 10. Because sibling is reused as the list link, a walk has to read a node's sibling
        // before that node is discarded.
        writer.header().slot_count = 512;
        writer.discard_node(3, 10);
        EXPECT_NE(writer.header().flags & block_flags::UnusedPushPending, 0u);
        writer.discard_node(3, 11);
        EXPECT_EQ(writer.header().free_head, 11u);
        EXPECT_EQ(writer.node(11).sibling, 10u);  // a stack through the siblings
        EXPECT_EQ(writer.header().free_count, 2u);
    }
}

TEST(BlockV2, ConvertsFlagsModeAndChildren) {
    auto v2 = std::make_unique<NodeBlockDataV2>();
    std::memset(static_cast<void*>(v2.get()), 0, sizeof *v2);
    // The words are copied to the start of the header as flags 0x4 and slot count 3, with 6, the
    // next unused block, in fifth place. The version in the result is the converter's own 1 and
    // does not come from these bytes. Header bytes 32 to 63 hold the name buffer hash, hence the
    // expected first byte 32.
    const std::uint32_t header_words[5] = {0x4, 3, 1, 2, 6};
    std::memcpy(v2->header, header_words, sizeof header_words);
    v2->header[20] = 0x77;  // not read
    for (int i = 32; i < 64; ++i) v2->header[i] = static_cast<std::uint8_t>(i);
    v2->nodes[0] = NodeV2{0x0, 5, 0, 0, 0, 0, 0, 0, {}};          // directory: keeps its child
    v2->nodes[1] = NodeV2{0x18101, 9, 0, 7, 3, 4, 55, 100, {}};   // file, dirty, staged, discarded
    v2->nodes[2] = NodeV2{0x10, 8, 0, 0, 0, 0, 0, 0, {}};          // executable
    v2->nodes[3] = NodeV2{0x0000f3ff, 0, 0, 0, 0, 0, 0, 0, {}};   // unnamed bits dropped
    v2->nodes[1].address.hash.bytes.fill(0xAB);
    auto out = std::make_unique<NodeBlockData>();
    convert_block_v2(*v2, *out);
    EXPECT_EQ(out->header.flags, 0x4u);
    EXPECT_EQ(out->header.slot_count, 3u);
    EXPECT_EQ(out->header.next_unused_block, 6u);
    EXPECT_EQ(out->header.version, 1u);
    EXPECT_EQ(out->header.name_buffer_hash.bytes[0], 32);
    EXPECT_EQ(out->nodes[0].child, 5u);
    // The flags are translated bit by bit, not copied: 0x18101 becomes File 0x1, Dirty 0x8, Staged
    // 0x10 and Discarded 0x8000, together 0x8019. Node 3 lacks 0x10000 and comes out without
    // Staged. A file has no children, so its child 9 is cleared, while the directory keeps 5.
    EXPECT_EQ(out->nodes[1].flags, 0x8019);
    EXPECT_EQ(out->nodes[1].child, 0u);
    EXPECT_EQ(out->nodes[1].sibling, 7u);
    EXPECT_EQ(out->nodes[1].name_offset, 3u);
    EXPECT_EQ(out->nodes[1].name_length, 4u);
    EXPECT_EQ(out->nodes[1].name_hash, 55u);
    EXPECT_EQ(out->nodes[1].size, 100u);
    EXPECT_EQ(out->nodes[1].address.hash.bytes[31], 0xAB);
    // The executable bit 0x10 moves out of the flags into mode. Copied across unchanged it would
    // read as Staged, which has the value 0x10 in the current layout.
    EXPECT_EQ(out->nodes[2].flags, 0);
    EXPECT_EQ(out->nodes[2].mode, 1);
    EXPECT_EQ(out->nodes[3].flags, 0x800B);  // File, Link, Dirty and Discarded survive
}

std::unique_ptr<NodeBlockDataV0> v0_block() {
    auto v0 = std::make_unique<NodeBlockDataV0>();
    std::memset(static_cast<void*>(v0.get()), 0, sizeof *v0);
    v0->header.flags = 0x5;
    v0->header.slot_count = 4;
    v0->header.next_unused_block = INVALID;
    return v0;
}

void set_inline(NodeV0& record, std::string_view name) {
    // The name is stored without a terminator, so name_length alone says where it ends. The caller
    // must keep it within the 43 bytes that count as the longest inline name.
    std::memcpy(record.name, name.data(), name.size());
    record.name_length = static_cast<std::uint8_t>(name.size());
}

// Entries (key, name) laid out in a table of `slots` at key % slots, with linear probing.
NameTable table_of(const std::vector<std::pair<std::uint64_t, std::string>>& entries, std::uint64_t slots = 3943) {
    // A table slot is 16 bytes, a key and then the offset of its name, both 8 bytes wide. In the
    // data a name is a 4-byte length followed by its text, so after "last" (4 + 4 bytes) the next
    // offset is 8. Key 0 marks an empty slot and cannot be used as an entry, and there must be
    // fewer entries than slots for the probing to end.
    std::vector<std::uint8_t> slot_bytes(slots * 16, 0), data;
    for (const auto& [key, name] : entries) {
        std::uint64_t at = key % slots;
        while (std::memcmp(slot_bytes.data() + at * 16, "\0\0\0\0\0\0\0\0", 8) != 0) at = (at + 1) % slots;
        const std::uint64_t offset = data.size();
        std::memcpy(slot_bytes.data() + at * 16, &key, 8);
        std::memcpy(slot_bytes.data() + at * 16 + 8, &offset, 8);
        const std::uint32_t length = static_cast<std::uint32_t>(name.size());
        data.insert(data.end(), reinterpret_cast<const std::uint8_t*>(&length),
                    reinterpret_cast<const std::uint8_t*>(&length) + 4);
        data.insert(data.end(), name.begin(), name.end());
    }
    return NameTable(drav_base::Bytes::from_vector(slot_bytes), drav_base::Bytes::from_vector(data));
}

TEST(BlockV0, ConvertsRecordsAndTakesNamesInlineOrFromTheTable) {
    auto v0 = v0_block();
    v0->nodes[1].flags = NodeFlags::File.bits();
    v0->nodes[1].mode = 1;
    v0->nodes[1].parent = 0;
    v0->nodes[1].size = 12;
    set_inline(v0->nodes[1], "inline.txt");
    // Each external record has two keys, the first in its name bytes and the other in second_key.
    // Slot 2 misses on 77 and falls back to 4000, slot 3 finds both and takes the first, and slot
    // 4 finds neither and ends with an empty name, not an error.
    const std::uint64_t absent = 77, present = 4000, first = 5;
    v0->nodes[2].flags = (NodeFlags::File | NodeFlags::ExternalNameDeprecated).bits();
    std::memcpy(v0->nodes[2].name, &absent, 8);
    v0->nodes[2].second_key = present;
    v0->nodes[3].flags = (NodeFlags::File | NodeFlags::ExternalNameDeprecated).bits();
    std::memcpy(v0->nodes[3].name, &first, 8);
    v0->nodes[3].second_key = present;
    v0->nodes[4].flags = (NodeFlags::File | NodeFlags::ExternalNameDeprecated).bits();
    std::memcpy(v0->nodes[4].name, &absent, 8);
    v0->nodes[4].second_key = absent + 1;

    ASSERT_EQ(v0_name_need(*v0).value(), V0NameNeed::name_table);
    const NameTable table = table_of({{present, "second-key-name.bin"}, {first, "a-long-name-from-the-table.psd"}});
    auto out = std::make_unique<NodeBlockData>();
    // The output is filled with 0xEE so that a record or header field the converter skips would
    // stand out. Slot 511, which has no source record, must still come out as a default node.
    std::memset(static_cast<void*>(out.get()), 0xEE, sizeof *out);
    auto names = convert_block_v0(*v0, *out, &table);
    // The names come back as a buffer separate from the block, and the offsets in the records
    // refer to it. The two have to be kept together for the names to be readable.
    ASSERT_TRUE(names);
    const std::string buffer(names.value().begin(), names.value().end());
    auto name_of = [&](std::uint32_t slot) { return buffer.substr(out->nodes[slot].name_offset, out->nodes[slot].name_length); };
    EXPECT_EQ(name_of(1), "inline.txt");
    EXPECT_EQ(name_of(2), "second-key-name.bin");
    EXPECT_EQ(name_of(3), "a-long-name-from-the-table.psd");
    EXPECT_EQ(name_of(4), "");
    EXPECT_EQ(out->nodes[1].name_hash, drav_storage::hash::hash_string("inline.txt"));
    EXPECT_EQ(out->nodes[1].mode, 1);
    EXPECT_EQ(out->nodes[1].size, 12u);
    EXPECT_EQ(out->nodes[2].flags, (NodeFlags::File | NodeFlags::ExternalNameDeprecated).bits());  // mark kept
    // The stored flags 0x5 survive and the conversion adds 0x10000. The name buffer hash is left
    // at zero even though a buffer was produced.
    EXPECT_EQ(out->header.flags, 0x10005u);
    EXPECT_EQ(out->header.slot_count, 4u);
    EXPECT_EQ(out->header.version, 1u);
    EXPECT_TRUE(out->header.name_buffer_hash.is_zero());
    const Node empty{};
    EXPECT_EQ(std::memcmp(&out->nodes[511], &empty, sizeof empty), 0);  // no slot 511 in V0
}

TEST(BlockV0, RefusesUnreadableInlineNamesBeforeLoadingAnyTable) {
    struct Case {
        std::string_view name;
        std::uint8_t length;
        const char* error;
    };
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte. The other two cases
    // hold valid text and fail on length alone, since 44 is one more than the 43 bytes allowed.
    for (const Case c : {Case{"\xc3\x28", 2, "Invalid UTF-8 string"}, Case{"x", 44, "Invalid inline name length"},
                         Case{"x", 255, "Invalid inline name length"}}) {
        auto v0 = v0_block();
        std::memcpy(v0->nodes[1].name, c.name.data(), c.name.size());
        v0->nodes[1].name_length = c.length;
        // A later external name does not make the table load first.
        v0->nodes[2].flags = NodeFlags::ExternalNameDeprecated.bits();
        auto need = v0_name_need(*v0);
        ASSERT_FALSE(need);
        EXPECT_EQ(need.error().message(), c.error);
        auto out = std::make_unique<NodeBlockData>();
        // A null table is acceptable here because slot 1 is refused before slot 2 asks for its
        // external name. The pre-check and the conversion must agree on the error text.
        auto converted = convert_block_v0(*v0, *out, nullptr);
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error().message(), c.error);
    }
    auto v0 = v0_block();
    set_inline(v0->nodes[7], std::string(43, 'n'));  // the longest inline name
    EXPECT_EQ(v0_name_need(*v0).value(), V0NameNeed::inline_only);
}

TEST(NameTable, SizesItsEntryBufferByTheKnownSlotCounts) {
    struct Case {
        std::uint64_t length, slots;
    };
    // The length is divided by 16, rounding down, and the smallest known count that holds the
    // result is chosen. 63088 bytes are exactly 3943 slots, 63100 still round down to 3943, and
    // 63104 are 3944 slots and move up to 33211.
    for (const Case c : {Case{0, 3943}, Case{63088, 3943}, Case{63104, 33211}, Case{63100, 3943},
                         Case{33211 * 16 + 15, 33211}, Case{33212 * 16, 210127}})
        EXPECT_EQ(NameTable::slot_count_for(c.length), c.slots) << c.length;
    EXPECT_EQ(NameTable(drav_base::Bytes::from_vector(std::vector<std::uint8_t>(63088)), {}).entry_bytes(), 63088u);
    // The entry buffer is brought up to the full size of the chosen count, 33211 * 16 = 531376
    // bytes, though 63104 were given. Probing takes keys modulo the slot count, so the buffer must
    // reach that far.
    EXPECT_EQ(NameTable(drav_base::Bytes::from_vector(std::vector<std::uint8_t>(63104)), {}).entry_bytes(), 531376u);
    EXPECT_EQ(NameTable().slot_count(), 3943u);
}

TEST(NameTable, LookupProbesAndGivesNothingForBadEntries) {
    const std::uint64_t slots = 3943;
    // Two keys in the last slot's chain wrap round to slot 0.
    NameTable table = table_of({{slots - 1, "last"}, {2 * slots - 1, "wrapped"}, {10, "ten"}});
    EXPECT_EQ(table.load(slots - 1), "last");
    EXPECT_EQ(table.load(2 * slots - 1), "wrapped");
    EXPECT_EQ(table.load(10), "ten");
    EXPECT_EQ(table.load(11), "");  // an empty slot ends the search
    // Key 0 starts at slot 0, which the wrapped key 7885 occupies: 7885 % 3943 is 3942, and that
    // slot was taken. Since 0 is also the mark of an empty slot, it must not be mistaken for a
    // found entry.
    EXPECT_EQ(table.load(0), "");

    // Offsets and lengths that reach outside the data, and text that is not UTF-8.
    std::vector<std::uint8_t> entries(slots * 16, 0), data = {3, 0, 0, 0, 'a', 'b', 'c', 2, 0, 0, 0, 0xff, 0xfe};
    auto put = [&](std::uint64_t key, std::uint64_t offset) {
        std::memcpy(entries.data() + (key % slots) * 16, &key, 8);
        std::memcpy(entries.data() + (key % slots) * 16 + 8, &offset, 8);
    };
    // The data is 13 bytes long. Offset 11 leaves two bytes where the length word needs four.
    // Offset 1 reads 00 00 00 61, a length of 0x61000000. For key 4, adding 4 to the offset wraps
    // round to 2, so a bounds check that adds first would let it through.
    put(1, 0);
    put(2, 7);                       // not UTF-8
    put(3, 11);                      // length word cut short
    put(4, ~std::uint64_t{0} - 1);   // would overflow
    put(5, 1);                       // length 0x61000000 beyond the data
    NameTable bad(drav_base::Bytes::from_vector(entries), drav_base::Bytes::from_vector(data));
    EXPECT_EQ(bad.load(1), "abc");
    for (std::uint64_t key : {2, 3, 4, 5}) EXPECT_EQ(bad.load(key), "") << key;
}

}  // namespace
