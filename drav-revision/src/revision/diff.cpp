#include "drav_revision/revision/diff.h"

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/diff/diff_tasks.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/revision/events.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/diff/replaced_folder.h"
#include "drav_revision/state/state.h"

namespace drav_revision::revision {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using Out = drav_base::Result<void, RevisionDiffError>;

namespace {

constexpr std::size_t kChangeChannelCapacity = 256;

// Whether one side of a change is a file, read from its own state.
rt::Task<drav_base::Result<bool, RevisionDiffError>> side_is_file(repository::RepositoryRef repository,
                                                                 const std::shared_ptr<state::State>& state,
                                                                 std::uint32_t node, const char* context) {
    using R = drav_base::Result<bool, RevisionDiffError>;
    if (node == node::INVALID) co_return R(false);
    auto reading = state->node(repository, node);
    auto read = co_await std::move(reading);
    if (!read) co_return R(Err(drav_error_set::forward_error<RevisionDiffError>(std::move(read).error(), context)));
    co_return R(read.value().is_file());
}

}  // namespace

rt::Task<Out> diff(repository::RepositoryRef repository, std::string source, std::string target,
                   std::optional<std::vector<util::path::RelativePath>> paths) {
    auto resolving = resolve_for_call(repository, source);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Out(Err(drav_error_set::forward_error<RevisionDiffError>(std::move(resolved).error(), "invalid revision")));
    const Hash source_hash = resolved.value();
    Hash target_hash;
    if (!target.empty()) {
        auto resolving_target = resolve_for_call(repository, target);
        auto resolved_target = co_await std::move(resolving_target);
        if (!resolved_target) {
            co_return Out(Err(drav_error_set::forward_error<RevisionDiffError>(std::move(resolved_target).error(),
                                                                               "invalid revision")));
        }
        target_hash = resolved_target.value();
    } else if (auto* working_copy = repository->working_copy()) {
        // Without a current revision the target is the empty tree.
        auto loading = anchor::load_current_anchor(*working_copy);
        if (auto anchored = co_await std::move(loading)) target_hash = anchored.value().state;
    }
    auto loading_source = state::State::deserialize(repository, source_hash);
    auto source_state = co_await std::move(loading_source);
    if (!source_state) {
        co_return Out(Err(drav_error_set::forward_error<RevisionDiffError>(std::move(source_state).error(),
                                                                           "deserializing source state")));
    }
    auto loading_target = state::State::deserialize(repository, target_hash);
    auto target_state = co_await std::move(loading_target);
    if (!target_state) {
        co_return Out(Err(drav_error_set::forward_error<RevisionDiffError>(std::move(target_state).error(),
                                                                           "deserializing target state")));
    }
    auto from = source_state.value();
    auto to = target_state.value();

    auto [sender, receiver] = rt::make_channel<diff::DiffMessage>(kChangeChannelCapacity);
    auto comparing = rt::spawn(rt::ObservedTask<drav_base::Result<void, diff::DiffError>>(
        diff::diff_revision_paths(std::move(paths), repository, from, to, std::move(sender))));
    std::vector<change::NodeChange> changes;
    std::optional<RevisionDiffError> failure;
    for (;;) {
        auto receiving = receiver.recv();
        std::optional<diff::DiffMessage> message = co_await std::move(receiving);
        if (!message) break;
        if (!*message) {
            if (!failure) failure = drav_error_set::forward_error<RevisionDiffError>(std::move(*message).error(), "diffing states");
            continue;
        }
        changes.push_back(std::move(*message).value());
    }
    std::optional<drav_base::Result<void, diff::DiffError>> compared;
    std::string fault;
    try {
        compared.emplace(co_await std::move(comparing));
    } catch (const std::exception& e) {
        fault = e.what();
    }
    if (!compared) {
        co_return Out(Err(RevisionDiffError::internal_with_context(drav_error_set::StringError{fault}, "diffing states")));
    }
    if (!*compared) co_return Out(Err(drav_error_set::forward_error<RevisionDiffError>(std::move(*compared).error(), "diffing states")));
    if (failure) co_return Out(Err(std::move(*failure)));

    // A folder replaced by a file loses every entry it held, as a deleted folder does.
    for (std::size_t i = 0, n = changes.size(); i < n; ++i) {
        if (!state::replaces_folder(changes[i])) continue;
        auto expanding = state::replaced_folder_entries(changes[i]);
        auto entries = co_await std::move(expanding);
        if (!entries) co_return Out(Err(drav_error_set::forward_error<RevisionDiffError>(std::move(entries).error(), "diffing states")));
        for (change::NodeChange& entry : entries.value()) changes.push_back(std::move(entry));
    }
    // A node that left one path and arrived at another is one move, as status and the commit
    // itself report it.
    state::detect_and_coalesce_moves(changes);
    change::sort_by_path(changes);
    for (const auto& change : changes) {
        auto source_reading = side_is_file(repository, from, change.from.node, "deserializing source state");
        auto source_file = co_await std::move(source_reading);
        if (!source_file) co_return Out(Err(std::move(source_file).error()));
        auto target_reading = side_is_file(repository, to, change.to.node, "deserializing target state");
        auto target_file = co_await std::move(target_reading);
        if (!target_file) co_return Out(Err(std::move(target_file).error()));
        DravRevisionDiffFileEventData data{};
        data.path = interface::string_from(std::string(change.path.as_str()));
        data.action = static_cast<std::uint32_t>(change.action);
        data.source_is_file = source_file.value() ? 1 : 0;
        data.target_is_file = target_file.value() ? 1 : 0;
        std::copy(change.from.address.hash.bytes.begin(), change.from.address.hash.bytes.end(), data.source_address);
        std::copy(change.from.address.context.bytes.begin(), change.from.address.context.bytes.end(), data.source_address + 32);
        std::copy(change.to.address.hash.bytes.begin(), change.to.address.hash.bytes.end(), data.target_address);
        std::copy(change.to.address.context.bytes.begin(), change.to.address.context.bytes.end(), data.target_address + 32);
        interface::send_event(interface::Event::make(DRAV_EVENT_REVISION_DIFF_FILE, data));
    }
    co_return Out();
}

}  // namespace drav_revision::revision
