// The paths a scan marked: a walk down Dirty nodes listing those that carry an action bit.
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/state/scan/scan.h"

namespace drav_revision::state {

using drav_base::Err;

namespace {

// Appends to out in walk order, a folder before what lies below it, and lists only children, so
// the starting node is not reported. A start that is no directory succeeds with out untouched.
// After an error, the paths already pushed stay in out.
StateTask<void> collect_dirty_paths_inner(RelativePath path, std::shared_ptr<State> state, RepositoryRef repository,
                                          std::vector<RelativePath>& out, std::uint32_t node, bool dirty_only) {
    auto reading = state->node(repository, node);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    if (!read.value().is_directory()) co_return StateResult<void>{};
    auto context = interface::try_execution_context();
    // With no execution context the bypass is off, so the ignore and view files apply.
    const bool bypass = context && context->options().force != 0;
    const std::shared_ptr<const filter::Filter> filter = repository->filter();
    node::NodeWalk walk = node::NodeWalk::start(node);
    for (std::uint32_t c = read.value().child; node::is_link_to_node(c);) {
        auto child_reading = state->node(repository, c);
        auto child_read = co_await std::move(child_reading);
        if (!child_read) co_return Err(std::move(child_read).error());
        const Node child = child_read.value();
        if (auto step = node::walk_step(child, c, node, walk); !step) co_return Err(std::move(step).error());
        const std::uint32_t index = c;
        // Advancing here, before the skips below, keeps a continue from visiting the same child
        // again; index holds the child's own number for later use.
        c = child.sibling;
        const NodeFlags flags = child.node_flags();
        // An unmarked child is skipped with its whole subtree, so a mark deep in the tree is found
        // only if each folder above it carries Dirty.
        if (!flags.contains(NodeFlags::Dirty)) continue;
        auto naming = state->node_name_clone(repository, index);
        auto name = co_await std::move(naming);
        if (!name) co_return Err(std::move(name).error());
        const RelativePath child_path = path.push_into_buf(name.value()).freeze();
        const bool is_dir = child.is_directory();
        // Force skips the ignore and view files, never the built-in exclusions.
        const bool excluded = bypass ? filter::Filter::builtin_excludes(child_path, is_dir)
                                     : filter->ignore().excludes(child_path, is_dir) ||
                                           filter->view().excludes(child_path, is_dir);
        if (excluded) continue;
        // With dirty_only a staged child is left out even when it has an action bit, but if it is
        // a directory the walk can still go into it.
        if (flags.intersects(NodeFlags::ActionBits) && !(dirty_only && flags.contains(NodeFlags::Staged)))
            out.push_back(child_path);
        // A deleted or moved folder stands for its content: nothing below it is listed separately.
        if (flags.contains(NodeFlags::DirtyDelete) || flags.contains(NodeFlags::DirtyMove) || !is_dir) continue;
        auto descending = collect_dirty_paths_inner(child_path, state, repository, out, index, dirty_only);
        auto descended = co_await std::move(descending);
        if (!descended) co_return Err(std::move(descended).error());
    }
    co_return StateResult<void>{};
}

}  // namespace

// The path must be that of node, since child paths are built by appending to it, and out must
// outlive the task.
StateTask<void> collect_dirty_paths(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                                    RelativePath path, std::vector<RelativePath>& out) {
    auto walking = collect_dirty_paths_inner(std::move(path), std::move(state), std::move(repository), out, node, false);
    co_return co_await std::move(walking);
}

// Same walk, but children carrying Staged are not listed themselves.
StateTask<void> collect_dirty_only_paths(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                                         RelativePath path, std::vector<RelativePath>& out) {
    auto walking = collect_dirty_paths_inner(std::move(path), std::move(state), std::move(repository), out, node, true);
    co_return co_await std::move(walking);
}

}  // namespace drav_revision::state
