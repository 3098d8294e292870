#include "drav_revision/revision/find.h"

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/revision/events.h"
#include "drav_revision/state/state.h"
#include "remote_revision.h"

namespace drav_revision::revision {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using Out = drav_base::Result<void, FindError>;

namespace {

void send_found(const Hash& revision) {
    DravRevisionFindEventData data{};
    std::copy(revision.bytes.begin(), revision.bytes.end(), data.revision);
    interface::send_event(interface::Event::make(DRAV_EVENT_REVISION_FIND, data));
}

// The walk's outcome: the revision found, or the failure after which kind 163 carries zero.
rt::Task<drav_base::Result<Hash, FindError>> walk(repository::RepositoryRef repository, Hash start, const FindQuery& query) {
    using R = drav_base::Result<Hash, FindError>;
    std::uint64_t visited = 0;
    for (Hash current = start; !current.is_zero();) {
        ++visited;
        auto loading = state::State::deserialize(repository, current);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return R(Err(drav_error_set::forward_error<FindError>(std::move(loaded).error(), "deserializing state")));
        const auto& state = loaded.value();
        if (query.key) {
            metadata::Metadata metadata;
            if (!state->metadata_hash().is_zero()) {
                auto reading = metadata::Metadata::deserialize(repository, state->metadata_hash());
                auto read = co_await std::move(reading);
                if (!read) co_return R(Err(drav_error_set::forward_error<FindError>(std::move(read).error(), "deserializing metadata")));
                metadata = std::move(read).value();
            }
            if (auto text = metadata.get_string(*query.key); text && (!query.value || text.value() == *query.value)) {
                DRAV_LOG_DEBUG("drav_revision::find", "Found matching revision " + current.to_string() + " after " +
                                                          std::to_string(visited) + " iterations");
                co_return R(current);
            }
        } else {
            const std::uint64_t number = state->revision_number();
            if (number == query.number) {
                DRAV_LOG_DEBUG("drav_revision::find", "Found matching revision " + current.to_string() + " after " +
                                                          std::to_string(visited) + " iterations");
                co_return R(current);
            }
            if (number < query.number) break;
        }
        current = state->parent_self();
    }
    DRAV_LOG_DEBUG("drav_revision::find", "Found NO matching revision after " + std::to_string(visited) + " iterations");
    co_return R(Err(FindError::internal("no revision found")));
}

}  // namespace

rt::Task<Out> find(repository::RepositoryRef repository, FindQuery query) {
    if (!query.key && query.number == 0) {
        DRAV_LOG_WARN("drav::revision", "Nothing to find - specify metadata or revision number");
        co_return Out(Err(FindError::internal("no revision specified")));
    }
    auto* working_copy = repository->working_copy();
    if (!working_copy) {
        co_return Out(Err(FindError::internal_with_context(
            drav_error_set::Internal::msg("repository context has no working-tree path"), "deserializing current anchor")));
    }
    auto loading = anchor::load_current_anchor(*working_copy);
    auto anchored = co_await std::move(loading);
    if (!anchored) {
        co_return Out(Err(drav_error_set::forward_error<FindError>(std::move(anchored).error(), "deserializing current anchor")));
    }
    Hash start = anchored.value().state;
    if (start.is_zero()) {
        auto asking = detail::remote_latest(repository, anchored.value().branch);
        if (auto remote = co_await std::move(asking)) start = *remote;
    }
    if (start.is_zero()) {
        auto latest = branch::load_latest(repository, anchored.value().branch);
        if (auto local = co_await std::move(latest)) start = local.value();
    }
    auto walking = walk(repository, start, query);
    auto found = co_await std::move(walking);
    if (!found) {
        send_found(Hash());
        co_return Out(Err(std::move(found).error()));
    }
    send_found(found.value());
    co_return Out();
}

}  // namespace drav_revision::revision
