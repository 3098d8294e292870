// Node blocks and their name tables as a state load hands them to the writer: the 128-byte
// header, a little-endian u16 count of the node-record bytes that follow (the rest of the
// records are zero), then the name table. A block whose header the loader accepts never ends
// the process when its names are read or repacked, and repacking keeps every name that read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav_revision/node/node_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace node = drav_revision::node;
    if (size < sizeof(node::NodeBlockHeader) + 2) return 0;
    auto image = std::make_unique<node::NodeBlockData>();
    std::memset(static_cast<void*>(image.get()), 0, sizeof(node::NodeBlockData));
    std::memcpy(&image->header, data, sizeof(node::NodeBlockHeader));
    std::size_t at = sizeof(node::NodeBlockHeader);
    const std::size_t record_bytes =
        std::min<std::size_t>({std::size_t{data[at]} | std::size_t{data[at + 1]} << 8, size - at - 2,
                               sizeof(image->nodes)});
    at += 2;
    std::memcpy(static_cast<void*>(image->nodes), data + at, record_bytes);
    at += record_bytes;
    // What the loader refuses never reaches the writer.
    if (image->header.version > 1 || !node::header_in_bounds(image->header)) return 0;
    image->header.flags &= node::block_flags::KeptOnLoad;
    std::vector<std::uint8_t> names(data + at, data + size);
    auto block = node::NodeBlock::new_with_name(*image, std::move(names));
    const std::uint32_t slots = block->read().header().slot_count;
    std::vector<std::optional<std::string>> before(slots);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        auto name = block->node_name_clone(slot);
        if (name) before[slot] = name.value();
    }
    block->node_name_repack();
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        // A discarded slot's name is not kept: nothing reads it again.
        if (!before[slot] || block->node(slot).is_discarded()) continue;
        auto name = block->node_name_clone(slot);
        if (!name || name.value() != *before[slot]) {
            std::fprintf(stderr, "fuzz finding: repacking lost the name of slot %u\n", slot);
            std::abort();
        }
    }
    return 0;
}
