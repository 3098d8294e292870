// The recursive actions of marking paths dirty: a deleted node with everything below it, an
// addition whose file went away again, and the walk of a directory on disk.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "dirty_steps.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::file::dirty {

using drav_base::Err;

namespace {

// The error number is a parameter because errno may change with the next library call; a caller
// that has clean-up to do saves it first.
DirtyError os_failure(const std::string& context, int error_number) {
    return DirtyError::internal_with_context(drav_error_set::StringError{std::strerror(error_number)}, context);
}

// Clears a node's marks to `kept` under its block's write lock.
DirtyTask<void> keep_flags(const DirtyRun& run, std::uint32_t index, std::uint16_t kept, const char* context) {
    using Out = DirtyResult<void>;
    auto loading = run.staged->block(run.repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(loaded).error(), context)));
    bool newly;
    {
        // The inner scope ends the writer, and its lock with it, before block_modified is called
        // on the state.
        auto writer = loaded.value()->write();
        Node& record = writer.node(node::slot_of(index));
        // `kept` is a mask of the bits that survive, so this can clear marks but never set one.
        // Flags 0x000B with the mask 0x8007 become 0x0003.
        record.flags = static_cast<std::uint16_t>(record.flags & kept);
        newly = !writer.set_modified();
    }
    // Only the change that first turns the block modified reports it to the state; later changes
    // to the same block find it modified already.
    if (newly) run.staged->block_modified(loaded.value(), node::block_of(index));
    run.staged->mark_dirty();
    co_return Out();
}

}  // namespace

// Marks the node first and then its children by recursion. `path` serves only to build the child
// paths that the filters are asked about; the node itself is named by `index`.
DirtyTask<void> dirty_delete(DirtyRun run, RelativePath path, std::uint32_t index) {
    using Out = DirtyResult<void>;
    auto reading = run.staged->node(run.repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(read).error(), "Failed deserializing state node block")));
    const Node record = read.value();
    // A node marked earlier is neither counted nor walked again, so reaching the same directory
    // twice in one run does not raise the count.
    if (record.node_flags().contains(NodeFlags::DirtyDelete)) co_return Out();
    // One is added for each node marked: a directory with two files, none of them excluded, gives
    // three. Relaxed order is enough for a plain tally that guards no other data.
    run.counts->deleted.fetch_add(1, std::memory_order_relaxed);
    auto marking = run.staged->node_mark_dirty(run.repository, index, NodeFlags::DirtyDelete, true);
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(marked).error(), "Failed to mark node as dirty delete")));
    if (!record.is_directory()) co_return Out();
    node::NodeWalk walk = node::NodeWalk::start(index);
    std::uint32_t child = record.child;
    while (node::is_link_to_node(child)) {
        auto child_reading = run.staged->node(run.repository, child);
        auto child_read = co_await std::move(child_reading);
        if (!child_read) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(child_read).error(), "Failed deserializing state node block")));
        const Node child_record = child_read.value();
        auto naming = run.staged->node_name_clone(run.repository, child);
        auto named = co_await std::move(naming);
        if (!named) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(named).error(), "Failed to get child name")));
        const RelativePath child_path = path.join(named.value());
        // An excluded child is passed over with everything below it and keeps its marks. The
        // exclusion is not reported here.
        if (!excluded(run, child_path, child_record.is_directory(), false)) {
            auto deleting = dirty_delete(run, child_path, child);
            auto deleted = co_await std::move(deleting);
            if (!deleted) co_return Out(Err(std::move(deleted).error()));
        }
        // The link is checked before the sibling is followed, so a damaged chain ends in an error
        // instead of leading the walk on.
        if (auto step = node::walk_step(child_record, child, index, walk); !step) {
            co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(step).error(), "Invalid node hierarchy in dirty delete walk")));
        }
        child = child_record.sibling;
    }
    co_return Out();
}

// Takes back a dirty addition in a fixed order: clear its marks, free what is below it, discard
// the node, and only then look at the parent. `record` is a copy from before these steps and
// supplies the child and parent links afterwards.
DirtyTask<void> discard_reverted_add(DirtyRun run, std::uint32_t index) {
    using Out = DirtyResult<void>;
    auto reading = run.staged->node(run.repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(read).error(), "Failed to get staged node")));
    const Node record = read.value();
    // Only an addition marked dirty is taken back; one that staging added stays.
    if (!record.node_flags().contains(NodeFlags::DirtyAdd)) co_return Out();
    // The mask 0x8007 keeps bits 0 to 2 and bit 15 and clears bits 3 to 14.
    auto clearing = keep_flags(run, index, 0x8007, "Failed to get block");
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return Out(Err(std::move(cleared).error()));
    if (record.is_directory()) {
        // The nodes below an added directory are freed with it, so no slot is left unreachable.
        std::uint32_t child = record.child;
        node::NodeWalk walk = node::NodeWalk::start(index);
        // The indices are gathered before anything is freed, because the next sibling is read from
        // a node that the freeing would take away.
        std::vector<std::uint32_t> children;
        while (node::is_link_to_node(child)) {
            auto child_reading = run.staged->node(run.repository, child);
            auto child_read = co_await std::move(child_reading);
            if (!child_read) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(child_read).error(), "Failed to discard reverted dirty add node")));
            if (auto step = node::walk_step(child_read.value(), child, index, walk); !step) {
                co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(step).error(), "Failed to discard reverted dirty add node")));
            }
            children.push_back(child);
            child = child_read.value().sibling;
        }
        for (std::uint32_t c : children) {
            auto freeing = state::node_discard_nopatch(run.staged, run.repository, c, true, true, nullptr);
            auto freed = co_await std::move(freeing);
            if (!freed) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(freed).error(), "Failed to discard reverted dirty add node")));
        }
    }
    auto discarding = state::node_discard_patch(run.staged, run.repository, index);
    auto discarded = co_await std::move(discarding);
    if (!discarded) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(discarded).error(), "Failed to discard reverted dirty add node")));
    run.staged->mark_dirty();
    // The link comes from the copy, since the node itself is gone. A node without a parent has no
    // directory marks to settle.
    if (record.parent != node::INVALID) {
        auto asking = run.staged->node_has_dirty_children(run.repository, record.parent);
        auto asked = co_await std::move(asking);
        if (!asked) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(asked).error(), "Failed to check dirty children")));
        // Asked after the discard, so the node just removed no longer counts. While another dirty
        // child remains, the parent keeps its marks.
        if (!asked.value()) {
            auto parent_reading = run.staged->node(run.repository, record.parent);
            auto parent_read = co_await std::move(parent_reading);
            if (!parent_read) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(parent_read).error(), "Failed to get parent block")));
            const bool staged = parent_read.value().node_flags().contains(NodeFlags::Staged);
            // 0xFFF7 clears bit 3 alone, and 0xFC07 clears bits 3 to 9. Flags of 0x0218 would
            // become 0x0210 under the first mask and 0 under the second, so a staged parent loses
            // less.
            auto parent_clearing = keep_flags(run, record.parent, staged ? 0xFFF7 : 0xFC07, "Failed to get parent block");
            auto parent_cleared = co_await std::move(parent_clearing);
            if (!parent_cleared) co_return Out(Err(std::move(parent_cleared).error()));
        }
    }
    run.counts->deleted.fetch_add(1, std::memory_order_relaxed);
    co_return Out();
}

// Compares a directory in two passes and leaves the decision on each path to dirty_path. With a
// and b on disk and b and c in the current state, the first pass takes a and b and the second
// takes c.
DirtyTask<void> dirty_directory(DirtyRun run, RelativePath path, std::filesystem::path directory) {
    using Out = DirtyResult<void>;
    // First the disk: every entry the filters leave in.
    std::vector<std::string> names;
    {
        // All names are read and the handle is closed before the first co_await, so no directory
        // stays open while the walk goes deeper.
        DIR* handle = ::opendir(directory.c_str());
        if (!handle) co_return Out(Err(os_failure("Failed to read directory " + directory.string(), errno)));
        while (true) {
            // readdir returns null both at the end and on failure, and leaves errno alone at the
            // end. Only a zero set before each call tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(handle);
            if (!entry) {
                // Saved before closedir, which may set errno itself.
                const int error_number = errno;
                ::closedir(handle);
                if (error_number != 0) co_return Out(Err(os_failure("Failed to read directory entry", error_number)));
                break;
            }
            const std::string_view name(entry->d_name);
            // These two entries name the directory itself and its parent and would send the walk
            // in circles.
            if (name == "." || name == "..") continue;
            names.push_back(util::encoding::decode_utf8_lossy(name));
        }
    }
    for (const std::string& name : names) {
        const RelativePath child = path.join(name);
        // The kind of the entry is not looked up at this point; the filters are asked as for a
        // directory, and an exclusion is reported.
        if (excluded(run, child, true, true)) continue;
        auto marking = dirty_path(run, child);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(std::move(marked).error()));
    }
    // Then the current state: its children that the disk no longer has.
    auto finding = run.current->find_node_link(run.repository, std::string(path.as_str()));
    auto found = co_await std::move(finding);
    // A directory that the current state does not hold, or that belongs to another repository, has
    // no recorded children to compare. That is a normal end, not an error.
    if (!found || found.value().node == node::INVALID ||
        found.value().repository.bytes != run.repository->id().bytes) {
        co_return Out();
    }
    auto listing = run.current->node_children(run.repository, found.value().node);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(listed).error(), "Failed to get directory children")));
    for (std::uint32_t child : listed.value()) {
        auto naming = run.current->node_name_clone(run.repository, child);
        auto named = co_await std::move(naming);
        if (!named) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(named).error(), "Failed to get child name")));
        struct stat metadata{};
        // A status of zero means that the entry is still on disk, where the first pass has already
        // met it.
        if (drav_storage::local::path_status((directory / named.value()).c_str(), &metadata, true) == 0) continue;
        auto marking = dirty_path(run, path.join(named.value()));
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(std::move(marked).error()));
    }
    co_return Out();
}

}  // namespace drav_revision::file::dirty
