// The commit command: the checks (something staged, the branch not moved on), the states, the
// changes only marked dirty set aside, the staged revision committed and finalized, the
// set-aside paths marked dirty again on top of the new revision, and then every layer with
// staged changes committed in its own repository.
#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/file/dirty.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/layer/config.h"
#include "drav_revision/layer/operations.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/merge/linked.h"
#include "drav_revision/merge/merge_carry.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/switch/switch_record.h"
#include "forward.h"

namespace drav_revision::commit {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using util::path::RelativePath;

namespace {

bool force_flag() {
    auto context = interface::try_execution_context();
    return context && context->options().force != 0;
}

// A layer whose staged revision is not yet its current one.
bool layer_has_staged(const layer::Layer& layer) {
    return !layer.staged.is_zero() && layer.staged != layer.current;
}

// The layer's staged state made the next revision of the layer's repository on the working
// copy's branch (layer and parent branches are paired by id), recorded as the layer's current
// revision with nothing staged, and reported as kind 159.
CommitTask<Hash> commit_layer_revision(layer::Layer layer, layer::LayerStates states,
                                       RepositoryRef repository, MetadataRef metadata, drav_base::Context branch) {
    using Out = CommitResult<Hash>;
    std::optional<std::pair<std::string, std::string>> path_pair;
    if (!layer.source_path.empty() || !layer.target_path.empty()) path_pair.emplace(layer.source_path, layer.target_path);
    auto committing = commit_staged_revision(std::move(path_pair), states.context, states.current, states.staged,
                                             std::move(metadata), branch);
    auto committed = co_await std::move(committing);
    if (!committed) co_return Out(Err(std::move(committed).error()));
    const Hash revision = committed.value();
    auto storing = layer::store_layer_current(repository, layer.target_path, layer.repository, revision, Hash());
    if (auto stored = co_await std::move(storing); !stored) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(stored).error(), "Failed to store layer configuration")));
    }
    send_commit_event(states.context->id(), branch, revision, states.staged->revision_number(),
                      states.staged->parent_self(), states.staged->parent_other());
    co_return Out(revision);
}

// Every layer of `layers` with staged changes (or, forced, with any staged revision) committed
// in list order; the number of layer revisions made. A layer whose staged state turns out to
// change nothing (staged again without an edit) is passed over; any other failing layer ends
// the walk, leaving the layers before it committed.
CommitTask<std::size_t> commit_staged_layers(std::vector<layer::Layer> layers, RepositoryRef repository,
                                             MetadataRef metadata, std::map<std::string, std::string> messages,
                                             drav_base::Context branch, bool force) {
    using Out = CommitResult<std::size_t>;
    std::size_t committed_layers = 0;
    for (const layer::Layer& layer : layers) {
        if (layer.staged.is_zero() || (layer.staged == layer.current && !force)) continue;
        auto loading = layer::deserialize_current_and_staged(layer, repository);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed to deserialize layer states")));
        const layer::LayerStates states = loaded.value();
        DRAV_LOG_DEBUG(kCommitTarget, "Committing layer revision, current revision " + states.current->revision().to_string() +
                                          ", staged revision " + states.staged->revision().to_string());
        MetadataRef layer_metadata = metadata;
        if (const auto message = messages.find(layer.target_path); message != messages.end()) {
            auto record = std::make_shared<metadata::Metadata>(*metadata);
            record->set_string("message", message->second);
            layer_metadata = std::move(record);
        }
        auto committing = commit_layer_revision(layer, states, repository, std::move(layer_metadata), branch);
        auto committed = co_await std::move(committing);
        if (committed) {
            ++committed_layers;
        } else if (committed.error().get<kinds::NothingStaged>()) {
            DRAV_LOG_DEBUG(kCommitTarget, "Layer at " + layer.target_path + " has no staged changes");
        } else {
            co_return Out(Err(std::move(committed).error()));
        }
    }
    co_return Out(committed_layers);
}

CommitTask<Hash> commit_working_copy(CommitOptions options, RepositoryRef repository, ExtraMetadata extra) {
    using Out = CommitResult<Hash>;
    const bool force = force_flag();
    instance::WorkingCopy* working_copy = repository->working_copy();
    if (!working_copy) co_return Out(Err(CommitError(kinds::InvalidArguments{"repository context has no working-tree path"})));

    // A switch stopped part way left files of two revisions in the tree: committing them now
    // would put the other branch's files onto this one.
    auto recalling = repository::load_switch_record(repository);
    if (const auto interrupted = co_await std::move(recalling)) {
        auto telling = repository::interrupted_switch_report(repository, *interrupted);
        const std::string told = co_await std::move(telling);
        co_return Out(Err(CommitError(kinds::InvalidArguments{told})));
    }
    // So did a merge whose writes were cut short: the files it had yet to write would be
    // committed as the merge.
    // A merge (a revert, a cherry-pick) stopped only before its own commit is whole, and this
    // commit finishes it; a file the user changed since it stopped is the user's, and the merge
    // is committed with its own version there, the user's file left a local change.
    auto recalling_merge = merge::load_merge_realization(repository);
    const auto interrupted = co_await std::move(recalling_merge);
    // The merge's own commit, or one that finishes it: the files it wrote in links' directories
    // are committed as the merge wrote them, too.
    bool finishes_merge = options.written_merge;
    if (interrupted && !options.written_merge) {
        if (!interrupted->committing)
            co_return Out(Err(CommitError(kinds::InvalidArguments{merge::interrupted_merge_text(*interrupted)})));
        auto finding = merge::files_changed_since_written_merge(repository, *interrupted);
        auto changed = co_await std::move(finding);
        if (!changed)
            co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(changed).error(),
                                                                         "Failed to check the merge's files")));
        options.kept = std::move(changed).value();
        finishes_merge = true;
    }
    // A merge into links cut off before it was done and before any record of the working copy's
    // own: while it writes a link's directory (or has yet to), the directory holds part of it;
    // once a single link's directory is written, this commit finishes that merge.
    if (!interrupted) {
        auto recalling_link = merge::load_unfinished_link_merge(repository);
        auto link_unfinished = co_await std::move(recalling_link);
        if (!link_unfinished)
            co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(link_unfinished).error(),
                                                                         "Failed to read the staged link merge")));
        if (const auto& unfinished = link_unfinished.value()) {
            if (!unfinished->laid_out)
                co_return Out(Err(CommitError(kinds::InvalidArguments{merge::unfinished_link_merge_text(*unfinished)})));
            finishes_merge = true;
        }
    }
    if (finishes_merge) {
        auto finding = merge::link_files_changed_since_merge(repository);
        auto changed = co_await std::move(finding);
        if (!changed)
            co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(changed).error(),
                                                                         "Failed to check the merge's files")));
        options.kept.merge(std::move(changed).value());
    }

    // An unreadable layer list counts as no layers: the working copy's own commit goes on.
    std::vector<layer::Layer> layers;
    if (auto listed = layer::list(*repository)) layers = std::move(listed).value();
    bool layers_staged = false;
    for (const layer::Layer& layer : layers) {
        DRAV_LOG_DEBUG(kCommitTarget, "Layer status: " + layer.debug());
        layers_staged = layers_staged || layer_has_staged(layer);
    }

    auto anchoring = anchor::load_current_anchor(*working_copy);
    auto anchored = co_await std::move(anchoring);
    if (!anchored) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(anchored).error(), "Failed to deserialize current revision anchor")));
    const Hash current_revision = anchored.value().state;
    const drav_base::Context branch = anchored.value().branch;

    Hash staged_revision;
    auto staging = anchor::load_staged_revision(*working_copy);
    auto staged_loaded = co_await std::move(staging);
    if (staged_loaded && staged_loaded.value()) {
        staged_revision = *staged_loaded.value();
    } else {
        if (!force && !layers_staged) co_return Out(Err(CommitError(kinds::NothingStaged{})));
        staged_revision = current_revision;
    }
    if (staged_revision == current_revision && !force && !layers_staged) {
        co_return Out(Err(CommitError(kinds::NothingStaged{})));
    }
    DRAV_LOG_DEBUG(kCommitTarget, "Commit staged revision: " + staged_revision.to_string());

    Hash latest;
    auto latest_loading = branch::load_latest(repository, branch);
    if (auto loaded = co_await std::move(latest_loading)) latest = loaded.value();
    if (!force && !latest.is_zero() && latest != current_revision) {
        // A head on the current revision's first parent is this working copy's own commit
        // whose head write was cut off, not a move by another instance.
        auto parent_reading = state::State::deserialize(repository, current_revision);
        auto parent_read = co_await std::move(parent_reading);
        if (!parent_read || parent_read.value()->parent_self() != latest) {
            co_return Out(Err(CommitError(kinds::BranchAdvanced{})));
        }
        DRAV_LOG_DEBUG(kCommitTarget, "Branch head " + latest.to_string() + " is the parent of the current revision");
        // The cut-off head write is completed, durably, before the working copy moves on:
        // otherwise a second interruption, after this commit's anchor and before its head,
        // would leave the head two revisions behind, which reads as a move by another instance.
        auto repairing = branch::store_latest(repository, branch, current_revision, false);
        if (auto repaired = co_await std::move(repairing); !repaired) {
            co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(repaired).error(), "Failed to store current branch latest")));
        }
        auto flushing = repository->flush(true);
        if (auto flushed = co_await std::move(flushing); !flushed) {
            co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(flushed).error(), "Failed to flush branch head")));
        }
        latest = current_revision;
    }

    auto staged_reading = state::State::deserialize(repository, staged_revision);
    auto staged_read = co_await std::move(staged_reading);
    if (!staged_read) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(staged_read).error(),
                                    "Failed to deserialize revision state " + staged_revision.to_string())));
    }
    const StateRef staged = staged_read.value();
    auto current_reading = state::State::deserialize(repository, current_revision);
    auto current_read = co_await std::move(current_reading);
    if (!current_read) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(current_read).error(),
                                    "Failed to deserialize revision state " + current_revision.to_string())));
    }
    const StateRef current = current_read.value();

    auto building = build_commit_metadata(options.message, repository, staged, branch, std::move(extra));
    auto built = co_await std::move(building);
    if (!built) co_return Out(Err(std::move(built).error()));
    const MetadataRef metadata = built.value();

    std::vector<RelativePath> dirty_paths;
    auto collecting = state::collect_dirty_only_paths(staged, repository, 0, RelativePath(), dirty_paths);
    if (auto collected = co_await std::move(collecting); !collected) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(collected).error(), "Failed collecting dirty paths from staged state")));
    }
    DRAV_LOG_DEBUG(kCommitTarget, "Collected " + std::to_string(dirty_paths.size()) + " dirty paths");

    // The merge mark is cleared by the revision commit; the finalization still needs it.
    const MergeMark merge{staged->is_merge(), staged->parent_other()};
    const std::pair<Hash, Hash> merge_parents{staged->parent_self(), staged->parent_other()};

    auto pruning = prune_dirty_recurse(staged, repository, 0);
    if (auto pruned = co_await std::move(pruning); !pruned) co_return Out(Err(std::move(pruned).error()));

    Hash result = staged_revision;
    bool working_copy_committed = false;
    FileTimesRef committed_times;
    if (staged_revision != current_revision) {
        DRAV_LOG_DEBUG(kCommitTarget, "Committing revision, current revision " + current->revision().to_string() +
                                          ", staged revision " + staged->revision().to_string());
        auto messages = std::make_shared<const std::map<std::string, std::string>>(options.link_messages);
        auto times = std::make_shared<CommittedFileTimes>();
        auto committing =
            commit_staged_revision(std::nullopt, repository, current, staged, metadata, branch, messages, times,
                                   std::make_shared<const KeptFiles>(std::move(options.kept)));
        auto committed = co_await std::move(committing);
        if (committed) {
            result = committed.value();
            working_copy_committed = true;
            auto finalizing = finalize_commit(repository, current, staged, result, branch, merge);
            if (auto finalized = co_await std::move(finalizing); !finalized) co_return Out(Err(std::move(finalized).error()));
            committed_times = std::move(times);
            drav_revision::metadata::send_entries(*metadata);
        } else if (layers_staged && committed.error().get<kinds::NothingStaged>()) {
            // A staged state holding nothing but dirty markings adds no revision of the working
            // copy's own; the staged layers are still committed, and the working copy stays on
            // its current revision with those markings.
            DRAV_LOG_DEBUG(kCommitTarget, "Nothing staged in the working copy itself, committing its layers");
            result = current_revision;
        } else {
            co_return Out(Err(std::move(committed).error()));
        }
    }

    if (!dirty_paths.empty()) {
        auto marking = file::dirty::dirty_relative_paths(repository, std::move(dirty_paths));
        if (auto marked = co_await std::move(marking); !marked) {
            co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(marked).error(), "Failed to re-apply dirty paths after commit")));
        }
    }
    // Paths a merge started over carried as dirty become dirty again once that merge is
    // committed; any carry is consumed here, matching or not.
    if (working_copy_committed) {
        auto taking = merge_carry::take_matching(repository, merge_parents.first, merge_parents.second);
        auto taken = co_await std::move(taking);
        if (!taken) {
            co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(taken).error(),
                                                                        "Failed reading merge dirty-tracking carry")));
        }
        if (taken.value() && !taken.value()->empty()) {
            auto marking = file::dirty::dirty_relative_paths(repository, std::move(*taken.value()));
            if (auto marked = co_await std::move(marking); !marked) {
                co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(marked).error(),
                                                                            "Failed to apply merge dirty-tracking carry")));
            }
        }
    }
    // The head and anchors are on disk before the call reports the revision. Once the working
    // copy's revision is made, a failure here would report as failed a commit that stands: the
    // flush is tried once more first.
    auto flushing = repository->flush(true);
    auto flushed = co_await std::move(flushing);
    if (!flushed && working_copy_committed) {
        DRAV_LOG_WARN(kCommitTarget, "Flushing after the commit failed, trying once more: " + flushed.error().message());
        auto again = repository->flush(true);
        flushed = co_await std::move(again);
        // The finalization record is durable: the next call that opens the repository moves
        // the head and anchors that did not reach the disk, so the commit stands.
        if (!flushed) {
            DRAV_LOG_WARN(kCommitTarget, "The commit is recorded, and the next call completes it: " +
                                             flushed.error().message());
            flushed = decltype(flushed)();
        }
    }
    if (!flushed) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(flushed).error(), "Failed to flush branch head")));
    }
    // The committed files' times, so that the next scan passes them by their time instead of
    // reading them again. They are stored only now that the head and anchors are durable, and
    // are left to the next flush: a record lost in a crash only costs a read of its file.
    if (committed_times && working_copy->writable && working_copy->mutable_store) {
        std::lock_guard lock(committed_times->mu);
        state::file_modified_time_store_batch(*working_copy->mutable_store, repository->id(),
                                              committed_times->records);
    }
    // The layer revisions carry the working copy's revision metadata, each with its own
    // message where one was given for its target path.
    auto layering = commit_staged_layers(std::move(layers), repository, metadata, std::move(options.layer_messages),
                                         branch, force);
    auto layered = co_await std::move(layering);
    if (!layered) co_return Out(Err(std::move(layered).error()));
    // Layers recorded as staged whose states changed nothing, and nothing of the working copy's
    // own: nothing was committed, which is not reported as a commit.
    if (!working_copy_committed && layered.value() == 0 && !force) co_return Out(Err(CommitError(kinds::NothingStaged{})));
    // What is left for the call's own write is the cache of file times and the removal of the
    // record; a layer's revision, though, is recorded only by that write.
    if (working_copy_committed && layered.value() == 0) {
        if (auto context = interface::try_execution_context()) context->mark_changes_recorded();
    }
    co_return Out(result);
}

// Only the repository linked at `path` is committed: its staged state (what was staged inside
// the link) becomes its next revision, and the working copy gets the new pin staged.
CommitTask<Hash> commit_link_only(std::string path, std::string message, RepositoryRef repository,
                                  ExtraMetadata extra) {
    using Out = CommitResult<Hash>;
    instance::WorkingCopy* working_copy = repository->working_copy();
    if (!working_copy) co_return Out(Err(CommitError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    auto anchoring = anchor::load_current_anchor(*working_copy);
    auto anchored = co_await std::move(anchoring);
    if (!anchored) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(anchored).error(), "Failed to deserialize current anchor")));
    const Hash current_revision = anchored.value().state;
    auto current_reading = state::State::deserialize(repository, current_revision);
    auto current_read = co_await std::move(current_reading);
    if (!current_read) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(current_read).error(), "Failed to deserialize revision state " + current_revision.to_string())));
    const StateRef current = current_read.value();
    auto staging = anchor::load_staged_revision(*working_copy);
    auto staged_loaded = co_await std::move(staging);
    if (!staged_loaded || !staged_loaded.value() || *staged_loaded.value() == current_revision ||
        staged_loaded.value()->is_zero()) {
        co_return Out(Err(CommitError(kinds::NothingStaged{})));
    }
    auto staged_reading = state::State::deserialize(repository, *staged_loaded.value());
    auto staged_read = co_await std::move(staged_reading);
    if (!staged_read) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(staged_read).error(), "Failed to deserialize revision state " + staged_loaded.value()->to_string())));
    const StateRef staged = staged_read.value();

    const auto root = repository->require_path();
    if (!root) co_return Out(Err(CommitError(kinds::InvalidArguments{root.error()})));
    // The link path is repository-relative; an absolute one must lie in the working copy.
    auto relative = std::filesystem::path(path).is_absolute()
                        ? RelativePath::new_from_user_path(root.value(), std::filesystem::path(path))
                        : RelativePath::new_from_initial_path(path);
    if (!relative || relative.value().is_root()) co_return Out(Err(CommitError(kinds::LinkPathNotFound{path})));
    const std::string link_path(relative.value().as_str());
    // The link node at the path, in one of the working copy's states, with its entry.
    auto resolve = [&](StateRef state) -> CommitTask<std::pair<std::uint32_t, state::LinkReference>> {
        using R = CommitResult<std::pair<std::uint32_t, state::LinkReference>>;
        auto finding = state->find_node_link(repository, link_path);
        auto found = co_await std::move(finding);
        if (!found || found.value().node == node::INVALID ||
            found.value().repository.bytes != repository->id().bytes) {
            co_return R(Err(CommitError(kinds::LinkPathNotFound{link_path})));
        }
        auto reading = state->node(repository, found.value().node);
        auto read = co_await std::move(reading);
        if (!read) co_return R(Err(CommitError(kinds::LinkPathNotFound{link_path})));
        if (!read.value().is_link()) co_return R(Err(CommitError(kinds::NotALink{link_path})));
        auto entering = state->link_find(repository, read.value().address.context, found.value().node);
        auto entry = co_await std::move(entering);
        if (!entry) co_return R(Err(CommitError(kinds::LinkPathNotFound{link_path})));
        co_return R(std::make_pair(found.value().node, entry.value()));
    };
    auto in_staged = co_await resolve(staged);
    if (!in_staged) co_return Out(Err(std::move(in_staged).error()));
    auto in_current = co_await resolve(current);
    if (!in_current) {
        DRAV_LOG_DEBUG(kCommitTarget, "Link not in the current revision: " + in_current.error().message());
        co_return Out(Err(CommitError(kinds::LinkPathNotFound{link_path})));
    }
    const auto [node_index, entry] = in_staged.value();
    const state::LinkReference current_entry = in_current.value().second;
    if (entry.signature == current_entry.signature) co_return Out(Err(CommitError(kinds::NothingStaged{})));
    const drav_base::Context branch = entry.branch.is_zero() ? current_entry.branch : entry.branch;

    auto linking = repository->to_link_context(entry.id);
    auto linked = std::dynamic_pointer_cast<repository::RepositoryContext>(co_await std::move(linking));
    if (!linked) co_return Out(Err(CommitError::internal("Commit of link node failed")));
    auto latest_loading = branch::load_latest(linked, branch);
    Hash latest;
    if (auto loaded = co_await std::move(latest_loading)) latest = loaded.value();
    auto link_reading = state::State::deserialize(linked, entry.signature);
    auto link_read = co_await std::move(link_reading);
    if (!link_read) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(link_read).error(), "Failed to deserialize link state")));
    const StateRef link_state = link_read.value();
    // A committed pin (a re-pin) holds nothing staged inside the link.
    if (link_state->revision_number() != 0) co_return Out(Err(CommitError(kinds::NothingStaged{})));
    if (!latest.is_zero() && link_state->parent_self() != latest) link_state->set_parent_self(latest);
    auto building = build_commit_metadata(std::move(message), linked, link_state, branch, std::move(extra));
    auto built = co_await std::move(building);
    if (!built) co_return Out(Err(std::move(built).error()));
    auto staged_node = co_await staged->node(repository, node_index);
    if (!staged_node) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(staged_node).error(), "Failed to resolve link source path")));
    DRAV_LOG_DEBUG(kCommitTarget, "Link-scoped commit: current " + latest.to_string() + " staged " +
                                      link_state->revision().to_string());
    auto committing = commit_linked_repository(repository, linked, link_state, relative.value(),
                                               staged_node.value().child, branch, built.value());
    auto committed = co_await std::move(committing);
    if (!committed) co_return Out(Err(std::move(committed).error()));
    if (!committed.value()) co_return Out(Err(CommitError(kinds::NothingStaged{})));
    const Hash revision = *committed.value();
    send_commit_event(entry.id, branch, revision, link_state->revision_number(), link_state->parent_self(),
                      link_state->parent_other());

    auto pinning = link::update_link_pin_by_node(staged, repository, node_index, entry.id, revision, entry.branch);
    if (auto pinned = co_await std::move(pinning); !pinned) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(pinned).error(), "Failed to update link pin")));
    }
    auto marking = staged->node_mark(repository, node_index, node::NodeFlags::Staged, true);
    if (auto marked = co_await std::move(marking); !marked) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(marked).error(), "Failed to mark link node as staged")));
    }
    auto writing = staged->serialize(repository);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(written).error(), "Failed to serialize parent state")));
    auto storing = anchor::store_staged_anchor(*working_copy, written.value());
    if (auto stored = co_await std::move(storing); !stored) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(stored).error(), "Failed to store staged anchor")));
    }
    auto flushing = repository->flush(true);
    if (auto flushed = co_await std::move(flushing); !flushed) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(flushed).error(), "Failed to flush branch head")));
    }
    co_return Out(revision);
}

// Only the layer whose target path is `path` is committed: its staged revision becomes the
// layer repository's next revision, recorded as the layer's current one.
CommitTask<Hash> commit_layer_only(std::string path, std::string message, RepositoryRef repository,
                                   ExtraMetadata extra) {
    using Out = CommitResult<Hash>;
    const bool force = force_flag();
    instance::WorkingCopy* working_copy = repository->working_copy();
    if (!working_copy) co_return Out(Err(CommitError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    auto listed = layer::list(*repository);
    if (!listed) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(listed).error(), "Failed to load layer configuration")));
    std::string target = path;
    if (std::filesystem::path(path).is_absolute()) {
        const auto root = repository->require_path();
        if (!root) co_return Out(Err(CommitError(kinds::InvalidArguments{root.error()})));
        auto relative = RelativePath::new_from_user_path(root.value(), std::filesystem::path(path));
        if (!relative) co_return Out(Err(CommitError(kinds::NotALayer{path})));
        target = std::string(relative.value().as_str());
    }
    const auto found = std::find_if(listed.value().begin(), listed.value().end(),
                                    [&](const layer::Layer& layer) { return layer.target_path == target; });
    if (found == listed.value().end()) co_return Out(Err(CommitError(kinds::NotALayer{path})));
    const layer::Layer layer = *found;
    auto loading = layer::deserialize_current_and_staged(layer, repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed to deserialize layer states")));
    const layer::LayerStates states = loaded.value();
    if (layer.staged.is_zero() || (layer.staged == layer.current && !force)) {
        co_return Out(Err(CommitError(kinds::NothingStaged{})));
    }
    auto anchoring = anchor::load_current_anchor(*working_copy);
    auto anchored = co_await std::move(anchoring);
    if (!anchored) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(anchored).error(), "Failed to deserialize current revision anchor")));
    const drav_base::Context branch = anchored.value().branch;
    auto latest_loading = branch::load_latest(states.context, branch);
    Hash latest;
    if (auto latest_loaded = co_await std::move(latest_loading)) latest = latest_loaded.value();
    if (!force && !latest.is_zero() && latest != layer.current) co_return Out(Err(CommitError(kinds::BranchAdvanced{})));
    auto building = build_commit_metadata(std::move(message), states.context, states.staged, branch, std::move(extra));
    auto built = co_await std::move(building);
    if (!built) co_return Out(Err(std::move(built).error()));
    auto committing = commit_layer_revision(layer, states, repository, built.value(), branch);
    co_return co_await std::move(committing);
}

}  // namespace

CommitTask<Hash> commit_impl(CommitOptions options, RepositoryRef repository, ExtraMetadata extra) {
    if (options.link) {
        auto committing = commit_link_only(*options.link, std::move(options.message), std::move(repository),
                                           std::move(extra));
        co_return co_await std::move(committing);
    }
    if (options.layer) {
        const auto message = options.layer_messages.find(*options.layer);
        auto committing = commit_layer_only(*options.layer,
                                            message != options.layer_messages.end() ? message->second : options.message,
                                            std::move(repository), std::move(extra));
        co_return co_await std::move(committing);
    }
    auto committing = commit_working_copy(std::move(options), std::move(repository), std::move(extra));
    co_return co_await std::move(committing);
}

CommitTask<Hash> commit(CommitOptions options, RepositoryRef repository) {
    auto committing = commit_impl(std::move(options), std::move(repository), ExtraMetadata{});
    co_return co_await std::move(committing);
}

}  // namespace drav_revision::commit
