// Staging and unstaging inside links: the linked state a walk changes is the one the call's
// tracker holds, and at the end of the call each changed linked state is written as a staged
// state of its repository and its link node pinned to it, links inside links first.
#include "drav_revision/link/tracked.h"

#include <algorithm>

#include "drav_base/log/log.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/state/repository.h"

namespace drav_revision::link {

using drav_base::Err;
using drav_base::Hash;
using state::StateErrors;
using state::StateResult;
using util::path::RelativePath;

namespace {

constexpr const char* kTarget = "drav_revision::stage";

// Gives the depth used to order links: "" is 0, "a" is 1 and "a/b/c" is 3. The root needs its own
// case, as counting slashes plus one would make it 1.
std::size_t component_count(const RelativePath& path) {
    const std::string_view text = path.as_str();
    return text.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

}  // namespace

// Opens the linked repository and finds the state to work on. A tracked state wins over the
// revision pinned in the node, because it holds changes made earlier in the call that a fresh load
// would lose.
state::StateTask<TrackedState> enter_link(const LinkTrackerRef& tracker, state::RepositoryRef repository,
                                          std::uint32_t index, node::Node link, RelativePath path) {
    const drav_base::Context linked_id = link.address.context;
    auto linking = repository->to_link_context(linked_id);
    state::RepositoryRef linked = co_await std::move(linking);
    std::shared_ptr<state::State> linked_state;
    if (tracker) {
        if (auto tracked = tracker->find_link_context(linked_id)) linked_state = tracked->state;
    }
    if (!linked_state) {
        auto loading = state::State::deserialize(linked, link.address.hash);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(std::move(loaded).error());
        linked_state = std::move(loaded).value();
    }
    // The parent repository id and node index stored here are what process_link_updates later uses
    // to find the node to pin again. Without a tracker the state is still returned, but nothing
    // will write it back through that function.
    if (tracker) tracker->add_link(LinkContext{std::move(path), linked_state, linked_id, repository->id(), index});
    co_return TrackedState{std::move(linked), std::move(linked_state)};
}

// Walks from `path` towards the root and enters the nearest link to the repository `linked`. The
// path itself is not tested: "a/b/c" tries "a/b", then "a", and then ends with NodeNotFound.
state::StateTask<TrackedState> enter_link_above(const LinkTrackerRef& tracker, state::RepositoryRef repository,
                                                std::shared_ptr<state::State> state, RelativePath path,
                                                drav_base::Context linked) {
    RelativePath above = path;
    while (!above.is_root()) {
        above.pop();
        if (above.is_root()) break;
        auto finding = state->find_node_link(repository, std::string(above.as_str()));
        auto found = co_await std::move(finding);
        if (!found) co_return Err(std::move(found).error());
        if (found.value().node == node::INVALID) continue;
        // The node found may lie in a linked repository itself, so it is read from the state that
        // holds it and not from the one the walk began with.
        auto resolving = state::resolve_link(found.value(), repository, state);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Err(std::move(resolved).error());
        auto [holder_repository, holder] = std::move(resolved).value();
        auto reading = holder->node(holder_repository, found.value().node);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(std::move(read).error());
        if (!read.value().is_link() || read.value().address.context != linked) continue;
        auto entering = enter_link(tracker, holder_repository, found.value().node, read.value(), above);
        co_return co_await std::move(entering);
    }
    co_return Err(StateErrors(drav_base::error::NodeNotFound{}));
}

// To be called after a change to `state`; one that is not dirty is ignored, so a walk that changed
// nothing causes no rewrite of the link.
void note_change(const LinkTrackerRef& tracker, const state::RepositoryRef& repository,
                 const std::shared_ptr<state::State>& state) {
    if (tracker && state->is_dirty()) tracker->on_node_changed(repository->id());
}

// Writes the tracked state, pins the parent's link node to the new hash and returns that hash. The
// parent is changed in memory only, so it has to be serialized after this call.
state::StateTask<Hash> reserialize_tracked_link(state::RepositoryRef parent_repository,
                                                std::shared_ptr<state::State> parent, const LinkContext& link) {
    auto linking = parent_repository->to_link_context(link.repository_id);
    state::RepositoryRef linked = co_await std::move(linking);
    // Looked up before anything is written: a missing entry stops the call early, and the entry
    // supplies the branch that the new pin keeps.
    auto finding = parent->link_find(parent_repository, link.repository_id, link.node);
    auto found = co_await std::move(finding);
    if (!found) co_return Err(std::move(found).error());
    const std::shared_ptr<state::State>& changed = link.state;
    // A committed revision becomes the parent of the staged state made from it; a state that
    // was already staged keeps the committed parent it has. Pinning the link's revision of the
    // working copy's current state instead would drop a re-pin staged before.
    if (changed->revision_number() != 0) {
        DRAV_LOG_DEBUG(kTarget, "Setting link parent to " + changed->revision().to_string());
        // The committed revision has to be taken as parent before serialize below produces a new
        // hash. Setting the number to 0 then marks the state as staged, so a second pass skips
        // this block and keeps the parent.
        changed->set_parent_self(changed->revision());
        changed->set_parent_other(Hash());
        changed->set_metadata_hash(Hash());
        changed->set_revision_number(0);
    }
    changed->mark_dirty();
    auto writing = changed->serialize(linked);
    auto written = co_await std::move(writing);
    if (!written) co_return Err(std::move(written).error());
    auto pinning = update_link_pin_by_node(parent, parent_repository, link.node, link.repository_id, written.value(),
                                           found.value().branch);
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return Err(std::move(pinned).error());
    co_return written.value();
}

// Writes changed links from the deepest up, since a state's hash can only be taken once the pins
// inside it are final. For changed links "a" and "a/b/c", the inner one is written and pinned in
// the state of "a", then "a" is written and pinned in `staged`. `staged` itself is not serialized
// here, which leaves that to the caller.
state::StateTask<void> process_link_updates(state::RepositoryRef repository, std::shared_ptr<state::State> staged,
                                            const LinkTrackerRef& tracker) {
    if (!tracker || !tracker->has_modifications()) co_return StateResult<void>{};
    std::vector<LinkContext> links = tracker->get_links_needing_rehash();
    std::stable_sort(links.begin(), links.end(),
                     [](const LinkContext& a, const LinkContext& b) { return component_count(a.path) > component_count(b.path); });
    for (std::size_t i = 0; i < links.size(); ++i) {
        // A copy, because the push_back below may move the vector's storage while this entry is
        // still in use.
        const LinkContext link = links[i];
        state::RepositoryRef parent_repository = repository;
        std::shared_ptr<state::State> parent = staged;
        if (link.parent_repository_id != repository->id()) {
            // A link inside a linked repository: its pin lives in the tracked state of the link
            // above it, which then has to be written as well.
            auto holder = tracker->find_link_context(link.parent_repository_id);
            if (!holder) co_return Err(StateErrors::internal("Link above a changed link is not tracked"));
            auto linking = repository->to_link_context(link.parent_repository_id);
            parent_repository = co_await std::move(linking);
            parent = holder->state;
            // A link is identified by repository, node and parent repository together. One already
            // in the list isn't queued twice; one that is missing goes to the end, after the inner
            // link whose new pin it must contain.
            const bool listed = std::any_of(links.begin(), links.end(), [&](const LinkContext& other) {
                return other.repository_id == holder->repository_id && other.node == holder->node &&
                       other.parent_repository_id == holder->parent_repository_id;
            });
            if (!listed) links.push_back(*holder);
        }
        auto rehashing = reserialize_tracked_link(parent_repository, parent, link);
        auto rehashed = co_await std::move(rehashing);
        if (!rehashed) co_return Err(std::move(rehashed).error());
        DRAV_LOG_DEBUG(kTarget, "Updating link node hash: node=" + std::to_string(link.node) +
                                    ", new_hash=" + rehashed.value().to_string());
        // Marks the link node itself as staged in the state that holds it. For a nested link this
        // happens before the parent's own turn in the loop, so the flag is part of what gets
        // written.
        auto marking = parent->node_mark(parent_repository, link.node, node::NodeFlags::Staged, true);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Err(std::move(marked).error());
    }
    co_return StateResult<void>{};
}

}  // namespace drav_revision::link
