#include "drav_revision/node/node_block.h"

#include <cstdlib>
#include <cstring>

#include "drav_base/allocator/allocator.h"
#include "drav_base/log/log.h"
#include "drav_revision/util/encoding/display_text.h"

namespace drav_revision::node {

namespace {

using drav_base::Err;
namespace kinds = drav_base::error;

[[noreturn]] void bad_slot(std::uint32_t slot) {
    // A slot of 512 or more is a programming error: no caller passes one.
    DRAV_LOG_ERROR("drav_revision::node", "node slot out of range: " + std::to_string(slot));
    std::abort();
}

inline void check_slot(std::uint32_t slot) {
    if (slot >= NODES_PER_BLOCK) bad_slot(slot);
}

// The checked name of a slot, read under a lock the caller holds.
drav_base::Result<std::string_view, NodeNameError> checked_name(const NodeBlockData& data, const NameBuffer& names,
                                                                std::uint32_t slot) {
    check_slot(slot);
    const Node& record = data.nodes[slot];
    const std::uint64_t end = std::uint64_t{record.name_offset} + record.name_length;
    const std::span<const std::uint8_t> buffer = names.bytes();
    if (end > buffer.size())
        return Err(NodeNameError(kinds::InvalidArguments{
            "node name offset " + std::to_string(record.name_offset) + " + length " +
            std::to_string(record.name_length) + " exceeds name table size " + std::to_string(buffer.size())}));
    const auto bytes = buffer.subspan(record.name_offset, record.name_length);
    if (!util::encoding::is_valid_utf8(bytes))
        return Err(NodeNameError::internal_with_context(std::string("invalid utf-8 sequence"), "Node name"));
    std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto valid = validate_node_name(name); !valid) return Err(std::move(valid).error());
    return name;
}

}  // namespace

// ---- NameBuffer --------------------------------------------------------------------------

std::vector<std::uint8_t>& NameBuffer::owned() {
    if (!is_owned_) {
        const auto bytes = stored_.span();
        owned_.reserve(bytes.size());
        owned_.assign(bytes.begin(), bytes.end());
        stored_ = drav_base::Bytes();
        is_owned_ = true;
    }
    return owned_;
}

drav_base::Bytes NameBuffer::shared_copy() const {
    if (!is_owned_) return stored_;
    return drav_base::Bytes::copy_of(owned_);
}

drav_base::Bytes NameBuffer::share() {
    if (is_owned_) {
        stored_ = drav_base::Bytes::from_vector(std::move(owned_));
        owned_ = std::vector<std::uint8_t>();
        is_owned_ = false;
    }
    return stored_;
}

// ---- guards ------------------------------------------------------------------------------

NodeBlockReader::NodeBlockReader(const NodeBlock& block)
    : lock_(block.lock_), data_(&block.image()), names_(&block.names_) {}

const Node& NodeBlockReader::node(std::uint32_t slot) const {
    check_slot(slot);
    return data_->nodes[slot];
}

NodeBlockWriter::NodeBlockWriter(NodeBlock& block)
    : lock_(block.lock_), data_(&block.image()), names_(&block.names_), block_(&block) {}

Node& NodeBlockWriter::node(std::uint32_t slot) {
    check_slot(slot);
    return data_->nodes[slot];
}

drav_base::Result<std::pair<std::uint32_t, std::uint32_t>, NodeNameError> NodeBlockWriter::node_name_store(
    std::string_view name, std::uint32_t old_offset, std::uint32_t old_length) {
    const std::uint64_t buffer_length = names_->size();
    const std::uint64_t name_length = name.size();
    if (name_length <= old_length && std::uint64_t{old_offset} + old_length < buffer_length) {
        std::vector<std::uint8_t>& bytes = names_->owned();
        std::memcpy(bytes.data() + old_offset, name.data(), name.size());
        return std::pair{old_offset, static_cast<std::uint32_t>(name_length)};
    }
    const std::uint64_t grown = buffer_length + name_length;
    if (grown > NODE_NAME_MAX_SIZE)
        return Err(NodeNameError(kinds::Oversized{"node name store would grow to " + std::to_string(grown) +
                                                  " bytes, exceeds NODE_NAME_MAX_SIZE " +
                                                  std::to_string(NODE_NAME_MAX_SIZE)}));
    std::vector<std::uint8_t>& bytes = names_->owned();
    bytes.insert(bytes.end(), name.begin(), name.end());
    data_->header.flags |= block_flags::NamesAppended;
    return std::pair{static_cast<std::uint32_t>(buffer_length), static_cast<std::uint32_t>(name_length)};
}

bool header_in_bounds(const NodeBlockHeader& header) {
    return header.slot_count <= NODES_PER_BLOCK && header.free_count <= header.slot_count &&
           (header.free_count == 0 || header.free_head < NODES_PER_BLOCK);
}

void NodeBlockWriter::node_name_repack() {
    NodeBlockHeader& header = data_->header;
    if ((header.flags & block_flags::NamesAppended) == 0 || (header.flags & block_flags::SlotsDiscarded) != 0 ||
        names_->empty())
        return;
    if (header.slot_count > NODES_PER_BLOCK) bad_slot(header.slot_count);
    const std::span<const std::uint8_t> old = names_->bytes();
    // The names are kept in slot order, each right after the one before. Names appended in the
    // order their slots were handed out already lie so, and then the buffer stays as it is.
    auto kept = [&old](const Node& record) {
        return !record.node_flags().contains(NodeFlags::Discarded) &&
               std::uint64_t{record.name_offset} + record.name_length <= old.size();
    };
    std::uint64_t packed = 0;
    bool in_place = true;
    for (std::uint32_t i = 0; i < header.slot_count; ++i) {
        const Node& record = data_->nodes[i];
        if (!kept(record)) continue;
        in_place = in_place && record.name_offset == packed;
        packed += record.name_length;
    }
    if (!in_place || packed != old.size()) {
        std::vector<std::uint8_t> repacked;
        repacked.reserve(static_cast<std::size_t>(packed));
        for (std::uint32_t i = 0; i < header.slot_count; ++i) {
            Node& record = data_->nodes[i];
            if (!kept(record)) continue;
            const std::uint32_t offset = static_cast<std::uint32_t>(repacked.size());
            repacked.insert(repacked.end(), old.begin() + record.name_offset,
                            old.begin() + record.name_offset + record.name_length);
            record.name_offset = offset;
        }
        *names_ = NameBuffer(std::move(repacked));
    }
    header.flags |= block_flags::Modified;
    header.flags &= 0x1000Bu;
}

void NodeBlockWriter::discard_node(std::uint32_t block_index, std::uint32_t slot) {
    NodeBlockHeader& header = data_->header;
    if (header.free_count == 0 && header.slot_count == NODES_PER_BLOCK) header.flags |= block_flags::UnusedPushPending;
    check_slot(slot);
    Node& record = data_->nodes[slot];
    record.flags = NodeFlags::Discarded.bits();
    record.child = 0;
    record.address = drav_base::Address();
    record.sibling = header.free_count > 0 ? header.free_head : INVALID;
    header.free_head = slot;
    header.free_count += 1;
    header.flags |= block_flags::SlotsDiscarded;
    if (block_index != 0) {
        if (header.slot_count == header.free_count) {
            header.slot_count = 0;
            header.free_count = 0;
            header.free_head = 0;
        }
    } else if (header.slot_count >= 1 && header.slot_count - 1 == header.free_count) {
        // Block 0 keeps the root's slot in use.
        header.slot_count = 1;
        header.free_count = 0;
        header.free_head = 0;
    }
}

// ---- NodeBlock ---------------------------------------------------------------------------

// Blocks read from the store come and go by the thousand in a walk over many revisions: taken
// from the library's allocator, which keeps their pages for the next one, instead of the
// platform's, which hands a freed block's pages back and faults them in again.
std::shared_ptr<NodeBlock> NodeBlock::make_stored() {
    return std::allocate_shared<NodeBlock>(drav_base::allocator::LibraryAllocator<NodeBlock>(), Private{});
}

std::shared_ptr<NodeBlock> NodeBlock::new_zeroed() {
    auto block = std::make_shared<NodeBlock>(Private{});
    std::memset(block->storage_, 0, sizeof(NodeBlockData));
    block->image().header.next_unused_block = INVALID;
    block->image().header.version = 1;
    block->nametable_deserialized_.store(true, std::memory_order_release);
    return block;
}

std::shared_ptr<NodeBlock> NodeBlock::new_with_name(const NodeBlockData& data, std::vector<std::uint8_t> names) {
    auto block = std::make_shared<NodeBlock>(Private{});
    std::memcpy(block->storage_, &data, sizeof(NodeBlockData));
    block->names_ = NameBuffer(std::move(names));
    block->nametable_deserialized_.store(true, std::memory_order_release);
    return block;
}

Node NodeBlock::node(std::uint32_t slot) const {
    check_slot(slot);
    std::shared_lock lock(lock_);
    return image().nodes[slot];
}

drav_base::Result<NodeNameLock, NodeNameError> NodeBlock::node_name_ref(std::uint32_t slot) const {
    std::shared_lock lock(lock_);
    auto name = checked_name(image(), names_, slot);
    if (!name) return Err(std::move(name).error());
    return NodeNameLock(shared_from_this(), std::move(lock), name.value());
}

drav_base::Result<std::string, NodeNameError> NodeBlock::node_name_clone(std::uint32_t slot) const {
    std::shared_lock lock(lock_);
    auto name = checked_name(image(), names_, slot);
    if (!name) return Err(std::move(name).error());
    return std::string(name.value());
}

std::optional<Node> NodeBlock::node_named(std::uint32_t slot, std::string_view name) const {
    check_slot(slot);
    std::shared_lock lock(lock_);
    const Node& record = image().nodes[slot];
    const std::span<const std::uint8_t> buffer = names_.bytes();
    if (record.name_length != name.size() || std::uint64_t{record.name_offset} + record.name_length > buffer.size())
        return std::nullopt;
    if (std::memcmp(buffer.data() + record.name_offset, name.data(), name.size()) != 0) return std::nullopt;
    return record;
}

void NodeBlock::prefetch(std::uint32_t slot, bool name) const {
    if (slot >= NODES_PER_BLOCK) return;
    std::shared_lock lock(lock_);
    const Node& record = image().nodes[slot];
    if (!name) {
        const auto* bytes = reinterpret_cast<const char*>(&record);
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + sizeof(Node) - 1);
        return;
    }
    const std::span<const std::uint8_t> buffer = names_.bytes();
    if (std::uint64_t{record.name_offset} + record.name_length > buffer.size() || record.name_length == 0) return;
    __builtin_prefetch(buffer.data() + record.name_offset);
}

void NodeBlock::install_names(drav_base::Bytes names) {
    std::unique_lock lock(lock_);
    if (nametable_deserialized_.load(std::memory_order_acquire)) return;
    names_ = NameBuffer(std::move(names));
    nametable_deserialized_.store(true, std::memory_order_release);
}

drav_base::Result<void, NodeNameError> validate_node_name(std::string_view name) {
    if (name.empty()) return {};
    bool invalid = name == ".." || name.front() == '\0';
    for (const char c : name) invalid = invalid || c == '/' || c == '\\';
    if (invalid) return Err(NodeNameError(kinds::InvalidArguments{"invalid node name: " + std::string(name)}));
    return {};
}

}  // namespace drav_revision::node
