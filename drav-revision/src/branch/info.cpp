#include "drav_revision/branch/info.h"

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/events.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"

namespace drav_revision::branch {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using metadata::Metadata;

namespace {

constexpr const char* kTarget = "drav_revision::branch::info";

interface::Event info_event(const BranchStatus& status, const std::optional<BranchStatus>& local,
                            const std::optional<BranchStatus>& remote, const Metadata& record) {
    DravBranchInfoEventData data{};
    std::copy(status.id.bytes.begin(), status.id.bytes.end(), data.id);
    auto stored_name = name(record);
    data.name = interface::string_from(stored_name ? stored_name.value() : status.id.to_string());
    auto kind = category(record);
    data.category = interface::string_from(kind ? kind.value() : std::string());
    if (local) std::copy(local->latest.bytes.begin(), local->latest.bytes.end(), data.local_latest);
    if (remote) std::copy(remote->latest.bytes.begin(), remote->latest.bytes.end(), data.remote_latest);
    const Stack entries = stack(record);
    if (!entries.empty()) {
        std::copy(entries.front().parent.bytes.begin(), entries.front().parent.bytes.end(), data.parent);
        std::copy(entries.front().branch_point.bytes.begin(), entries.front().branch_point.bytes.end(),
                  data.branch_point);
    }
    auto maker = creator(record);
    data.creator = interface::string_from(maker ? maker.value() : std::string());
    data.created = created(record);
    data.stack = stack_array(entries);
    data.deleted = (local ? local->deleted : (remote ? remote->deleted : false)) ? 1 : 0;
    return interface::Event::make(DRAV_EVENT_BRANCH_INFO, data);
}

}  // namespace

rt::Task<Result<void, InfoError>> info(std::string specifier, repository::RepositoryRef repository) {
    using Out = Result<void, InfoError>;
    if (specifier.empty()) {
        instance::WorkingCopy* wc = repository->working_copy();
        if (wc == nullptr) co_return Out(Err(InfoError::internal("Failed to deserialize current revision anchor")));
        auto loading = anchor::load_current_anchor(*wc);
        auto anchor = co_await std::move(loading);
        if (!anchor) {
            co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(anchor).error(),
                                                                       "Failed to deserialize current revision anchor")));
        }
        specifier = anchor.value().branch.to_string();
    }
    auto resolving = resolve_status(repository, specifier);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
        BranchError error = std::move(resolved).error();
        if (error.get<kinds::BranchNotFound>()) co_return Out(Err(InfoError(kinds::NotFound{})));
        if (error.is_internal()) {
            co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(error), "Nothing known about branch")));
        }
        co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(error), "resolving branch info")));
    }
    const BranchStatus status = resolved.value();
    std::optional<BranchStatus> local;
    std::optional<BranchStatus> remote;
    if (status.local) {
        local = status;
        if (interface::execution_context()->options().local == 0) {
            if (auto connection = co_await repository->remote_connection()) {
                auto asking = load_remote(connection.value(), repository->id(), status.id);
                if (auto answer = co_await std::move(asking)) remote = answer.value();
            }
        }
    } else {
        remote = status;
    }
    if (!local && !remote) co_return Out(Err(InfoError(kinds::NotFound{})));

    auto failed_load = [](BranchError error) {
        return drav_error_set::forward_error<InfoError>(std::move(error), "Failed to load branch metadata");
    };
    std::optional<Metadata> chosen;
    if (local && !remote) {
        DRAV_LOG_DEBUG(kTarget, "Using local branch metadata for info");
        auto loading = load_metadata(repository, local->metadata);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(failed_load(std::move(loaded).error())));
        chosen = std::move(loaded).value();
    } else if (!local) {
        DRAV_LOG_DEBUG(kTarget, "Using remote branch metadata for info");
        auto loading = load_metadata(repository, remote->metadata);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(failed_load(std::move(loaded).error())));
        chosen = std::move(loaded).value();
    } else {
        auto local_loading = load_metadata(repository, local->metadata);
        auto local_block = co_await std::move(local_loading);
        auto remote_loading = load_metadata(repository, remote->metadata);
        auto remote_block = co_await std::move(remote_loading);
        if (!remote_block) co_return Out(Err(failed_load(std::move(remote_block).error())));
        if (local_block && created(local_block.value()) >= created(remote_block.value())) {
            DRAV_LOG_DEBUG(kTarget, "Using local branch metadata for info");
            chosen = std::move(local_block).value();
        } else {
            DRAV_LOG_DEBUG(kTarget, "Using remote branch metadata for info");
            chosen = std::move(remote_block).value();
        }
    }
    interface::send_event(info_event(status, local, remote, *chosen));
    co_return Out();
}

}  // namespace drav_revision::branch
