// The subtree scan: one working-tree entry (a directory, a file, or nothing) against the
// scanned and the reference state, and the entry point over a whole working copy or one path.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <span>

#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/filter/filter.h"
#include "walk.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Err;
using node::INVALID;

namespace {

// Index 0 is the root, which diff_filesystem_ex passes for a whole working copy, so the root
// counts as "not real" here just as INVALID does. Callers that must tell the two apart compare
// with INVALID directly.
bool real(std::uint32_t index) { return index != 0 && index != INVALID; }

// Reports the scanned node as deleted because nothing lies on disk at its path. Without a real
// node on the scanned side there is nothing to delete, and the result stays empty without an
// error; a missing working-copy root ends the same way.
StateTask<SubtreeScanResult> scan_missing(const DiffFilesystemContext& context) {
    SubtreeScanResult result;
    if (!real(context.state_node)) co_return result;
    auto reading = context.state->node(context.repository, context.state_node);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    // The record is copied before the DirtyDelete mark is set, so the change added below carries
    // the node as it stood before this scan touched it.
    const Node record = read.value();
    if (context.mark_dirty) {
        auto marking = context.state->node_mark_dirty(context.repository, context.state_node, NodeFlags::DirtyDelete, true);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Err(std::move(marked).error());
    }
    ChangeSink sink(result.changes);
    auto adding = add_change(sink, NodeChangeState::of(context.repository, context.state, context.state_node, record),
                             NodeChangeState::invalid(context.repository, context.state), context.path, std::nullopt,
                             FileAction::Delete, context.filter_flags);
    auto added = co_await std::move(adding);
    if (!added) co_return Err(std::move(added).error());
    co_return result;
}

// Turns a node lookup into a plain optional: an index that is not real and a read that fails both
// come back as nullopt, so the caller cannot tell them apart and no read error passes through
// here.
rt::Task<std::optional<Node>> optional_node(const std::shared_ptr<State>& state, const RepositoryRef& repository,
                                             std::uint32_t index) {
    if (!real(index)) co_return std::optional<Node>();
    auto reading = state->node(repository, index);
    auto read = co_await std::move(reading);
    co_return read ? std::optional<Node>(read.value()) : std::nullopt;
}

// Settles one entry that is not walked as a directory. It reads both records, takes a shortcut for
// files the reference does not have, and otherwise compares the entry and lets
// handle_single_file_compare_result turn the outcome into changes and statistics.
StateTask<SubtreeScanResult> scan_single_file(const util::fs::DirectoryEntry& entry, const DiffFilesystemContext& context) {
    SubtreeScanResult result;
    ChangeSink sink(result.changes);
    auto scanned_reading = optional_node(context.state, context.repository, context.state_node);
    const std::optional<Node> scanned = co_await std::move(scanned_reading);
    auto base_reading = optional_node(context.base_state, context.base_repository, context.base_node);
    const std::optional<Node> base = co_await std::move(base_reading);
    // The top four bits of st_mode hold the file type: 0x8000 is a regular file and 0x4000 a
    // directory. A file with mode 0x81A4 (octal 100644) gives 0x8000 and is regular; a symbolic
    // link gives 0xA000 and is neither.
    const bool regular = (entry.metadata.st_mode & 0xF000) == 0x8000;
    // A regular file that has a node in the scanned state but none in the reference is an add
    // whatever its content, so it is reported without a comparison. This holds just for a marking
    // scan; otherwise the file goes through the comparison below.
    if (context.mark_dirty && regular && real(context.state_node) && !real(context.base_node) && scanned &&
        scanned->is_file()) {
        auto adding = emit_unstaged_add(context.repository, context.state, context.path, sink, result.stats.added,
                                        *scanned, context.state_node, context.filter_flags);
        auto added = co_await std::move(adding);
        if (!added) co_return Err(std::move(added).error());
        co_return result;
    }
    auto comparing = compare_single_file_against_state(scanned, base, context.repository, entry.metadata, context.path);
    auto compared = co_await std::move(comparing);
    if (!compared) co_return Err(std::move(compared).error());
    change::FileDiffContext file_context{scanned, std::nullopt, context.repository, context.state,
                                         context.state_node, context.mark_dirty, std::nullopt};
    // The reference is asked about this name just when the comparison found nothing to pair a
    // regular file with although the reference side has a node. The answer must be in `replaced`
    // before the outcome is handled; in the other cases that field stays empty.
    if (compared.value() == CompareOutcome::Missing && regular && real(context.base_node)) {
        auto asking = reference_file_left_here(context, context.base_node, context.path.name());
        auto asked = co_await std::move(asking);
        if (!asked) co_return Err(std::move(asked).error());
        file_context.replaced = std::move(asked).value();
    }
    auto handling = handle_single_file_compare_result(file_context, std::nullopt, context.path, sink, result.stats,
                                                      context.filter_flags, compared.value(),
                                                      (entry.metadata.st_mode & 0xF000) == 0x4000);
    auto handled = co_await std::move(handling);
    if (!handled) co_return Err(std::move(handled).error());
    co_return result;
}

// Where the walk would settle an examined entry by its time: the position of the scanned child
// it pairs with, or kNotPassed. `scratch` holds the directory's path; `made`, what was made
// ahead for the entry.
std::uint32_t settled_position(const DiffFilesystemContext& context, const filter::Filter& filter,
                               const StateChildrenNodes& state_nodes, const StateChildrenNodes& base_nodes,
                               const util::fs::DirectoryEntry& entry, util::path::RelativePathBuf& scratch,
                               BlockCache& state_blocks, BlockCache& base_blocks, const TimePrefetch::Made& made) {
    // These two names are left to the walk, whatever their times say.
    if (entry.name == ".drav" || entry.name == ".zorq") return kNotPassed;
    const std::optional<std::size_t> i = made.child;
    if (!i) return kNotPassed;
    // `scratch` is shared by the entries of one part, so the name pushed here has to be taken off
    // again before returning. The early returns above come before the push and therefore need no
    // restoring.
    const util::path::RelativePathBuf::Mark directory_end = scratch.mark();
    scratch.push(entry.name);
    const bool is_dir = (entry.metadata.st_mode & 0xF000) == 0x4000;
    // The filter is asked first: an excluded entry is not settled here even if its times match,
    // and its node is then not looked at.
    const bool settled = !filter.excludes_lowercase(scratch.lowercase(), is_dir, context.filter_flags) &&
                         passes_by_time(context, state_nodes, base_nodes, *i, entry, scratch.lowercase(),
                                        state_blocks, base_blocks, made.record_key());
    scratch.back_to(directory_end);
    return settled ? static_cast<std::uint32_t>(*i) : kNotPassed;
}

// The children of the directory's node on both sides, sorted by name hash.
struct SideLists {
    StateChildrenNodes state_nodes;
    // Without a staged state of its own the working copy scans its current state against
    // itself: one list serves both sides, and this one stays empty.
    StateChildrenNodes base_nodes;
    // Set by collect_sides when both sides name the same node of the same state; base() depends on
    // it.
    bool one_side = false;
    // The side is chosen on each call instead of being kept as a pointer, so the answer stays
    // right after the struct is moved. The reference returned lives only as long as this object.
    const StateChildrenNodes& base() const { return one_side ? state_nodes : base_nodes; }
};

// Lists the children of one node and sorts them. Both sides pass through here and so share one
// order, and positions kept elsewhere, such as those in `seen` and `passed`, count in this sorted
// list and not along the stored sibling chain.
StateTask<StateChildrenNodes> collect_sorted(const RepositoryRef& repository, const std::shared_ptr<State>& state,
                                             std::uint32_t node) {
    auto listing = collect_node_list(repository, state, node);
    auto list = co_await std::move(listing);
    if (!list) co_return Err(std::move(list).error());
    StateChildrenNodes nodes = std::move(list).value();
    named_node_sort(nodes.children);
    co_return nodes;
}

StateTask<SideLists> collect_sides(const DiffFilesystemContext& context) {
    SideLists out;
    auto state_listing = collect_sorted(context.repository, context.state, context.state_node);
    auto state_list = co_await std::move(state_listing);
    if (!state_list) co_return Err(std::move(state_list).error());
    out.state_nodes = std::move(state_list).value();
    // State, node and repository must all agree before one list may stand for both. A whole-copy
    // scan given the same state twice has node 0 on both sides and collects once; with a different
    // reference state the second list is collected below.
    out.one_side = context.base_state == context.state && context.base_node == context.state_node &&
                   context.base_repository == context.repository;
    if (out.one_side) co_return out;
    auto base_listing = collect_sorted(context.base_repository, context.base_state, context.base_node);
    auto base_list = co_await std::move(base_listing);
    if (!base_list) co_return Err(std::move(base_list).error());
    out.base_nodes = std::move(base_list).value();
    co_return out;
}

// Scans one directory in a fixed order: examine the entries in parts if the listing asks for it,
// walk them, wait for the tasks, then apply the discards. `sides` is taken by value because the
// references below point into it and must hold until the coroutine ends.
StateTask<SubtreeScanResult> scan_directory(util::fs::DirectoryListing entries, const DiffFilesystemContext& context,
                                            SideLists sides) {
    const StateChildrenNodes& state_nodes = sides.state_nodes;
    const StateChildrenNodes& base_nodes = sides.base();
    std::vector<std::uint32_t> passed;
    const bool examined_in_parts = entries.by_name();
    if (examined_in_parts) {
        // The parts read the children's names from blocks in memory: their name tables are
        // read first, as the walk would read them for the first child of each block.
        for (const StateChildrenNodes* side : {&sides.state_nodes, &sides.base_nodes}) {
            // One flag per block number, grown as higher blocks turn up, so each block is read
            // once per side. Children in blocks 3, 3 and 5 cause two reads. With a single shared
            // list the base side has no children here and adds none.
            std::vector<std::uint8_t> met;
            for (const NamedNode& child : side->children) {
                const std::uint32_t b = node::block_of(child.index);
                if (b >= met.size()) met.resize(b + 1, 0);
                if (met[b]) continue;
                met[b] = 1;
                auto reading = side->state->block_with_nametable(side->repository, b);
                if (auto read = co_await std::move(reading); !read) co_return Err(std::move(read).error());
            }
        }
        // Each part tries the files it examined by their times, as the walk would.
        const std::shared_ptr<const filter::Filter> filter = context.repository->filter();
        // Returns one position per examined entry, in the order of `found`. Each call has its own
        // scratch path, block caches and prefetch, so calls for different parts share just what
        // they read. The lambda refers to locals of this block and must be finished with before
        // the block ends, which the co_await below ensures.
        auto settle = [&](std::span<const util::fs::DirectoryEntry> found) {
            std::vector<std::uint32_t> out;
            out.reserve(found.size());
            util::path::RelativePathBuf scratch = context.path.push_into_buf("");
            BlockCache state_blocks, base_blocks;
            TimePrefetch prefetch(state_nodes, found, scratch, state_blocks);
            for (std::size_t k = 0; k < found.size(); ++k) {
                // kNotPassed entries are pushed too: leaving one out would shift the later
                // positions away from their entries.
                out.push_back(settled_position(context, *filter, state_nodes, base_nodes, found[k], scratch,
                                               state_blocks, base_blocks, prefetch.before(k)));
            }
            return out;
        };
        auto examining = util::fs::examine_in_parts(entries, settle, passed);
        co_await std::move(examining);
    }

    SubtreeScanResult result;
    ScanTasks tasks;
    std::vector<std::uint32_t> pending_discards;
    // One flag per scanned child, indexed by its position in the sorted list; children of the
    // reference side have no flag here.
    std::vector<std::uint8_t> seen(state_nodes.children.size(), 0);
    BlockCache state_blocks, base_blocks;
    // The walk gets a null pointer when the listing was not examined in parts. That keeps "no
    // times were tried" apart from a list in which no entry passed.
    DirectoryWalk walk{seen, context, state_nodes, base_nodes, tasks, result.changes, result.stats, pending_discards,
                       state_blocks, base_blocks, examined_in_parts ? &passed : nullptr};
    auto walking = walk.run(std::move(entries));
    // A failed walk is not returned at once: its error waits in `walked` until the tasks have been
    // joined below.
    auto walked = co_await std::move(walking);
    // Every task the walk started ends before this directory does.
    std::optional<StateErrors> task_failure;
    while (auto finished = co_await tasks.join_next()) {
        std::optional<StateResult<SubtreeScanResult>> outcome;
        // get() rethrows what a task threw. Catching it here turns the exception into an ordinary
        // error and lets the loop go on to the remaining tasks.
        try {
            outcome.emplace(finished->get());
        } catch (const std::exception& e) {
            outcome.emplace(Err(StateErrors::internal_with_context(std::string(e.what()), "Task failure")));
        }
        // The first failure in the order of joining is kept and later ones are dropped; the loop
        // still runs until no task is left.
        if (!*outcome && !task_failure) task_failure = std::move(*outcome).error();
    }
    // The walk's own error takes precedence over a task's. Both are checked before the discards,
    // so a failed scan applies none of the discards collected for this directory.
    if (!walked) co_return Err(std::move(walked).error());
    if (task_failure) co_return Err(std::move(*task_failure));
    auto discarding = apply_pending_discards(std::move(pending_discards), state_nodes.repository, state_nodes.state);
    auto discarded = co_await std::move(discarding);
    if (!discarded) co_return Err(std::move(discarded).error());
    co_return result;
}

// Registers a block written through `writer` for the next serialisation.
void note_modified(State& state, const BlockRef& block, std::uint32_t block_index, bool newly_modified) {
    // A block that already carried the modified flag was registered when the flag was set, so it
    // is not registered twice. The state itself is marked dirty each time.
    if (newly_modified) state.block_modified(block, block_index);
    state.mark_dirty();
}

// Takes a node index, not a block number, and returns the block that holds the node. Callers find
// the record in it with slot_of on the same index.
StateTask<BlockRef> load(const std::shared_ptr<State>& state, const RepositoryRef& repository, std::uint32_t index) {
    auto loading = state->block(repository, node::block_of(index));
    co_return co_await std::move(loading);
}

}  // namespace

// Lists what lies on disk at the context's path and passes it to the scan for a missing path, a
// file or a directory. The context is taken by value: state_node may be replaced below, and the
// scans called from here hold references to this copy while they are awaited.
StateTask<SubtreeScanResult> diff_filesystem_subtree_impl(DiffFilesystemContext context) {
    instance::WorkingCopy* wc = context.repository->working_copy();
    if (!wc || !wc->root)
        co_return Err(StateErrors(drav_base::error::InvalidArguments{"repository context has no working-tree path"}));
    // A large folder is listed on the blocking pool while the children of its node are
    // collected here: for a folder of thousands both take about as long. A small folder, a file
    // or a missing path is listed here, from the one look at its status that tells which it is
    // (see list_path_now_unless_large), before the children are collected. A scan that may
    // write the working copy takes away the temporaries killed calls left.
    using Listed = drav_base::Result<util::fs::ListedPath, std::string>;
    // Root and path are captured as copies, so the job on the blocking pool does not depend on the
    // context of this coroutine. A folder already described in context.listed is handed on to the
    // folder variant.
    auto list = [root = *wc->root, relative = std::string(context.path.as_str()), left_before = wc->writer_since,
                 folder = context.listed] {
        return folder ? util::fs::list_folder_now(root, relative, left_before, *folder)
                      : util::fs::list_path_now(root, relative, left_before);
    };
    // Turns an exception from either way of listing into the same kind of error value, so a single
    // check further down serves both.
    const auto failed = [&](const std::exception& e) {
        return Listed(Err(std::string("Failed to query file system metadata for path ") + std::string(context.path.as_str()) +
                          ": " + e.what()));
    };
    using Listing = decltype(rt::spawn_blocking(list));
    std::optional<Listing> listing;
    std::optional<Listed> listed;
    try {
        const std::string relative(context.path.as_str());
        listed = context.listed
                     ? util::fs::list_folder_now_unless_large(*wc->root, relative, wc->writer_since, *context.listed)
                     : util::fs::list_path_now_unless_large(*wc->root, relative, wc->writer_since);
    } catch (const std::exception& e) {
        listed.emplace(failed(e));
    }
    // `listed` is still empty only if the folder was judged large; an exception above has filled
    // it with an error. The pool job starts before the children are collected and is awaited
    // after, which lets the two overlap.
    if (!listed) listing.emplace(rt::spawn_blocking(list));
    auto collecting = collect_sides(context);
    auto collected = co_await std::move(collecting);
    if (listing) {
        try {
            listed.emplace(co_await std::move(*listing));
        } catch (const std::exception& e) {
            listed.emplace(failed(e));
        }
    }
    // `collected` is not checked yet. A missing path or a file does not need the children, so an
    // error in collecting them must not end those scans.
    if (!*listed) co_return Err(StateErrors::internal(std::move(*listed).error()));
    util::fs::ListedPath found = std::move(*listed).value();
    if (found.kind == util::fs::ListedPath::Kind::missing) {
        auto scanning = scan_missing(context);
        co_return co_await std::move(scanning);
    }
    if (found.kind == util::fs::ListedPath::Kind::file) {
        const util::fs::DirectoryEntry* entry = &found.file;
        // A new file needs its parent directories in the scanned state before it can be added. For
        // "a/b/new.txt" the chain "a/b" is ensured; a file directly under the root has no such
        // chain.
        if (context.mark_dirty && !real(context.state_node)) {
            if (auto parent = context.path.parent(); parent && !parent->empty()) {
                auto ensuring = ensure_scan_dir_chain(context.repository, context.state, *parent);
                auto ensured = co_await std::move(ensuring);
                if (!ensured) co_return Err(std::move(ensured).error());
            }
        }
        auto scanning = scan_single_file(*entry, context);
        co_return co_await std::move(scanning);
    }
    util::fs::DirectoryListing& entries = found.directory;
    // INVALID is compared directly because index 0 is the valid root. A directory unknown to the
    // scanned state gets its nodes first, so that its entries have a parent to be added under.
    if (context.mark_dirty && context.state_node == INVALID && !context.path.is_root()) {
        auto ensuring = ensure_scan_dir_chain(context.repository, context.state, context.path.as_str());
        auto ensured = co_await std::move(ensuring);
        if (!ensured) co_return Err(std::move(ensured).error());
        context.state_node = ensured.value();
        // The first lists were collected for an INVALID node. They are replaced as a whole, along
        // with any error they held, now that state_node names the directory.
        auto recollecting = collect_sides(context);
        collected = co_await std::move(recollecting);
    }
    // Here the children are needed for the first time, so this is where a failure to collect them
    // ends the scan.
    if (!collected) co_return Err(std::move(collected).error());
    auto scanning = scan_directory(std::move(entries), context, std::move(collected).value());
    co_return co_await std::move(scanning);
}

StateTask<SubtreeScanResult> diff_filesystem_ex(std::optional<RelativePath> path, RepositoryRef repository,
                                                std::shared_ptr<State> state, RepositoryRef base_repository,
                                                std::shared_ptr<State> base_state, ScanLayers layers,
                                                std::uint16_t filter_flags, bool mark_dirty) {
    DiffFilesystemContext context;
    // A null `layers` becomes an empty list, so code that reads the context need not test the
    // pointer.
    context.layers = layers ? std::move(layers) : std::make_shared<const std::vector<ScanLayer>>();
    context.filter_flags = filter_flags;
    context.mark_dirty = mark_dirty;
    // No path and the root path mean the same: both sides start at node 0, with no lookup, link
    // resolution or filter check.
    if (!path || path->is_root()) {
        context.repository = std::move(repository);
        context.state = std::move(state);
        context.state_node = 0;
        context.base_repository = std::move(base_repository);
        context.base_state = std::move(base_state);
        context.base_node = 0;
        auto scanning = diff_filesystem_subtree_impl(std::move(context));
        co_return co_await std::move(scanning);
    }
    // A path the filter leaves out gives an empty, successful result before either state is
    // searched.
    if (repository->filter()->emit_excludes(*path, true, filter_flags)) co_return SubtreeScanResult{};
    const std::string text(path->as_str());
    // Finds the repository, state and node that the path stands for on one side. The captured
    // `text` is reached through the closure, not through the coroutine's frame, so both must stay
    // alive until each call has been awaited, as they do in this function.
    auto resolve = [&text](RepositoryRef r, std::shared_ptr<State> s)
        -> StateTask<std::tuple<RepositoryRef, std::shared_ptr<State>, std::uint32_t>> {
        auto looking = s->find_node_link(r, text);
        auto looked = co_await std::move(looking);
        // A failed lookup goes on as an invalid link instead of ending the scan, since a path may
        // exist on disk or on one side alone.
        NodeLink link = looked ? looked.value() : NodeLink::invalid();
        // A path that names a link node is scanned as the linked directory it shows, as a
        // scan from above the link walks it; the link node itself has no children to pair
        // with the files on disk.
        if (!link.is_invalid() && link.repository.bytes == r->id().bytes) {
            auto reading = s->node(r, link.node);
            auto read = co_await std::move(reading);
            if (read && read.value().is_link()) link = NodeLink::of_record(read.value());
        }
        auto resolving = resolve_link(link, r, s);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Err(std::move(resolved).error());
        co_return std::tuple{resolved.value().first, resolved.value().second, link.node};
    };
    // The sides are resolved separately because the same path may lead through a link on one side
    // and not on the other, ending in different repositories, states and nodes.
    auto scanned_resolving = resolve(std::move(repository), std::move(state));
    auto scanned = co_await std::move(scanned_resolving);
    if (!scanned) co_return Err(std::move(scanned).error());
    auto base_resolving = resolve(std::move(base_repository), std::move(base_state));
    auto base = co_await std::move(base_resolving);
    if (!base) co_return Err(std::move(base).error());
    std::tie(context.repository, context.state, context.state_node) = scanned.value();
    std::tie(context.base_repository, context.base_state, context.base_node) = base.value();
    context.state_path = context.base_path = context.path = *path;
    auto scanning = diff_filesystem_subtree_impl(std::move(context));
    co_return co_await std::move(scanning);
}

// ---- discards -------------------------------------------------------------------------------

StateTask<void> node_discard_patch(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t index) {
    auto node_loading = load(state, repository, index);
    auto node_block = co_await std::move(node_loading);
    if (!node_block) co_return Err(std::move(node_block).error());
    // The copy keeps the parent and sibling that the relinking needs. The node is taken out of its
    // parent's chain first and discarded last. With parent 2 and chain 7 -> 8 -> 9, discarding 7
    // makes 8 the parent's child, while discarding 8 makes 9 the sibling of 7.
    const Node record = node_block.value()->node(node::slot_of(index));
    auto parent_loading = load(state, repository, record.parent);
    auto parent_block = co_await std::move(parent_loading);
    if (!parent_block) co_return Err(std::move(parent_block).error());
    bool unlinked = false;
    if (parent_block.value()->node(node::slot_of(record.parent)).child == index) {
        bool newly;
        {
            // The writer lives in its own scope, so it is gone before the block is registered and
            // before the next writer is opened. The parent, a sibling and the node itself may
            // share a block, and this way no two writers are open on it at once.
            auto writer = parent_block.value()->write();
            writer.node(node::slot_of(record.parent)).child = record.sibling;
            // set_modified returns the flag's earlier value, so `newly` is true just for the first
            // change to the block.
            newly = !writer.set_modified();
        }
        note_modified(*state, parent_block.value(), node::block_of(record.parent), newly);
        unlinked = true;
    } else {
        // The chain is guarded against circles as every sibling walk is.
        node::NodeWalk walk = node::NodeWalk::start(record.parent);
        std::uint32_t member = parent_block.value()->node(node::slot_of(record.parent)).child;
        while (node::is_link_to_node(member)) {
            auto member_loading = load(state, repository, member);
            auto member_block = co_await std::move(member_loading);
            if (!member_block) co_return Err(std::move(member_block).error());
            const Node member_record = member_block.value()->node(node::slot_of(member));
            if (auto step = node::walk_step(member_record, member, record.parent, walk); !step)
                co_return Err(std::move(step).error());
            // The chain links forward only, so the predecessor has to be found by walking from the
            // first child. Its sibling link then skips the node.
            if (member_record.sibling == index) {
                bool newly;
                {
                    auto writer = member_block.value()->write();
                    writer.node(node::slot_of(member)).sibling = record.sibling;
                    newly = !writer.set_modified();
                }
                note_modified(*state, member_block.value(), node::block_of(member), newly);
                unlinked = true;
                break;
            }
            member = member_record.sibling;
        }
    }
    // No link has been written when this is reached, and the node is not discarded: the error
    // reports the chain as it was found.
    if (!unlinked) {
        auto formatting = format_parent_child_chain(state, repository, record.parent);
        const std::string chain = co_await std::move(formatting);
        // "%x" prints at most 8 digits for a 32-bit value; with "0x" and the closing zero that
        // makes 11 bytes, which fit in 16.
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%x", record.flags);
        co_return Err(StateErrors::internal("Discard hierarchy broken: node " + std::to_string(index) +
                                            " (parent=" + std::to_string(record.parent) +
                                            ", sibling_in_node=" + std::to_string(record.sibling) + ", flags=" + flags +
                                            ") not in parent.child chain (observed: " + chain + ")"));
    }
    bool newly;
    {
        auto writer = node_block.value()->write();
        writer.discard_node(node::block_of(index), node::slot_of(index));
        newly = !writer.set_modified();
    }
    note_modified(*state, node_block.value(), node::block_of(index), newly);
    co_return StateResult<void>{};
}

// Discards the collected nodes one at a time. A failure ends the loop, and nodes handled before it
// stay discarded.
StateTask<void> apply_pending_discards(std::vector<std::uint32_t> pending, RepositoryRef repository,
                                       std::shared_ptr<State> state) {
    // std::unique drops only neighbouring duplicates, so the list is sorted first: {9, 4, 9}
    // becomes {4, 9}. A node listed twice is then handled once.
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    for (const std::uint32_t index : pending) {
        auto reading = state->node(repository, index);
        auto read = co_await std::move(reading);
        // A node that cannot be read or is already discarded is passed over, not treated as a
        // failure.
        if (!read || read.value().is_discarded()) continue;
        // The parent is noted before the discard, because the clearing below starts from it.
        // Clearing must come after the unlinking, so that the removed node no longer counts as a
        // dirty child.
        const std::uint32_t parent = read.value().parent;
        auto discarding = node_discard_patch(state, repository, index);
        auto discarded = co_await std::move(discarding);
        if (!discarded) co_return Err(std::move(discarded).error());
        state->mark_dirty();
        // The ancestors lose their Dirty mark up to the first one that still has a dirty child.
        auto clearing = state->clear_dirty_ancestors(repository, parent);
        auto cleared = co_await std::move(clearing);
        if (!cleared) co_return Err(std::move(cleared).error());
    }
    co_return StateResult<void>{};
}

// Writes the parent's child chain as text for an error message, such as "7 -> 8 -> 9". Unreadable
// blocks become part of the text instead of an error, so the report that asked for it is still
// produced.
rt::Task<std::string> format_parent_child_chain(std::shared_ptr<State> state, RepositoryRef repository,
                                                std::uint32_t parent) {
    auto parent_loading = load(state, repository, parent);
    auto parent_block = co_await std::move(parent_loading);
    if (!parent_block) co_return std::string("<parent block unreadable>");
    std::uint32_t current = parent_block.value()->node(node::slot_of(parent)).child;
    if (!node::is_link_to_node(current)) co_return std::string("<empty>");
    std::string text;
    for (std::size_t count = 0; node::is_link_to_node(current); ++count) {
        // After 64 nodes the text is cut off. This also ends the loop on a chain that runs in a
        // circle, which has no other end here.
        if (count == 64) {
            text += " -> \u2026(truncated)";
            break;
        }
        if (count != 0) text += " -> ";
        text += std::to_string(current);
        auto loading = load(state, repository, current);
        auto block = co_await std::move(loading);
        if (!block) {
            text += " -> <unreadable>";
            break;
        }
        current = block.value()->node(node::slot_of(current)).sibling;
    }
    co_return text;
}

}  // namespace drav_revision::state
