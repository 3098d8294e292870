// Merge results inside links settled from one parent revision. The linked repository's staged
// state holds the link's merge; each requested file gets the chosen side's version from that
// repository, is staged again into that state with the resolution marks, and loses its side
// files; then the linked state is written and the link pinned to it.
#include <algorithm>
#include <optional>
#include <system_error>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/link/merge_pins.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/realize/filesystem_provider.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/stage/link_parent.h"
#include "drav_revision/stage/stage_paths.h"

namespace drav_revision::stage {

using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr const char* kTarget = "drav_revision::stage";
constexpr const char* kLinkBlock = "Failed deserializing link state node block";

// The result is moved in, so the caller's value is spent. An error comes back as a StageError
// carrying `context`; that is how failures from other layers get the step that was under way.
template <class T, class E>
StageResult<T> forward(drav_base::Result<T, E>&& result, std::string_view context) {
    return drav_error_set::forward<StageError>(std::move(result), context);
}

// For paths that are passed over without ending the call: the event and the log line get the path
// as the user gave it, not the converted one, and the caller then goes on to the next path.
void ignored(const std::string& given, const std::string& why) {
    interface::send_path_ignored(given);
    DRAV_LOG_DEBUG(kTarget, why + given);
}

// One file under its two names. For a link at "libs/a", the file "libs/a/src/x.c" has that whole
// text as `parent_path`, used when its content is written to disk, and "src/x.c" as `inner`, used
// for lookups in the linked states.
struct Entry {
    RelativePath parent_path;  // in the working copy
    RelativePath inner;        // in the linked repository
};

// The work for one link, keyed by `id`. `staged` is the state that is changed and written back;
// `target` and `current` are only read. `target` is the chosen side and `current` is mine, so when
// mine is chosen both are loaded from the same hash.
struct Group {
    drav_base::Context id;
    std::string link_path;
    RepositoryRef linked;
    std::shared_ptr<State> staged, target, current;
    std::vector<Entry> entries;
};

// The node at `path` of a linked state, or none.
StageTask<std::optional<Node>> node_at(const RepositoryRef& repository, const std::shared_ptr<State>& state,
                                       const RelativePath& path, const char* block_context) {
    using Out = StageResult<std::optional<Node>>;
    auto finding = state->find_relative_node_link(repository, std::string(path.as_str()), 0);
    auto found = co_await std::move(finding);
    // A failed lookup counts as none, just like a missing node, and so does a node that belongs to
    // another repository, since its number would mean nothing in this state's blocks. An error is
    // returned only when the block of a node that was found cannot be loaded.
    if (!found || found.value().node == node::INVALID ||
        found.value().repository.bytes != repository->id().bytes) {
        co_return Out(std::optional<Node>());
    }
    auto loading = state->block(repository, node::block_of(found.value().node));
    auto loaded = forward(co_await std::move(loading), block_context);
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    co_return Out(std::optional<Node>(loaded.value()->node(node::slot_of(found.value().node))));
}

// The suffix is joined to the file name without a separator: "src/x.c" loses "src/x.c~mine",
// "src/x.c~theirs" and "src/x.c~base". Failures are dropped, so a side file that cannot be removed
// does not undo a settled merge.
void remove_side_files(const std::filesystem::path& path) {
    for (const char* suffix : {"~mine", "~theirs", "~base"}) {
        std::filesystem::path side = path;
        side += suffix;
        std::error_code ignored_error;
        std::filesystem::remove(side, ignored_error);
    }
}

}  // namespace

// `staged` is changed in place. Phase 1 only loads states and sorts paths, so an error there
// returns before a file is written, deleted or staged. Phase 2 works link by link and puts the new
// pins into `staged`; phase 3 then makes them current through the anchor. An error in phase 2
// returns with the anchor not yet stored, though files already handled keep their new content on
// disk.
StageTask<void> stage_link_paths_from_parent_revision(RepositoryRef repository, std::shared_ptr<State> staged,
                                                      std::vector<std::string> paths, StageParentSide side) {
    using Out = StageResult<void>;
    instance::WorkingCopy* working_copy = repository->working_copy();
    if (!working_copy || !working_copy->root) {
        co_return Out(Err(StageError(kinds::NotSupported{"repository context has no working-tree path"})));
    }
    const std::filesystem::path root = *working_copy->root;

    // Phase 1: the paths grouped by the link they lie in.
    std::vector<Group> groups;
    std::optional<std::vector<state::LinkMergeEntry>> merge_entries;  // read once, when a link is first met
    for (const std::string& given : paths) {
        auto converted = RelativePath::new_from_user_path(root, std::filesystem::path(given));
        if (!converted) {
            ignored(given, "Ignoring invalid path: ");
            continue;
        }
        const std::string text(converted.value().as_str());
        auto listing = staged->link_list(repository);
        auto listed = forward(co_await std::move(listing), "Failed to read parent link list");
        if (!listed) co_return Out(Err(std::move(listed).error()));
        std::optional<state::LinkReference> match;
        std::string link_path;
        for (const state::LinkReference& link : listed.value()) {
            auto naming = staged->node_path(repository, link.node);
            auto named = co_await std::move(naming);
            // A link whose path cannot be resolved gets an empty name and is passed over, rather
            // than failing the whole call.
            const std::string candidate = named ? named.value() : std::string();
            if (candidate.empty()) continue;
            // The slash keeps sibling names apart: a link at "libs/a" takes "libs/a" and
            // "libs/a/x.c", but not "libs/ab/x.c". The first link that fits wins.
            if (text == candidate || text.starts_with(candidate + "/")) {
                match = link;
                link_path = candidate;
                break;
            }
        }
        if (!match) {
            ignored(given, "Ignoring invalid path, does not resolve to any link: ");
            continue;
        }
        // With the link "libs/a" (6 characters), "libs/a/src/x.c" is cut from position 7 and gives
        // "src/x.c". A path that names the link itself gives an empty inner path, which stands for
        // the link's whole content.
        const RelativePath inner =
            RelativePath::parse(text.size() > link_path.size() ? text.substr(link_path.size() + 1) : std::string());
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.id == match->id; });
        if (group == groups.end()) {
            Group made;
            made.id = match->id;
            made.link_path = link_path;
            auto linking = repository->to_link_context(match->id);
            made.linked = co_await std::move(linking);
            auto loading = State::deserialize(made.linked, match->signature);
            auto loaded = forward(co_await std::move(loading), "Failed to deserialize link staged state");
            if (!loaded) co_return Out(Err(std::move(loaded).error()));
            made.staged = loaded.value();
            if (!merge_entries) {
                auto reading = staged->deserialize_link_merge_state(repository);
                auto read = forward(co_await std::move(reading), "Failed to read parent link merge state");
                if (!read) co_return Out(Err(std::move(read).error()));
                merge_entries = std::move(read).value();
            }
            // The link's own entry in the merge state supplies a signature for working out the two
            // sides. Without such an entry, the sides are worked out from the linked staged state
            // alone.
            const auto started = std::find_if(merge_entries->begin(), merge_entries->end(),
                                              [&](const state::LinkMergeEntry& e) { return e.link.id == match->id; });
            const link::LinkMergeSides sides = link::link_merge_sides(
                *made.staged, started != merge_entries->end() ? std::optional<Hash>(started->link.signature) : std::nullopt);
            const Hash &mine = sides.mine, &theirs = sides.theirs;
            const Hash target_hash = side == StageParentSide::SelfParent ? mine : theirs;
            auto target_loading = State::deserialize(made.linked, target_hash);
            auto target_loaded = forward(co_await std::move(target_loading), "Failed to deserialize link target state");
            if (!target_loaded) co_return Out(Err(std::move(target_loaded).error()));
            made.target = target_loaded.value();
            // Mine is loaded whichever side was chosen, because phase 2 derives the staged action
            // from the difference between it and the target.
            auto current_loading = State::deserialize(made.linked, mine);
            auto current_loaded = forward(co_await std::move(current_loading), "Failed to deserialize link current state");
            if (!current_loaded) co_return Out(Err(std::move(current_loaded).error()));
            made.current = current_loaded.value();
            groups.push_back(std::move(made));
            // The iterator is taken again after the push, since growing the vector can invalidate
            // the one from the search.
            group = std::prev(groups.end());
        }
        auto finding = group->staged->find_relative_node_link(group->linked, std::string(inner.as_str()), 0);
        auto found = co_await std::move(finding);
        if (!found || found.value().node == node::INVALID) {
            ignored(given, "Ignoring invalid link path, does not exist in link staged state: ");
            continue;
        }
        auto loading = group->staged->block(group->linked, node::block_of(found.value().node));
        auto loaded = forward(co_await std::move(loading), kLinkBlock);
        if (!loaded) co_return Out(Err(std::move(loaded).error()));
        const Node record = loaded.value()->node(node::slot_of(found.value().node));
        // Unlike the paths that are passed over, this ends the whole call, before phase 2 has
        // touched anything.
        if (record.is_link()) co_return Out(Err(StageError::internal("Link nodes inside a link are not supported")));
        // A file named directly has to carry the staged merge flag. A folder is instead expanded
        // below into the staged merge files under it.
        if (record.is_file()) {
            if (!record.node_flags().contains(NodeFlags::StagedMerge)) {
                ignored(given, "Ignoring invalid path, link node is not a staged merge: ");
                continue;
            }
            group->entries.push_back(Entry{converted.value(), inner});
            continue;
        }
        auto collecting = collect_staged_merge_files(group->linked, group->staged, found.value().node, inner);
        auto collected = co_await std::move(collecting);
        if (!collected) co_return Out(Err(std::move(collected).error()));
        for (const RelativePath& file : collected.value()) {
            // The collected paths are relative to the linked repository, so the link's path is put
            // in front to get the working copy name.
            group->entries.push_back(
                Entry{RelativePath::new_from_clean_parts(link_path, file.as_str()), file});
        }
    }
    // Empty only when no path matched a link. A link whose paths were then passed over still has a
    // group, without entries, and phase 2 serializes and pins it all the same.
    if (groups.empty()) co_return Out();

    // Phase 2: each link's entries from the chosen side, then the link re-pinned.
    auto counts = std::make_shared<StageCounts>();
    auto operation = fs::begin_working_copy_operation(repository);
    for (Group& group : groups) {
        const std::filesystem::path link_directory = RelativePath::parse(group.link_path).to_absolute_path(root);
        for (const Entry& entry : group.entries) {
            // Read afresh for each entry, because staging the entries before it changes this same
            // state. Entries are not checked for duplicates, so a file named both directly and
            // through its folder comes round twice.
            auto in_staged = node_at(group.linked, group.staged, entry.inner, kLinkBlock);
            auto staged_node = co_await std::move(in_staged);
            if (!staged_node) co_return Out(Err(std::move(staged_node).error()));
            if (!staged_node.value()) continue;
            const NodeFlags flags = staged_node.value()->node_flags();
            NodeFlags resolution;
            if (flags.contains(NodeFlags::StagedMerge)) {
                resolution = side == StageParentSide::SelfParent ? NodeFlags::StagedMergeMine : NodeFlags::StagedMergeTheirs;
            }
            NodeFlags resolved;
            // The resolved mark is added to the side mark only where the merge had a conflict; a
            // merge without one gets just the side mark.
            if (flags.contains(NodeFlags::StagedMergeConflict)) resolved = NodeFlags::StagedMergeResolved;
            auto in_target = node_at(group.linked, group.target, entry.inner, "Failed deserializing link target state node block");
            auto target_node = co_await std::move(in_target);
            if (!target_node) co_return Out(Err(std::move(target_node).error()));
            auto in_current = node_at(group.linked, group.current, entry.inner, kLinkBlock);
            auto current_node = co_await std::move(in_current);
            if (!current_node) co_return Out(Err(std::move(current_node).error()));
            // The action says how the chosen side differs from mine. If theirs is chosen and lacks
            // a file that mine has, it is a delete; if only theirs has it, an add; if both have it
            // with different addresses, a modify. Equal addresses, or absence on both sides, leave
            // it empty, which is also the outcome when mine is chosen.
            NodeFlags action;
            if (!target_node.value() && current_node.value()) action = NodeFlags::StagedDelete;
            else if (target_node.value() && !current_node.value()) action = NodeFlags::StagedAdd;
            else if (target_node.value() && current_node.value() &&
                     !(target_node.value()->address == current_node.value()->address)) action = NodeFlags::StagedModify;
            // No link tracker is set here: the linked state is written and pinned by this function
            // itself once its entries are done.
            StageOptions options;
            options.case_change = StageCaseChange::Keep;
            options.node_flags = action | resolution | resolved;
            // The id comes from the staged node, even though the content comes from the target.
            options.file_id = staged_node.value()->address.context;
            options.scan = true;
            const std::filesystem::path working_path = entry.inner.to_absolute_path(link_directory);
            // The walk below goes by what is on disk: with nothing at the path, it stages the
            // deletion of the node. The removal therefore has to come first. A path already gone
            // is no error to `remove_all`.
            if (!target_node.value()) {
                std::error_code ignored_error;
                std::filesystem::remove_all(working_path, ignored_error);
            } else {
                // A target node that is not a plain file is passed over whole: nothing is written
                // or staged for it, and its side files stay.
                if (!target_node.value()->is_file() || target_node.value()->is_link()) continue;
                // The content has to be on disk before the walk, which stages what it finds there.
                // The path is the one from the working copy's root, while the repository is the
                // linked one.
                auto writing = fs::realize_file(operation, group.linked, entry.parent_path, *target_node.value(),
                                                std::make_shared<fs::SyncProgress>());
                auto written = forward(co_await std::move(writing), "Unable to restore link path to selected state");
                if (!written) co_return Out(Err(std::move(written).error()));
            }
            // The walk keeps working-tree paths, as every walk into a link does: the linked
            // context's files and modification records are named from the working tree's root.
            auto staging = stage_filesystem_path(root, group.linked, group.staged, entry.inner, counts, options, 0,
                                                 RelativePath::parse(group.link_path));
            auto staged_path = co_await std::move(staging);
            if (!staged_path) co_return Out(Err(std::move(staged_path).error()));
            // Reached only after staging succeeded, so a failed entry keeps its side files.
            remove_side_files(working_path);
        }
        // Written once per link, after its last entry, as the resulting hash is what the link gets
        // pinned to.
        auto writing = group.staged->serialize(group.linked);
        auto written = forward(co_await std::move(writing), "Failed to serialize link state");
        if (!written) co_return Out(Err(std::move(written).error()));
        // The link at its path in the working copy's staged state gets the new pin.
        auto finding = staged->find_node_link(repository, group.link_path);
        auto found = forward(co_await std::move(finding), "Failed to update link pin");
        if (!found) co_return Out(Err(std::move(found).error()));
        // The link's record is fetched for its branch, which is handed on so that the new pin
        // keeps it.
        auto entering = staged->link_find(repository, group.id, found.value().node);
        auto entry = forward(co_await std::move(entering), "Failed to update link pin");
        if (!entry) co_return Out(Err(std::move(entry).error()));
        auto pinning = link::update_link_pin_by_node(staged, repository, found.value().node, group.id, written.value(),
                                                     entry.value().branch);
        auto pinned = forward(co_await std::move(pinning), "Failed to update link pin");
        if (!pinned) co_return Out(Err(std::move(pinned).error()));
    }

    // Phase 3: the working copy's staged state and anchor, once.
    auto writing = staged->serialize(repository);
    // This has to follow the last pin update, since the pins are part of the state being written.
    auto written = forward(co_await std::move(writing), "Failed to serialize parent staged state");
    if (!written) co_return Out(Err(std::move(written).error()));
    // The anchor comes last because it refers to the hash of the state just written; if that write
    // fails, the earlier anchor stays in place.
    auto storing = anchor::store_staged_anchor(*working_copy, written.value());
    auto stored = forward(co_await std::move(storing), "Failed to store parent staged anchor");
    if (!stored) co_return Out(Err(std::move(stored).error()));
    co_return Out();
}

}  // namespace drav_revision::stage
