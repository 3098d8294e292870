// The metadata blobs a changed file-metadata block brings to a state and the content they
// address, and the current branch's metadata blob: what collecting a state's new fragments
// needs beyond the state's own records.
#include <algorithm>
#include <array>

#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/state/collect_addresses.h"
#include "drav_revision/state/fragment_services.h"
#include "drav_revision/state/state.h"
#include "metadata_block_read.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Address;
using drav_base::Err;
using drav_base::Hash;

namespace {

using Addresses = std::vector<Address>;

// No address stands for a block without metadata: the empty block lets the caller compare entries
// without a special case, and each nonzero hash then differs from it.
StateTask<std::unique_ptr<NodeFileMetadataBlockData>> metadata_block(RepositoryRef repository,
                                                                     std::optional<Address> address) {
    if (!address) {
        auto zero = std::make_unique<NodeFileMetadataBlockData>();
        co_return std::move(zero);
    }
    auto reading = io::read_metadata_block(std::move(repository), *address);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(StateErrors::internal_with_context(std::move(read).error(), "Failed to deserialize metadata"));
    co_return std::move(read).value();
}

// The used slots of a node block: below its slot count and not on its free chain.
std::array<bool, node::NODES_PER_BLOCK> used_slots(const node::NodeBlockReader& reader) {
    std::array<bool, node::NODES_PER_BLOCK> used{};
    const auto& header = reader.header();
    for (std::uint32_t i = 0; i < node::NODES_PER_BLOCK && i < header.slot_count; ++i) used[i] = true;
    // The head is used only when free_count says the chain has slots. The count also bounds the
    // loop, so a circular chain still ends, and the mask keeps the index inside the array. With
    // slot_count 5 and a free chain 3, 1, slots 0, 2 and 4 stay used.
    std::uint32_t next = header.free_count > 0 ? header.free_head : node::INVALID;
    for (std::uint32_t step = 0; step < header.free_count && next != node::INVALID; ++step) {
        const std::uint32_t slot = next & (node::NODES_PER_BLOCK - 1);
        used[slot] = false;
        next = reader.node(slot).sibling;
    }
    return used;
}

}  // namespace

// Compares the two metadata blocks slot by slot to find new blobs, reads each blob for the
// addresses it holds, and passes both sets through collect_new_addresses. Here index is the index
// of the node block in the state `to` that the metadata belongs to.
StateTask<Addresses> collect_new_node_metadata_fragments(std::optional<Address> held, Address changed,
                                                         RepositoryRef repository, std::shared_ptr<State> to,
                                                         bool exclude_marked, std::uint32_t index) {
    auto reading_old = metadata_block(repository, held);
    auto old_block = co_await std::move(reading_old);
    if (!old_block) co_return Err(std::move(old_block).error());
    auto reading_new = metadata_block(repository, changed);
    auto new_block = co_await std::move(reading_new);
    if (!new_block) co_return Err(std::move(new_block).error());
    auto loading = to->block(repository, index);
    auto nodes = co_await std::move(loading);
    if (!nodes) co_return Err(std::move(nodes).error());

    Addresses blobs;
    {
        // The reader lives only in this scope, so the node block's lock is not held across the
        // awaits below.
        const auto reader = nodes.value()->read();
        const auto used = used_slots(reader);
        for (std::uint32_t i = 0; i < node::NODES_PER_BLOCK; ++i) {
            const Hash& now = new_block.value()->entries[i].metadata;
            // Skips slots with no metadata, slots whose hash did not change, and unused slots. A
            // free slot can still carry the hash of its former node, which node_add clears only on
            // reuse.
            if (now.is_zero() || now == old_block.value()->entries[i].metadata || !used[i]) continue;
            blobs.push_back(Address::zero_context_hash(now));
        }
    }

    Addresses referenced;
    // Counts address values that ought to end up in referenced. The walk's callback cannot return
    // an error from the coroutine, so a value of the wrong size raises only this count and the
    // comparison after the loop fails. Two good values and one of 20 bytes give 2 against 3.
    std::size_t counted = 0;
    for (const Address& blob : blobs) {
        auto deserializing = metadata::Metadata::deserialize(repository, blob.hash);
        auto record = co_await std::move(deserializing);
        if (!record) {
            co_return Err(StateErrors::internal_with_context(std::move(record).error(), "Failed to deserialize metadata"));
        }
        record.value().walk([&](metadata::Bytes, metadata::Bytes value, metadata::MetadataValueType type) {
            if (type != metadata::MetadataValueType::address) return;
            if (value.size() != 48) {
                ++counted;
                return;
            }
            auto address = metadata::Metadata::to_address(value);
            // A 48-byte value that does not parse or has a zero hash is left out of both the list
            // and the count, so it is skipped without an error.
            if (!address || address.value().hash.is_zero()) return;
            referenced.push_back(address.value());
            ++counted;
        });
    }
    if (referenced.size() != counted) co_return Err(StateErrors::internal("Invalid metadata address"));

    auto expanding_blobs = collect_new_addresses(std::move(blobs), repository, exclude_marked);
    auto out = co_await std::move(expanding_blobs);
    if (!out) co_return Err(drav_error_set::forward_error<StateErrors>(std::move(out).error(), "collecting metadata blobs"));
    auto expanding_referenced = collect_new_addresses(std::move(referenced), repository, exclude_marked);
    auto more = co_await std::move(expanding_referenced);
    if (!more) {
        co_return Err(drav_error_set::forward_error<StateErrors>(std::move(more).error(), "collecting metadata addresses"));
    }
    Addresses result = std::move(out).value();
    result.insert(result.end(), more.value().begin(), more.value().end());
    // std::unique drops only adjacent duplicates, so the sort must come first. Duplicates arise
    // when two slots share a blob, or when a blob is also referenced by another.
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    co_return result;
}

namespace {

// Each missing step gives none and not an error: a repository that is not a RepositoryContext, no
// working copy, an anchor that does not load, or a branch whose metadata hash cannot be read. The
// caller cannot tell these apart.
rt::Task<std::optional<Hash>> current_branch_metadata_hash(RepositoryRef repository) {
    auto context = std::dynamic_pointer_cast<repository::RepositoryContext>(repository);
    if (!context || !context->working_copy()) co_return std::nullopt;
    auto loading = anchor::load_current_anchor(*context->working_copy());
    auto anchored = co_await std::move(loading);
    if (!anchored) co_return std::nullopt;
    auto hashing = branch::metadata_hash(context, anchored.value().branch);
    auto hash = co_await std::move(hashing);
    if (!hash) co_return std::nullopt;
    co_return hash.value();
}

}  // namespace

// Bundles the two functions as pointers, so code that collects fragments can call them through the
// struct; current_branch_metadata_hash has internal linkage and is reached from other files this
// way.
NewFragmentServices repository_fragment_services() {
    NewFragmentServices services;
    services.node_metadata_fragments = &collect_new_node_metadata_fragments;
    services.current_branch_metadata_hash = &current_branch_metadata_hash;
    return services;
}

}  // namespace drav_revision::state
