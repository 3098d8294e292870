// Unstaging one node of the in-memory staged state, and through it a directory's subtree:
// staged marks cleared (dirty marks kept), a staged modification given its committed content
// back, a dirty file that the disk shows unchanged made clean, a staged addition of a link
// taken out of the link list and queued for discarding, a staged deletion of a link given its
// link-list entry back, and ancestors left without staged or dirty children cleared as well.
#include <sys/stat.h>

#include "drav_base/log/log.h"
#include "drav_revision/file/unstage.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/link/tracked.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::file::unstage {

using drav_base::Err;
using node::Node;
using node::NodeFlags;
using state::State;

namespace {

constexpr const char* kTarget = "drav_revision::file::unstage";
// Shared message for a failed load of a node block, whether the block is wanted for reading or for
// rewriting.
constexpr const char* kBlock = "Failed deserializing state node block";

// Without an execution context the answer is false, so code run outside a call behaves as if force
// had not been asked for.
bool force_flag() {
    auto context = interface::try_execution_context();
    return context && context->options().force != 0;
}

// Staged marks off; with Dirty the action bits stay (the node is still changed on disk),
// without it they go too.
std::uint16_t staged_clear(std::uint16_t flags) {
    // Worked example: 0x0038 has the Dirty bit (0x0008), so the mask 0x83EF gives 0x0028, which
    // keeps the action bit 0x0020. 0x0030 lacks Dirty, so 0x8007 gives 0. The choice depends on
    // Dirty as it stands on entry, so clearing Dirty first would lose the action bits.
    return static_cast<std::uint16_t>(flags & ((flags & NodeFlags::Dirty.bits()) ? 0x83EF : 0x8007));
}

// Dirty off; without Staged the action bits go too, the merge bits stay.
std::uint16_t dirty_clear(std::uint16_t flags) {
    // 0xFFF7 takes off just 0x0008. 0xFC07 takes off 0x0008 to 0x0200, so 0x0028, the result of
    // unstaging a dirty modification, becomes 0. While the node is still staged the action bits
    // must stay, because they also describe the staged change.
    return static_cast<std::uint16_t>(flags & ((flags & NodeFlags::Staged.bits()) ? 0xFFF7 : 0xFC07));
}

// `kind` is 2 for a link whose staged addition is taken back and 0 for the other nodes reported
// here. Directories get no event, they are just counted. Without an execution context nothing is
// sent.
void send_unstaged(std::string_view path, std::uint32_t kind) {
    if (!interface::try_execution_context()) return;
    DravFileUnstagedNodeEventData data{};
    data.path = interface::string_from(path);
    data.kind = kind;
    interface::send_event(interface::Event::make(DRAV_EVENT_UNSTAGE_NODE, data));
}

// Rewrites node `index` in place under its block's write lock; the new record is what
// `change` makes of the old one. The state is marked dirty on the block's first change unless
// `mark_state` is off.
template <class Change>
UnstageTask<Node> rewrite(RepositoryRef repository, std::shared_ptr<State> state, std::uint32_t index, Change change,
                          bool mark_state = true) {
    using Out = UnstageResult<Node>;
    // The block is loaded before the lock is taken, so no lock is held across a co_await.
    auto loading = state->block(repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(loaded).error(), kBlock)));
    bool newly;
    Node after;
    {
        // The inner scope ends the writer before `block_modified` and `mark_dirty` run on the
        // state. The record is copied out inside it, because the reference must not be used once
        // the writer is gone.
        auto writer = loaded.value()->write();
        Node& record = writer.node(node::slot_of(index));
        change(record);
        after = record;
        // `set_modified` tells whether the block was marked already, so the registration below
        // happens once for a block and not for each node changed in it.
        newly = !writer.set_modified();
    }
    if (newly) {
        state->block_modified(loaded.value(), node::block_of(index));
        if (mark_state) state->mark_dirty();
    }
    // The caller gets the record as rewritten, and reads the new flags or the parent from it
    // without loading the block again.
    co_return Out(after);
}

// The repository and state are taken by reference, and a coroutine frame keeps just the reference.
// Callers must therefore await the task while both are alive, as the callers here do at once.
UnstageTask<Node> read_node(const RepositoryRef& repository, const std::shared_ptr<State>& state, std::uint32_t index) {
    auto reading = state->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return UnstageResult<Node>(Err(drav_error_set::forward_error<UnstageError>(std::move(read).error(), kBlock)));
    co_return UnstageResult<Node>(read.value());
}

// A staged deletion of a link taken back: the link-list entry the committed state holds for
// it returns to the staged state's list.
UnstageTask<void> restore_link_entry(const UnstageRun& run, const Node& link, std::uint32_t index) {
    using Out = UnstageResult<void>;
    const drav_base::Context linked = link.address.context;
    // The entry is looked up in the committed state, since the staged list may have lost it when
    // the deletion was staged.
    auto finding = run.current->link_find(run.repository, linked, index);
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(found).error(), "Failed to find link registry entry")));
    auto listing = run.staged->link_list(run.repository);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(listed).error(), "Failed to restore link registry entry")));
    std::vector<state::LinkReference> links = listed.value();
    bool present = false;
    for (state::LinkReference& entry : links) {
        // Entries are matched by id first, as several link nodes can point into the same
        // repository. An entry with the same id but another node does not count as present, yet
        // its signature must agree with the committed one, or the call fails before the list is
        // changed.
        if (entry.id != found.value().id) continue;
        if (entry.signature != found.value().signature) co_return Out(Err(UnstageError::internal("Link divergence")));
        if (entry.node == index) {
            present = true;
            break;
        }
    }
    if (!present) {
        // The committed entry is copied, tied to this node and stripped of all flags but the
        // lowest bit: flags 3 would come back as 1, flags 2 as 0.
        state::LinkReference entry = found.value();
        entry.node = index;
        entry.flags &= 1u;
        entry.reserved = 0;
        links.push_back(entry);
    }
    run.staged->set_modified_link_list(std::move(links));
    co_return Out();
}

// A staged addition of a link taken back: its entry leaves the staged link list.
UnstageTask<void> remove_link_entry(const UnstageRun& run, const Node& link, std::uint32_t index) {
    using Out = UnstageResult<void>;
    const drav_base::Context linked = link.address.context;
    DRAV_LOG_DEBUG("drav_revision::state",
                   "Remove link with ID " + linked.to_string() + ", local node " + std::to_string(index));
    auto listing = run.staged->link_list(run.repository);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(listed).error(), "Failed to remove link registry entry")));
    std::vector<state::LinkReference> links = listed.value();
    // Both id and node must match. With the id alone, the entry of another link node into the same
    // repository could be erased instead.
    auto it = std::find_if(links.begin(), links.end(),
                           [&](const state::LinkReference& e) { return e.id == linked && e.node == index; });
    if (it == links.end()) {
        // A missing entry is an error, not a no-op. The caller removes the entry before it touches
        // the node, so the staged marks are still in place when this is returned.
        co_return Out(Err(UnstageError(kinds::LinkNotFound{})));
    }
    links.erase(it);
    run.staged->set_modified_link_list(std::move(links));
    co_return Out();
}

// Ancestors without staged children lose their staged marks, up to and including the root;
// the climb stops at a staged addition.
UnstageTask<void> staged_ascent(const UnstageRun& run, std::uint32_t start) {
    using Out = UnstageResult<void>;
    // The caller must have cleared the starting child's own marks first, otherwise its parent
    // still counts a staged child and the climb ends at once. Node 0 is the root, and a start of
    // INVALID does nothing.
    for (std::uint32_t ancestor = start; ancestor != node::INVALID;) {
        auto asking = run.staged->node_has_staged_children(run.repository, ancestor);
        auto asked = co_await std::move(asking);
        if (!asked) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(asked).error(), "Failed to check node children")));
        if (asked.value()) break;
        auto reading = read_node(run.repository, run.staged, ancestor);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(std::move(read).error()));
        // An added directory is a staged change in its own right, even with no staged children
        // left, so it keeps its marks, and its ancestors keep theirs because of it.
        if (read.value().node_flags().contains(NodeFlags::StagedAdd)) break;
        auto writing = rewrite(run.repository, run.staged, ancestor, [](Node& n) { n.flags = staged_clear(n.flags); });
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(std::move(written).error()));
        if (ancestor == 0) break;
        ancestor = read.value().parent;
    }
    co_return Out();
}

// Ancestors without dirty children lose their dirty marks; the root is never changed here.
UnstageTask<void> dirty_ascent(const UnstageRun& run, std::uint32_t start) {
    using Out = UnstageResult<void>;
    // The climb goes on only while the current ancestor has no dirty children. With a file at
    // a/b/f made clean, b is cleared, then a if b was its last dirty child, and the loop ends on
    // reaching node 0.
    for (std::uint32_t ancestor = start; ancestor != 0 && ancestor != node::INVALID;) {
        auto asking = run.staged->node_has_dirty_children(run.repository, ancestor);
        auto asked = co_await std::move(asking);
        if (!asked) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(asked).error(), "Failed to check node children")));
        if (asked.value()) break;
        auto writing = rewrite(run.repository, run.staged, ancestor, [](Node& n) { n.flags = dirty_clear(n.flags); });
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(std::move(written).error()));
        ancestor = written.value().parent;
    }
    co_return Out();
}

// A dirty file whose working copy holds the committed content again becomes clean.
UnstageTask<bool> unchanged_on_disk(const UnstageRun& run, const Node& base, const RelativePath& path) {
    using Out = UnstageResult<bool>;
    const auto root = run.repository->require_path();
    if (!root) co_return Out(Err(UnstageError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    struct stat metadata {};
    // A path that cannot be read, or that is no longer a regular file, counts as changed, so the
    // node stays dirty. This is an answer and not an error.
    if (drav_storage::local::path_status(path.to_absolute_path(root.value()).c_str(), &metadata, true) != 0 || !S_ISREG(metadata.st_mode)) {
        co_return Out(false);
    }
    // The comparison is with the committed record `base`, not the staged one, because clean means
    // equal to what is committed.
    auto checking = state::is_file_modified(run.repository, base, path, state::file_times(metadata),
                                            static_cast<std::uint64_t>(metadata.st_size), false);
    auto checked = co_await std::move(checking);
    if (!checked) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(checked).error(), "Failed to check if file was modified")));
    co_return Out(!checked.value().modified);
}

// The text of `path` below the run's mount point.
std::string below_base(const UnstageRun& run, const RelativePath& path) {
    const std::string_view text = path.as_str();
    const std::string_view base = run.base.as_str();
    if (base.empty()) return std::string(text);
    if (text.size() <= base.size()) return std::string();
    // The extra 1 skips the separator: with base "libs/net" (8 characters), "libs/net/src/a.c"
    // gives "src/a.c". The mount point itself gives an empty string. That `path` lies below the
    // base is not checked here, so callers must ensure it.
    return std::string(text.substr(base.size() + 1));
}

// The run inside the link node `index` (record `link`) of `run`'s repository, mounted at
// `link_path`: the linked state the call's tracker shares, and as its base the committed
// revision that state was staged from.
UnstageTask<UnstageRun> linked_run(const UnstageRun& run, std::uint32_t index, Node link, RelativePath link_path) {
    using Out = UnstageResult<UnstageRun>;
    DRAV_LOG_DEBUG(kTarget, "Transition into linked repository: from " + run.repository->id().to_string() + " to " +
                                link.address.context.to_string() + ", node=" + std::to_string(index));
    auto entering = link::enter_link(run.links, run.repository, index, link, link_path);
    auto entered = co_await std::move(entering);
    if (!entered) {
        co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(entered).error(), "Failed to deserialize revision state " + link.address.hash.to_string())));
    }
    auto repository = std::dynamic_pointer_cast<repository::RepositoryContext>(entered.value().first);
    if (!repository) co_return Out(Err(UnstageError::internal("Failed to unstage link nodes")));
    const std::shared_ptr<State>& staged = entered.value().second;
    // A staged state with revision number 0 and a parent is compared with that parent. Otherwise
    // the state's own revision is loaded as the base, for example when the number is 7, or when it
    // is 0 and the parent hash is zero.
    const drav_base::Hash base_hash =
        staged->revision_number() == 0 && !staged->parent_self().is_zero() ? staged->parent_self() : staged->revision();
    auto loading = State::deserialize(repository, base_hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(loaded).error(), "Failed to deserialize revision state " + base_hash.to_string())));
    // `discard`, `counts` and `links` are handed on from the outer run, so work inside the link
    // adds to the same totals and the same queue. The mount path and the link's child become the
    // new base and base node, from which lookups in the linked repository start.
    co_return Out(UnstageRun{repository, loaded.value(), staged, run.discard, run.counts, run.options, run.links,
                             std::move(link_path), link.child});
}

// The run of the link that holds `path` (whose node lies in `linked`): the nearest link node
// above the path pointing into that repository.
UnstageTask<UnstageRun> linked_run_above(const UnstageRun& run, const RelativePath& path, drav_base::Context linked) {
    using Out = UnstageResult<UnstageRun>;
    RelativePath above = path;
    // The search goes upwards one component at a time. For "a/l/x/y" with the link at "a/l" it
    // tries "a/l/x", passes over it because that node lies in another repository, and then finds
    // "a/l". It stops at the run's own mount point, since links above that do not belong to this
    // repository.
    while (!above.is_root()) {
        above.pop();
        if (above.as_str().size() <= run.base.as_str().size()) break;
        auto finding = run.staged->find_relative_node_link(run.repository, below_base(run, above), run.base_node);
        auto found = co_await std::move(finding);
        if (!found) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(found).error(), "Failed to find subnode")));
        if (found.value().node == node::INVALID || found.value().repository.bytes != run.repository->id().bytes) continue;
        auto reading = read_node(run.repository, run.staged, found.value().node);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(std::move(read).error()));
        // Being a link is not enough: it has to point into the repository where the node was
        // found, or the nested run would look for the path in the wrong state.
        if (!read.value().is_link() || read.value().address.context != linked) continue;
        auto entering = linked_run(run, found.value().node, read.value(), above);
        co_return co_await std::move(entering);
    }
    co_return Out(Err(UnstageError::internal_with_context(drav_error_set::StringError{"no link above " + std::string(path.as_str())},
                                                          "Failed to find subnode")));
}

}  // namespace

DravFileUnstageCountData UnstageCounts::event_data() const {
    DravFileUnstageCountData data{};
    data.directories = directories.load();
    data.reserved = reserved.load();
    data.files = files.load();
    data.links = links.load();
    // The total is summed from the values just copied, not from the counters again, so it agrees
    // with the four fields even if other work raises a counter in the meantime.
    data.total = data.directories + data.reserved + data.files + data.links;
    return data;
}

void DiscardMap::add(const drav_base::Context& repository, std::uint32_t node) {
    std::lock_guard guard(mutex_);
    nodes_[repository].push_back(node);
}

std::map<drav_base::Context, std::vector<std::uint32_t>> DiscardMap::take() {
    std::lock_guard guard(mutex_);
    // The whole map is swapped for an empty one under the lock, so a queued node is handed out
    // once, and later additions go into a fresh map.
    return std::exchange(nodes_, {});
}

// The parameters are taken by value because they live in the coroutine frame across each co_await.
// Copies of the run still point to the same states, counters and discard queue.
UnstageTask<void> unstage_node(UnstageRun run, std::string name, RelativePath path) {
    using Out = UnstageResult<void>;
    if (name.empty() || name == ".") co_return Out();
    if (name == ".drav" || name == ".zorq") {
        DRAV_LOG_DEBUG(kTarget, "Ignore dot directory " + name);
        co_return Out();
    }
    const bool force = force_flag();
    // Force skips the ignore and view sets, never the built-in exclusions.
    const bool excluded = force ? filter::Filter::builtin_excludes(path, true)
                                : run.repository->filter()->emit_excludes(path, true, 3);
    if (excluded) {
        DRAV_LOG_DEBUG(kTarget, "Node excluded by filter: " + std::string(path.as_str()));
        co_return Out();
    }
    auto finding = run.base.is_root()
                       ? run.staged->find_node_link(run.repository, std::string(path.as_str()))
                       : run.staged->find_relative_node_link(run.repository, below_base(run, path), run.base_node);
    auto found = co_await std::move(finding);
    if (!found) {
        // A path the staged state does not know has nothing to unstage and ends in success, as
        // does an INVALID index below. Other lookup errors are passed on.
        if (found.error().template get<kinds::NodeNotFound>()) {
            DRAV_LOG_DEBUG(kTarget, "Node " + name + " with path " + std::string(path.as_str()) + " not valid");
            co_return Out();
        }
        co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(found).error(), "Failed to find subnode")));
    }
    const std::uint32_t index = found.value().node;
    if (index == node::INVALID) {
        DRAV_LOG_DEBUG(kTarget, "Node " + name + " with path " + std::string(path.as_str()) + " not valid");
        co_return Out();
    }
    // A node inside a link is unstaged in the linked state the call's tracker shares; the
    // link is re-pinned to that state when the call ends.
    if (found.value().repository.bytes != run.repository->id().bytes) {
        // The nested call works on a run whose repository is the one the node was found in, so it
        // gets past this check and unstages the node there. The change is noted before the result
        // is returned, even on failure, since part of the linked state may already be rewritten.
        auto entering = linked_run_above(run, path, drav_base::Context(found.value().repository.bytes));
        auto entered = co_await std::move(entering);
        if (!entered) co_return Out(Err(std::move(entered).error()));
        auto nested = unstage_node(entered.value(), std::move(name), path);
        auto done = co_await std::move(nested);
        link::note_change(run.links, entered.value().repository, entered.value().staged);
        co_return done;
    }

    auto loading = run.staged->block_with_nametable(run.repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(loaded).error(), kBlock)));
    // This is a copy from before the change. Type, parent, child and the staged action are read
    // from it below, whereas `flags` follows the rewrites.
    const Node staged = loaded.value()->node(node::slot_of(index));
    DRAV_LOG_DEBUG(kTarget, "Found node " + std::to_string(index));
    // Without force an unmarked directory also ends the descent, so staged nodes below it would
    // not be reached. This relies on ancestors keeping their staged mark as long as they have
    // staged children, the rule `staged_ascent` observes.
    if (!staged.node_flags().contains(NodeFlags::Staged) && !force) {
        DRAV_LOG_DEBUG(kTarget, "Node " + std::to_string(index) + " is not staged");
        co_return Out();
    }

    std::uint16_t flags = staged.flags;
    const bool staged_delete = staged.node_flags().contains(NodeFlags::StagedDelete);
    if (staged.node_flags().contains(NodeFlags::StagedAdd)) {
        if (staged.is_link()) {
            DRAV_LOG_DEBUG(kTarget, "Discarding staged-add link " + std::to_string(index));
            // The link-list entry goes first, because it can be missing and the call must then
            // fail with the node unchanged. The node is queued for discarding last, after its
            // marks are off.
            auto removing = remove_link_entry(run, staged, index);
            auto removed = co_await std::move(removing);
            if (!removed) co_return Out(Err(std::move(removed).error()));
            // The link counter covers just these taken-back additions. Other link nodes are
            // counted as files further down.
            run.counts->links.fetch_add(1);
            send_unstaged(path.as_str(), 2);
            auto writing = rewrite(run.repository, run.staged, index, [](Node& n) { n.flags = staged_clear(n.flags); },
                                   false);
            auto written = co_await std::move(writing);
            if (!written) co_return Out(Err(std::move(written).error()));
            run.discard->add(run.repository->id(), index);
            co_return Out();
        }
        DRAV_LOG_DEBUG(kTarget, "Unstaging staged add " + std::to_string(index) + ": keep as dirty add");
        auto writing = rewrite(run.repository, run.staged, index, [](Node& n) { n.flags = staged_clear(n.flags); });
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(std::move(written).error()));
        flags = written.value().flags;
        // What lies below an added directory was staged along with it, so the subtree is demoted
        // too. This happens before `single_node` is looked at, so that option does not leave
        // staged children under an unstaged directory.
        if (staged.is_directory()) {
            auto demoting = demote_subnodes_to_dirty(run, index);
            auto demoted = co_await std::move(demoting);
            if (!demoted) co_return Out(Err(std::move(demoted).error()));
        }
    } else {
        // A node the committed state has: a staged modification gets the committed content
        // back, so that the staged state holds what is committed until it is staged again.
        // A node the staged state added (a dirty addition under force) has no committed side.
        const bool added = (staged.flags & 0x240) != 0;  // the Add or Copy action
        std::optional<Node> base;
        if (!added) {
            // The committed record is read at the same index, which works because a node that
            // exists in both states has the same index in each.
            auto reading = read_node(run.repository, run.current, index);
            auto read = co_await std::move(reading);
            if (!read) co_return Out(Err(std::move(read).error()));
            base = read.value();
        }
        // Content is restored for files alone. A directory's `child` is the head of its child list
        // in the staged state, and overwriting it with the committed one would drop nodes added
        // since.
        const bool staged_modify = staged.node_flags().contains(NodeFlags::StagedModify | NodeFlags::File);
        auto writing = rewrite(run.repository, run.staged, index, [&](Node& n) {
            if (staged_modify && base) {
                n.child = base->child;
                n.mode = base->mode;
                n.size = base->size;
                n.address = base->address;
            }
            n.flags = staged_clear(n.flags);
        });
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(std::move(written).error()));
        flags = written.value().flags;
        // Only a modification can turn out to be none: a moved, copied, added or deleted file
        // with its old content is still moved, copied, added or deleted.
        const std::uint16_t file_dirty = NodeFlags::File.bits() | NodeFlags::Dirty.bits();
        const std::uint16_t beyond_modify = NodeFlags::ActionBits.bits() & ~0x20;
        // The tested flags are those after the rewrite: the node must still be a dirty file, with
        // no action bit other than 0x20. `base` is empty for added nodes, which have nothing to be
        // compared with.
        if (base && (flags & file_dirty) == file_dirty && (flags & beyond_modify) == 0) {
            auto checking = unchanged_on_disk(run, *base, path);
            auto checked = co_await std::move(checking);
            if (!checked) co_return Out(Err(std::move(checked).error()));
            if (checked.value()) {
                auto cleaning = rewrite(run.repository, run.staged, index, [](Node& n) { n.flags = dirty_clear(n.flags); });
                auto cleaned = co_await std::move(cleaning);
                if (!cleaned) co_return Out(Err(std::move(cleaned).error()));
                // `flags` has to be refreshed here, because the dirty climb below runs only when
                // the node itself has ended up clean.
                flags = cleaned.value().flags;
            }
        }
    }

    // Both climbs come after the node's own rewrite, since they ask the staged state which
    // children still carry marks. A node that is still dirty keeps its ancestors dirty, so the
    // second climb is skipped for it.
    auto ascending = staged_ascent(run, staged.parent);
    auto ascended = co_await std::move(ascending);
    if (!ascended) co_return Out(Err(std::move(ascended).error()));
    if ((flags & NodeFlags::Dirty.bits()) == 0) {
        auto climbing = dirty_ascent(run, staged.parent);
        auto climbed = co_await std::move(climbing);
        if (!climbed) co_return Out(Err(std::move(climbed).error()));
    }

    if (staged.is_link()) {
        DRAV_LOG_DEBUG(kTarget, "Processing link node " + std::to_string(index) + " at path '" +
                                    std::string(path.as_str()) + "' in repository " + run.repository->id().to_string());
        if (staged_delete) {
            auto restoring = restore_link_entry(run, staged, index);
            auto restored = co_await std::move(restoring);
            if (!restored) co_return Out(Err(std::move(restored).error()));
            auto writing = rewrite(run.repository, run.staged, index, [](Node& n) { n.flags = dirty_clear(n.flags); });
            auto written = co_await std::move(writing);
            if (!written) co_return Out(Err(std::move(written).error()));
        }
        run.counts->files.fetch_add(1);
        send_unstaged(path.as_str(), 0);
        // A link whose deletion was taken back is not entered: the staged change was to the link
        // itself, and its entry and marks are already restored.
        if (run.options.single_node || staged_delete) co_return Out();
        // The link's own directory: what is staged inside the linked repository.
        auto entering = linked_run(run, index, staged, path);
        auto entered = co_await std::move(entering);
        if (!entered) co_return Out(Err(std::move(entered).error()));
        // The walk starts at the link's child, the node in the linked repository that stands for
        // the link's directory. `path` stays the full path from the outer repository, and the
        // nested run's base is cut off again for lookups.
        auto walking = unstage_directory(entered.value(), staged.child, path);
        auto walked = co_await std::move(walking);
        link::note_change(run.links, entered.value().repository, entered.value().staged);
        co_return walked;
    }
    if (staged.is_file()) {
        run.counts->files.fetch_add(1);
        send_unstaged(path.as_str(), 0);
        co_return Out();
    }
    if (run.options.single_node) co_return Out();
    auto walking = unstage_directory(run, index, path);
    auto walked = co_await std::move(walking);
    if (!walked) co_return Out(Err(std::move(walked).error()));
    // A directory is counted after its children have succeeded. With `single_node`, or after a
    // failure below, it is not counted.
    run.counts->directories.fetch_add(1);
    co_return Out();
}

UnstageTask<void> unstage_directory(UnstageRun run, std::uint32_t directory, RelativePath path) {
    using Out = UnstageResult<void>;
    auto listing = run.staged->node_children(run.repository, directory);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(listed).error(), "Failed to list directory node children")));
    // The child list is fetched in full before the first child is changed. The first error ends
    // the loop, and children handled before it stay unstaged.
    for (std::uint32_t child : listed.value()) {
        auto naming = run.staged->node_name_clone(run.repository, child);
        auto named = co_await std::move(naming);
        if (!named) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(named).error(), "Failed to get node name")));
        // Each child on its own frame: the recursion is bounded by memory, not the stack.
        auto recursing = unstage_node(run, named.value(), path.join(named.value()));
        auto recursed = co_await std::move(recursing);
        if (!recursed) co_return Out(Err(std::move(recursed).error()));
    }
    co_return Out();
}

// Unlike `unstage_directory`, this follows the child and sibling links directly and clears the
// staged marks of each node it meets, without asking the filter or checking that the node is
// staged. The given directory itself is left to the caller, both for its marks and for the count.
UnstageTask<void> demote_subnodes_to_dirty(UnstageRun run, std::uint32_t directory) {
    using Out = UnstageResult<void>;
    auto reading = read_node(run.repository, run.staged, directory);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(std::move(read).error()));
    node::NodeWalk walk = node::NodeWalk::start(directory);
    std::uint32_t child = read.value().child;
    while (node::is_link_to_node(child)) {
        auto loading = run.staged->block(run.repository, node::block_of(child));
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(loaded).error(), kBlock)));
        const Node record = loaded.value()->node(node::slot_of(child));
        // The step is checked against the expected parent before the record is written, so a
        // broken chain ends the walk with an error and the offending node is not modified.
        if (auto step = node::walk_step(record, child, directory, walk); !step) {
            co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(step).error(), "Invalid node hierarchy in unstage walk")));
        }
        auto writing = rewrite(run.repository, run.staged, child, [](Node& n) { n.flags = staged_clear(n.flags); });
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(std::move(written).error()));
        if (!record.is_directory()) {
            run.counts->files.fetch_add(1);
            auto pathing = run.staged->node_path(run.repository, child);
            auto pathed = co_await std::move(pathing);
            // A path that cannot be built does not fail the call. The marks are already cleared by
            // then, so the event goes out with an empty path.
            send_unstaged(pathed ? pathed.value() : std::string(), 0);
        } else {
            run.counts->directories.fetch_add(1);
            auto demoting = demote_subnodes_to_dirty(run, child);
            auto demoted = co_await std::move(demoting);
            if (!demoted) co_return Out(Err(std::move(demoted).error()));
        }
        // The sibling comes from the copy read before the rewrite, which is still right because
        // the rewrite changes nothing but flags.
        child = record.sibling;
    }
    co_return Out();
}

}  // namespace drav_revision::file::unstage
