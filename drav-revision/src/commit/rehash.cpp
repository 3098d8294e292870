// The directory rehash: every staged directory's hash and size rebuilt from its children's
// 72-byte records, bottom-up from the root, with a check that nothing staged, dirty or deleted
// was left below it.
#include <algorithm>
#include <cstring>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/state/children.h"
#include "forward.h"

namespace drav_revision::commit {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using node::Node;
using node::NodeFlags;

namespace {

#pragma pack(push, 1)
// The record is hashed and compared as raw bytes, so its layout is part of each directory hash:
// changing a field's order, width or default changes the digests of unchanged trees. The reserved
// field stays zero but is hashed too.
struct RehashEntry {
    std::uint64_t name_hash = 0;
    std::uint32_t mode = 0;
    std::uint8_t hash[32] = {};
    std::uint8_t context[16] = {};
    std::uint32_t reserved = 0;
    std::uint64_t size = 0;
};
#pragma pack(pop)
// 8 + 4 + 32 + 16 + 4 + 8 bytes, leaving no room for padding whose contents would get into the
// digest.
static_assert(sizeof(RehashEntry) == 72);

RehashEntry entry_of(const Node& node) {
    RehashEntry entry;
    entry.name_hash = node.name_hash;
    entry.mode = node.mode;
    std::memcpy(entry.hash, node.address.hash.bytes.data(), 32);
    std::memcpy(entry.context, node.address.context.bytes.data(), 16);
    entry.size = node.size;
    return entry;
}

// Serves log text only: a path that cannot be built comes back empty, so the lookup does not
// displace the error the caller is about to return.
rt::Task<std::string> path_or_empty(StateRef state, RepositoryRef repository, std::uint32_t index) {
    auto building = state->node_path(std::move(repository), index);
    auto built = co_await std::move(building);
    co_return built ? built.value() : std::string();
}

std::string hex_flags(std::uint16_t flags) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", flags);
    return text;
}

// Body of one child task. It and rehash_directory call each other, one level of the tree per
// round, and the entry it returns is what the parent directory hashes for this child.
CommitTask<RehashEntry> rehash_directory_recurse(RepositoryRef repository, StateRef state, std::uint32_t index) {
    using Out = CommitResult<RehashEntry>;
    auto rehashing = rehash_directory(repository, state, index);
    if (auto done = co_await std::move(rehashing); !done) co_return Out(Err(std::move(done).error()));
    // The node is read only after its rehash: the copy the parent met while iterating was taken
    // earlier and may hold the old hash and size.
    auto loading = state->block(repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed deserializing state block")));
    node::NodeBlockReader reader(*loaded.value());
    co_return Out(entry_of(reader.node(node::slot_of(index))));
}

}  // namespace

// The subdirectory tasks are joined before this directory's digest is taken, which makes the order
// bottom-up. On failure this directory's node stays as it was, although subdirectories that
// finished may already be written.
CommitTask<void> rehash_directory(RepositoryRef repository, StateRef state, std::uint32_t directory) {
    using Out = CommitResult<void>;
    auto loading = state->block(repository, node::block_of(directory));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed deserializing state block")));
    const state::BlockRef block = loaded.value();
    Node self;
    {
        // The node is copied out and the reader ends here, so this reader is not open while child
        // tasks write nodes that may share the block.
        node::NodeBlockReader reader(*block);
        self = reader.node(node::slot_of(directory));
    }
    // An unchanged directory keeps its hash and size; the root is always rehashed.
    if (directory != 0 && !NodeFlags(self.flags).contains(NodeFlags::Staged)) co_return Out();

    rt::JoinSet<CommitResult<RehashEntry>> tasks;
    std::vector<RehashEntry> entries;
    std::uint64_t total = 0;
    auto opening = state::StateNodeChildrenIterator::make(state, repository, directory);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(opened).error(), "Failed deserializing state block")));
    state::StateNodeChildrenIterator children = std::move(opened).value();
    while (true) {
        auto stepping = children.next();
        auto step = co_await std::move(stepping);
        if (!step) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(step).error(), "Failed deserializing state block")));
        // An empty step ends the children. A directory without any gets the digest of zero bytes
        // and size 0.
        if (!step.value()) break;
        const std::uint32_t index = step.value()->first;
        const Node child = step.value()->second;
        const NodeFlags flags(child.flags);
        if (flags.contains(NodeFlags::StagedDelete)) {
            // Building the path awaits a lookup, so it is done only when the line will be logged;
            // the rehash fails either way.
            if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Warn)) {
                auto pathing = path_or_empty(state, repository, index);
                const std::string path = co_await std::move(pathing);
                DRAV_LOG_WARN(kCommitTarget, "Encountered deleted node " + std::to_string(index) +
                                                 " when rehashing directory node " + std::to_string(directory) + ": " +
                                                 path);
            }
            co_return Out(Err(CommitError::internal("Deleted node remains after nodes were committed")));
        }
        if (flags.contains(NodeFlags::Dirty)) {
            if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) {
                auto pathing = path_or_empty(state, repository, index);
                const std::string path = co_await std::move(pathing);
                DRAV_LOG_DEBUG(kCommitTarget, "Node " + std::to_string(index) + " " + path + " dirty flags not cleared 0x" +
                                                  hex_flags(child.flags) + " address " + child.address.to_string());
            }
            co_return Out(Err(CommitError::internal("Dirty node remain after nodes were committed")));
        }
        if (child.is_file() || child.is_link()) {
            // Checked for files and links alone: a staged directory is normal here, since its own
            // rehash masks its flags, while the deleted and dirty checks above cover directories
            // as well.
            if (flags.contains(NodeFlags::Staged)) {
                if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) {
                    auto pathing = path_or_empty(state, repository, index);
                    const std::string path = co_await std::move(pathing);
                    DRAV_LOG_DEBUG(kCommitTarget, "Node " + std::to_string(index) + " " + path +
                                                      " staged flags not cleared 0x" + hex_flags(child.flags) +
                                                      " address " + child.address.to_string());
                }
                co_return Out(Err(CommitError::internal("Staged node remain after nodes were committed")));
            }
            if (child.is_link()) {
                DRAV_LOG_DEBUG(kCommitTarget, "Rehashing encountered link node " + std::to_string(index) + ", address " +
                                                  child.address.to_string());
            } else if (child.address.hash.is_zero() && child.size != 0) {
                // A zero hash is accepted at size 0 only, where there is no content to address; a
                // file of 10 bytes with a zero hash has content that no address names. Links are
                // exempt.
                co_return Out(Err(CommitError::internal("Node with zero hash remain after nodes were committed")));
            }
            entries.push_back(entry_of(child));
            total += child.size;
        } else {
            // Unstaged directories come here too: their task returns early and hands back the
            // entry they already had, so their children are neither read nor checked.
            tasks.spawn(rt::ObservedTask<CommitResult<RehashEntry>>(rehash_directory_recurse(repository, state, index)));
        }
    }
    std::optional<CommitError> failure;
    while (auto finished = co_await tasks.join_next()) {
        // An exception is kept while the remaining tasks are joined, but an error returned by a
        // task ends the loop at once and so takes precedence over a kept one.
        try {
            auto outcome = finished->get();
            if (!outcome) co_return Out(Err(std::move(outcome).error()));
            entries.push_back(outcome.value());
            total += outcome.value().size;
        } catch (const std::exception& e) {
            failure = internal_text(e.what(), "Recursion task failed");
        }
    }
    if (failure) co_return Out(Err(std::move(*failure)));

    // Ties of the name hash (a collision, or names differing only in case) are broken by the
    // whole record, so that the hash does not depend on completion order.
    std::sort(entries.begin(), entries.end(), [](const RehashEntry& a, const RehashEntry& b) {
        if (a.name_hash != b.name_hash) return a.name_hash < b.name_hash;
        return std::memcmp(&a, &b, sizeof(RehashEntry)) < 0;
    });
    // One hash over all records laid end to end, 216 bytes for three children. The directory's own
    // name and mode are not in it; they enter through its entry in the parent.
    const Hash digest = Hash::hash_buffer(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(entries.data()), entries.size() * sizeof(RehashEntry)));
    bool was_marked = false;
    {
        node::NodeBlockWriter writer(*block);
        Node& node = writer.node(node::slot_of(directory));
        node.address.hash = digest;
        node.size = total;
        // Keeps bits 0 to 3 and bit 15 and clears bits 4 to 14, so 0x8013 becomes 0x8003.
        node.flags = static_cast<std::uint16_t>(node.flags & 0x800F);
        was_marked = writer.set_modified();
    }
    // A block already marked was registered by an earlier write, so only the first change
    // registers it, after the block writer has closed.
    if (!was_marked) {
        state->block_modified(block, node::block_of(directory));
        state->mark_dirty();
    }
    co_return Out();
}

}  // namespace drav_revision::commit
