#include "drav_revision/revision/amend.h"

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/commit/finalize_record.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/repository/config.h"
#include "drav_revision/revision/events.h"
#include "drav_revision/state/state.h"

namespace drav_revision::revision {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using Out = drav_base::Result<void, AmendRevisionError>;

namespace {

constexpr std::string_view kTarget = "drav_revision::revision";

// The user the call acts as: the call's identity, else the repository's configured one; empty
// when neither is known.
std::string amend_identity(const repository::RepositoryRef& repository) {
    if (auto context = interface::try_execution_context()) {
        std::string given(interface::string_view(context->options().identity));
        if (!given.empty()) return given;
    }
    if (repository->path()) {
        auto config = repository::load_repository_config(*repository->path());
        if (config && config.value().identity) return *config.value().identity;
    }
    return {};
}

template <class T, class E>
drav_base::Result<T, AmendRevisionError> step(drav_base::Result<T, E>&& result, std::string_view context) {
    return drav_error_set::forward<AmendRevisionError>(std::move(result), context);
}

}  // namespace

rt::Task<Out> amend(repository::RepositoryRef repository, std::optional<std::string> message) {
    auto* working_copy = repository->working_copy();
    if (!working_copy) {
        co_return Out(Err(AmendRevisionError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    }
    auto anchoring = anchor::load_current_anchor(*working_copy);
    auto anchored = step(co_await std::move(anchoring), "Failed to deserialize current revision anchor");
    if (!anchored) co_return Out(Err(std::move(anchored).error()));
    const Hash old_revision = anchored.value().state;
    const drav_base::Context branch = anchored.value().branch;

    auto loading = state::State::deserialize(repository, old_revision);
    auto loaded = step(co_await std::move(loading), "Failed to deserialize revision state " + old_revision.to_string());
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    auto state = std::move(loaded).value();

    // Amending an older revision would move the branch back to a copy of it.
    auto heading = branch::load_latest(repository, branch);
    if (auto head = co_await std::move(heading); head && !head.value().is_zero() && head.value() != old_revision) {
        co_return Out(Err(AmendRevisionError(kinds::BranchAdvanced{})));
    }

    metadata::Metadata metadata;
    if (!state->metadata_hash().is_zero()) {
        auto reading = metadata::Metadata::deserialize(repository, state->metadata_hash());
        auto read = step(co_await std::move(reading), "Failed to deserialize metadata");
        if (!read) co_return Out(Err(std::move(read).error()));
        metadata = std::move(read).value();
    }
    if (message) metadata.set_string("message", *message);
    const std::string identity = amend_identity(repository);
    if (!identity.empty()) {
        metadata.set_string("committed-by", identity);
        auto created = metadata.get_string("created-by");
        if (!created || created.value().empty()) metadata.set_string("created-by", identity);
    }
    auto writing = metadata.serialize(repository);
    auto written = step(co_await std::move(writing), "Failed to write commit metadata");
    if (!written) co_return Out(Err(std::move(written).error()));

    state->set_metadata_hash(written.value());
    auto storing = state->serialize(repository);
    auto stored = step(co_await std::move(storing), "Failed to serialize revision state");
    if (!stored) co_return Out(Err(std::move(stored).error()));
    const Hash amended = stored.value();

    // A staged state prepared on the old revision moves onto its amended copy: both have the
    // same tree, and the next commit would otherwise refuse its stale parent.
    Hash staged_after;
    auto staging = anchor::load_staged_revision(*working_copy);
    if (auto staged = co_await std::move(staging); staged && staged.value() && !staged.value()->is_zero()) {
        staged_after = *staged.value();
        auto opening = state::State::deserialize(repository, *staged.value());
        auto opened = step(co_await std::move(opening), "Failed to deserialize staged state");
        if (!opened) co_return Out(Err(std::move(opened).error()));
        if (opened.value()->parent_self() == old_revision) {
            opened.value()->set_parent_self(amended);
            auto restaging = opened.value()->serialize(repository);
            auto restaged = step(co_await std::move(restaging), "Failed to serialize staged state");
            if (!restaged) co_return Out(Err(std::move(restaged).error()));
            staged_after = restaged.value();
        }
    }

    // The head, the current anchor and the staged one lie in different files of the store, as
    // after a commit: the record of where they go is durable before the first of them moves,
    // so that an opening after a kill part way moves the rest. The working copy never stands
    // on the amended revision beside the old head (or the other way round), from where the next
    // commit would be refused as if another working copy had advanced the branch.
    commit::FinalizeRecord record;
    record.call = commit::FinalizeRecord::Call::Amend;
    record.revision = amended;
    record.branch = branch;
    record.staged = staged_after;
    auto recording = commit::store_finalize_record(repository, record);
    if (auto recorded = step(co_await std::move(recording), "Failed to store branch latest"); !recorded)
        co_return Out(Err(std::move(recorded).error()));
    auto applying = commit::apply_finalize_record(repository, record);
    auto applied = step(co_await std::move(applying), "Failed to store branch latest");
    if (!applied) co_return Out(Err(std::move(applied).error()));

    send_revision_event(repository->id(), branch, amended, state->revision_number(), state->parent_self(),
                              state->parent_other());
    send_metadata_events(metadata);
    co_return Out();
}

}  // namespace drav_revision::revision
