// One staged state made a stored revision: the parent check, the pruning of what is only
// marked dirty, the file and tree work, the metadata, the empty-commit check, the history and
// the state write; and then every background write of the commit waited for, so that nothing
// names the revision before all of its content is stored.
#include "drav_base/log/log.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/interface/execution_context.h"
#include "forward.h"

namespace drav_revision::commit {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

bool force_flag() {
    auto context = interface::try_execution_context();
    return context && context->options().force != 0;
}

CommitTask<Hash> commit_steps(std::optional<std::pair<std::string, std::string>> path_pair, RepositoryRef repository,
                              StateRef current, StateRef staged, MetadataRef metadata, TrackerRef tracker, bool force,
                              drav_base::Context branch, MessageMap link_messages, FileTimesRef times,
                              KeptFilesRef kept) {
    using Out = CommitResult<Hash>;
    auto path = repository->require_path();
    if (!path) co_return Out(Err(CommitError(kinds::InvalidArguments{path.error()})));

    auto links = std::make_shared<const LinkCommitContext>(LinkCommitContext{metadata, branch, std::move(link_messages)});
    auto filing = commit_files_and_rehash(std::move(path_pair), repository, staged, path.value(), tracker, links,
                                          std::move(times), std::move(kept));
    auto filed = co_await std::move(filing);
    if (!filed) co_return Out(Err(std::move(filed).error()));

    auto writing = write_commit_metadata(*metadata, repository, tracker);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(written).error(), "Failed to write commit metadata")));
    staged->set_metadata_hash(written.value());

    auto staged_reading = staged->tree(repository);
    auto staged_tree = co_await std::move(staged_reading);
    if (!staged_tree) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(staged_tree).error(), "Failed to read revision tree data")));
    auto current_reading = current->tree(repository);
    auto current_tree = co_await std::move(current_reading);
    if (!current_tree) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(current_tree).error(), "Failed to read revision tree data")));

    const Hash staged_root = state::tree_root_hash(staged_tree.value());
    const Hash current_root = state::tree_root_hash(current_tree.value());
    // Before the first revision there is no tree to compare with: a staged state that holds
    // nothing (a scan's marks of files never staged are pruned away above) is nothing to commit.
    bool empty_first = false;
    if (current->revision().is_zero() && !staged->is_merge_or_cherry_pick_or_revert()) {
        auto reading_root = staged->node(repository, 0);
        auto root = co_await std::move(reading_root);
        if (!root) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(root).error(), "Failed to read revision tree data")));
        empty_first = !node::is_link_to_node(root.value().child);
    }
    // A case-only rename keeps every name hash, so the root hash alone cannot see it.
    if (!staged->is_merge_or_cherry_pick_or_revert() && (staged_root == current_root || empty_first) &&
        !filed.value().had_move) {
        if (force) {
            DRAV_LOG_DEBUG(kCommitTarget, "Force commit of identical merkle tree");
        } else {
            DRAV_LOG_DEBUG(kCommitTarget, "Staged tree " + staged_root.to_string() + " in revision " +
                                              staged->revision().to_string() + " is identical to current tree " +
                                              current_root.to_string() + " in revision " +
                                              current->revision().to_string());
            co_return Out(Err(CommitError(kinds::NothingStaged{})));
        }
    }

    auto weaving = weave_history(repository, staged);
    if (auto woven = co_await std::move(weaving); !woven) co_return Out(Err(std::move(woven).error()));
    staged->reset_merge_conflict_flags();
    staged->clear_link_merge_state();

    auto serializing = staged->serialize(repository);
    auto serialized = co_await std::move(serializing);
    if (!serialized) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(serialized).error(), "Failed to serialize revision state")));
    co_return Out(serialized.value());
}

}  // namespace

CommitTask<Hash> commit_staged_revision(std::optional<std::pair<std::string, std::string>> path_pair,
                                        RepositoryRef repository, StateRef current, StateRef staged,
                                        MetadataRef metadata, drav_base::Context branch, MessageMap link_messages,
                                        FileTimesRef times, KeptFilesRef kept) {
    using Out = CommitResult<Hash>;
    const bool force = force_flag();
    const Hash current_revision = current->revision();
    if (staged->parent_self() != current_revision) {
        if (force) {
            staged->set_parent_self(current_revision);
            staged->set_parent_other(Hash());
            staged->set_metadata_hash(Hash());
        } else if (staged->parent_other() == current_revision && staged->is_merge()) {
            DRAV_LOG_DEBUG(kCommitTarget, "Merge of divergent branch history, other parent is current revision");
        } else if (staged->is_cherry_pick()) {
            DRAV_LOG_DEBUG(kCommitTarget, "Cherry-pick, other parent is empty");
        } else {
            co_return Out(Err(CommitError::internal("Staged state has stale parent")));
        }
    }
    auto pruning = prune_dirty_recurse(staged, repository, 0);
    if (auto pruned = co_await std::move(pruning); !pruned) co_return Out(Err(std::move(pruned).error()));

    auto tracker = std::make_shared<drav_storage::WriteTracker>();
    std::optional<CommitResult<Hash>> outcome;
    {
        // The steps' frames, and the tracker handles they hold, end with this scope.
        auto stepping =
            commit_steps(std::move(path_pair), repository, current, staged, std::move(metadata), tracker, force, branch,
                         std::move(link_messages), std::move(times), std::move(kept));
        outcome.emplace(co_await std::move(stepping));
    }
    CommitResult<Hash> stepped = std::move(*outcome);
    // Whatever the steps gave, every background write has ended before the commit answers.
    auto waiting = drav_storage::WriteTracker::await_all(std::move(tracker));
    auto waited = co_await std::move(waiting);
    if (!waited.ok()) {
        // A background write that failed is the cause of what the steps met after it: a read of
        // the content it did not store finds nothing, which would read as a damaged repository
        // where the disk is only full.
        if (!stepped) {
            DRAV_LOG_DEBUG(kCommitTarget, "The commit stopped after a background write failed: " + stepped.error().message());
        }
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(waited).error(), "Background fragment upload task failed during commit")));
    }
    if (!stepped) co_return stepped;
    // The revision's blocks and fragments are on disk before a branch head can name it.
    auto flushing = repository->flush(true);
    if (auto flushed = co_await std::move(flushing); !flushed) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(flushed).error(), "Failed to flush revision content")));
    }
    co_return stepped;
}

}  // namespace drav_revision::commit
