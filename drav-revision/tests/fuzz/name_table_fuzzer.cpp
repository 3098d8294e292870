// Node blocks of the oldest layout and the deprecated name table that holds their long names,
// as an old state hands them to the loader: the 32-byte header, a little-endian u16 count of
// record bytes that follow (the rest of the 511 records are zero), a u16 count of name-table
// entry bytes, those entries, then the table's text buffer. A block the loader converts and
// accepts reads back, slot by slot, the name of its record: the inline text, or what the table
// gives for the record's keys (or refuses it when no node may have that name); and a table
// lookup gives a length-prefixed text the table holds for the key, or nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drav_revision/nametable/name_table.h"
#include "drav_revision/node/block_versions.h"
#include "drav_revision/node/node_block.h"

#include "fuzz/fuzz_support.h"

namespace {

using vesk::fuzz::finding;

std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Whether `name` is the text of the buffer at some slot's offset that holds `key`.
bool named_by_table(const drav_base::Bytes& entries, const drav_base::Bytes& text, std::uint64_t key,
                    const std::string& name) {
    // The table zero-extends a partial last slot.
    std::vector<std::uint8_t> slots(entries.data(), entries.data() + entries.size());
    slots.resize((slots.size() + 15) / 16 * 16, 0);
    for (std::size_t at = 0; at < slots.size(); at += 16) {
        std::uint64_t slot_key, offset;
        std::memcpy(&slot_key, slots.data() + at, 8);
        std::memcpy(&offset, slots.data() + at + 8, 8);
        if (slot_key != key || offset > text.size() || text.size() - offset < 4 + name.size()) continue;
        std::uint32_t length;
        std::memcpy(&length, text.data() + offset, 4);
        if (length == name.size() && std::memcmp(text.data() + offset + 4, name.data(), name.size()) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace node = drav_revision::node;
    namespace nametable = drav_revision::nametable;
    if (size < sizeof(node::NodeBlockHeaderV0) + 4) return 0;
    auto v0 = std::make_unique<node::NodeBlockDataV0>();
    std::memset(static_cast<void*>(v0.get()), 0, sizeof *v0);
    std::memcpy(&v0->header, data, sizeof v0->header);
    std::size_t at = sizeof v0->header;
    const std::size_t record_bytes = std::min<std::size_t>({u16_at(data + at), size - at - 2, sizeof v0->nodes});
    at += 2;
    std::memcpy(static_cast<void*>(v0->nodes), data + at, record_bytes);
    at += record_bytes;
    std::size_t entry_bytes = 0;
    if (size - at >= 2) {
        entry_bytes = std::min<std::size_t>(u16_at(data + at), size - at - 2);
        at += 2;
    }
    const auto entries = drav_base::Bytes::from_vector(std::vector<std::uint8_t>(data + at, data + at + entry_bytes));
    at += entry_bytes;
    const auto text = drav_base::Bytes::from_vector(std::vector<std::uint8_t>(data + at, data + size));
    const nametable::NameTable table(entries, text);

    auto need = node::v0_name_need(*v0);
    if (!need) return 0;
    auto image = std::make_unique<node::NodeBlockData>();
    auto names = node::convert_block_v0(*v0, *image, need.value() == node::V0NameNeed::name_table ? &table : nullptr);
    if (!names) return 0;
    if (!node::header_in_bounds(image->header)) return 0;  // the loader refuses it
    image->header.flags &= node::block_flags::KeptOnLoad;
    auto block = node::NodeBlock::new_with_name(*image, std::move(names).value());
    const std::uint32_t external = node::NodeFlags::ExternalNameDeprecated.bits();
    for (std::uint32_t slot = 0; slot < node::V0_NODES; ++slot) {
        const node::NodeV0& record = v0->nodes[slot];
        std::string expected;
        if (record.flags & external) {
            expected = table.load(record.first_key());
            if (expected.empty()) expected = table.load(record.second_key);
            if (!expected.empty() && !named_by_table(entries, text, record.first_key(), expected) &&
                !named_by_table(entries, text, record.second_key, expected))
                finding("a table lookup gives a text the table does not hold for the key");
        } else {
            expected.assign(reinterpret_cast<const char*>(record.name), record.name_length);
        }
        auto name = block->node_name_clone(slot);
        // A stored name that no node may have ("..", one with a slash) is refused when read.
        if (!node::validate_node_name(expected)) {
            if (name) finding("a converted block reads a name no node may have");
            continue;
        }
        if (!name) finding("a converted block does not read a name");
        if (name.value() != expected) finding("a converted block reads another name than its record's");
    }
    return 0;
}
