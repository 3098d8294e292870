#include "drav_revision/revision/revert.h"

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/infer/infer.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/state/state.h"


namespace drav_revision::revision {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using node::NodeFlags;
using util::path::RelativePath;
using Out = drav_base::Result<void, RevertError>;
using StateRef = std::shared_ptr<state::State>;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";
constexpr std::uint16_t kResolvedBit = 0x1000;

template <class T, class E>
drav_base::Result<T, RevertError> step(drav_base::Result<T, E>&& result, std::string_view context) {
    return drav_error_set::forward<RevertError>(std::move(result), context);
}

bool has(std::uint16_t flags, NodeFlags wanted) { return (flags & wanted.bits()) == wanted.bits(); }

void send_path(std::uint32_t kind, std::string_view path) {
    DravRevisionRevertPathEventData data{};
    data.path = interface::string_from(path);
    interface::send_event(interface::Event::make(kind, data));
}

void send_ignored(std::string_view path) {
    DravPathIgnoredEventData data{};
    data.path = interface::string_from(path);
    interface::send_event(interface::Event::make(DRAV_EVENT_PATH_IGNORED, data));
}

// The working state of a revert in progress: the staged state (or the current one without it),
// refused when it holds no merge of the revert kind.
rt::Task<drav_base::Result<StateRef, RevertError>> revert_state(repository::RepositoryRef repository) {
    using R = drav_base::Result<StateRef, RevertError>;
    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
    if (!loaded) co_return R(Err(std::move(loaded).error()));
    StateRef working = loaded.value().staged ? loaded.value().staged : loaded.value().current;
    if (!working->is_merge_or_cherry_pick_or_revert()) co_return R(Err(RevertError::internal("No merge is in progress")));
    if ((working->header().flags & state::state_flags::Revert) == 0) {
        co_return R(Err(RevertError::internal("Invalid merge type")));
    }
    co_return R(std::move(working));
}

// Rewrites one record's flags in its block and registers the block for the next write.
rt::Task<drav_base::Result<void, RevertError>> rewrite_flags(repository::RepositoryRef repository, const StateRef& state,
                                                             std::uint32_t index, std::uint16_t set, std::uint16_t clear) {
    using R = drav_base::Result<void, RevertError>;
    auto loading = state->block(repository, node::block_of(index));
    auto loaded = step(co_await std::move(loading), "marking node");
    if (!loaded) co_return R(Err(std::move(loaded).error()));
    auto block = std::move(loaded).value();
    bool newly_modified = false;
    {
        node::NodeBlockWriter writer = block->write();
        node::Node& record = writer.node(node::slot_of(index));
        record.flags = static_cast<std::uint16_t>((record.flags | set) & ~clear);
        newly_modified = !writer.set_modified();
    }
    if (newly_modified) state->block_modified(block, node::block_of(index));
    state->mark_dirty();
    co_return R();
}

rt::Task<drav_base::Result<std::optional<std::uint32_t>, RevertError>> node_at(repository::RepositoryRef repository,
                                                                               const StateRef& state,
                                                                               const RelativePath& path) {
    using R = drav_base::Result<std::optional<std::uint32_t>, RevertError>;
    if (path.is_root()) co_return R(std::optional<std::uint32_t>(0));
    auto finding = state->find_node_link(repository, std::string(path.as_str()));
    auto found = co_await std::move(finding);
    if (!found || found.value().node == node::INVALID) co_return R(std::optional<std::uint32_t>());
    co_return R(std::optional<std::uint32_t>(found.value().node));
}

// Every node at or below `index`, the node first.
rt::Task<drav_base::Result<std::vector<std::uint32_t>, RevertError>> subtree(repository::RepositoryRef repository,
                                                                            const StateRef& state, std::uint32_t index) {
    using R = drav_base::Result<std::vector<std::uint32_t>, RevertError>;
    std::vector<std::uint32_t> out{index};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto reading = state->node(repository, out[i]);
        auto read = step(co_await std::move(reading), "reading node");
        if (!read) co_return R(Err(std::move(read).error()));
        if (!read.value().is_directory()) continue;
        auto listing = state->node_children(repository, out[i]);
        auto listed = step(co_await std::move(listing), "reading node");
        if (!listed) co_return R(Err(std::move(listed).error()));
        out.insert(out.end(), listed.value().begin(), listed.value().end());
    }
    co_return R(std::move(out));
}

rt::Task<drav_base::Result<Hash, RevertError>> store(repository::RepositoryRef repository, const StateRef& state) {
    using R = drav_base::Result<Hash, RevertError>;
    auto storing = state->serialize(repository);
    auto stored = step(co_await std::move(storing), "serializing staged state");
    if (!stored) co_return R(Err(std::move(stored).error()));
    auto anchoring = anchor::store_staged_anchor(*repository->working_copy(), stored.value());
    auto anchored = step(co_await std::move(anchoring), "storing staged anchor");
    if (!anchored) co_return R(Err(std::move(anchored).error()));
    co_return R(stored.value());
}

void send_staged(std::uint32_t kind, const drav_base::Context& repository, const Hash& staged) {
    DravRevisionRevertStagedEventData data{};
    std::copy(repository.bytes.begin(), repository.bytes.end(), data.repository_id);
    std::copy(staged.bytes.begin(), staged.bytes.end(), data.staged);
    interface::send_event(interface::Event::make(kind, data));
}

}  // namespace

rt::Task<Out> revert_resolve(repository::RepositoryRef repository, std::vector<std::string> paths) {
    auto root = repository->require_path();
    if (!root) co_return Out(Err(RevertError(kinds::InvalidArguments{root.error()})));
    auto finding = revert_state(repository);
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(std::move(found).error()));
    const StateRef state = found.value();
    if (!state->is_conflict()) co_return Out(Err(RevertError::internal("No conflict to resolve")));
    if (paths.empty()) paths.push_back(".");
    for (const std::string& given : paths) {
        auto converted = RelativePath::new_from_user_path(root.value(), std::filesystem::path(given));
        if (!converted) {
            send_ignored(given);
            DRAV_LOG_WARN(kTarget, "Ignoring invalid path: " + given);
            continue;
        }
        const RelativePath path = converted.value();
        DRAV_LOG_DEBUG(kTarget, "User path [" + given + "] transformed to relative path [" + std::string(path.as_str()) +
                                    "] in repository " + root.value().string());
        auto locating = node_at(repository, state, path);
        auto located = co_await std::move(locating);
        if (!located) co_return Out(Err(std::move(located).error()));
        if (!located.value()) {
            send_ignored(given);
            DRAV_LOG_WARN(kTarget, "Ignoring invalid path, does not exist in staged state: " + given);
            continue;
        }
        auto walking = subtree(repository, state, *located.value());
        auto walked = co_await std::move(walking);
        if (!walked) co_return Out(Err(std::move(walked).error()));
        for (std::uint32_t index : walked.value()) {
            auto reading = state->node(repository, index);
            auto read = step(co_await std::move(reading), "reading node");
            if (!read) co_return Out(Err(std::move(read).error()));
            const std::uint16_t flags = read.value().flags;
            if (!read.value().is_file()) {
                if (read.value().is_link() && has(flags, NodeFlags::StagedMergeConflict)) {
                    co_return Out(Err(RevertError::internal("Conflict resolution inside linked repositories is not yet supported")));
                }
                continue;
            }
            if (!has(flags, NodeFlags::StagedMergeConflict)) continue;
            auto pathing = state->node_path(repository, index);
            auto node_path = step(co_await std::move(pathing), "reading node");
            if (!node_path) co_return Out(Err(std::move(node_path).error()));
            auto inferring = infer::infer_is_conflicted_by_path(root.value() / node_path.value());
            if (auto markers = co_await std::move(inferring); markers && markers.value()) {
                DRAV_LOG_WARN(kTarget, "Cannot resolve path with conflict markers still present: " + node_path.value());
                continue;
            }
            auto marking = rewrite_flags(repository, state, index, NodeFlags::StagedMergeResolved.bits(), 0);
            if (auto marked = co_await std::move(marking); !marked) co_return Out(Err(std::move(marked).error()));
            DRAV_LOG_DEBUG(kTarget, "Resolved " + node_path.value());
            send_path(DRAV_EVENT_REVERT_RESOLVE_FILE, node_path.value());
        }
    }
    auto storing = store(repository, state);
    auto stored = co_await std::move(storing);
    if (!stored) co_return Out(Err(std::move(stored).error()));
    send_staged(DRAV_EVENT_REVERT_RESOLVE, repository->id(), stored.value());
    co_return Out();
}

rt::Task<Out> revert_unresolve(repository::RepositoryRef repository, std::vector<std::string> paths) {
    auto root = repository->require_path();
    if (!root) co_return Out(Err(RevertError(kinds::InvalidArguments{root.error()})));
    auto finding = revert_state(repository);
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(std::move(found).error()));
    const StateRef state = found.value();
    if (!state->is_conflict()) co_return Out(Err(RevertError::internal("No conflict to unresolve")));
    for (const std::string& given : paths) {
        auto converted = RelativePath::new_from_user_path(root.value(), std::filesystem::path(given));
        if (!converted) {
            send_ignored(given);
            DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path: " + given);
            continue;
        }
        const RelativePath path = converted.value();
        auto locating = node_at(repository, state, path);
        auto located = co_await std::move(locating);
        if (!located) co_return Out(Err(std::move(located).error()));
        if (!located.value()) {
            send_ignored(given);
            DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path, does not exist in staged state: " + given);
            continue;
        }
        auto reading = state->node(repository, *located.value());
        auto read = step(co_await std::move(reading), "reading node");
        if (!read) co_return Out(Err(std::move(read).error()));
        const std::uint16_t flags = read.value().flags;
        if (!has(flags, NodeFlags::StagedMerge)) {
            send_ignored(given);
            DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path, node is not a staged merge: " + given);
            continue;
        }
        if (!has(flags, NodeFlags::StagedMergeConflict)) {
            send_ignored(given);
            DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path, node is not a staged merge conflict: " + given);
            continue;
        }
        auto marking = rewrite_flags(repository, state, *located.value(), 0, kResolvedBit);
        if (auto marked = co_await std::move(marking); !marked) co_return Out(Err(std::move(marked).error()));
        DRAV_LOG_DEBUG(kTarget, "Conflicted " + std::string(path.as_str()));
        send_path(DRAV_EVENT_REVERT_UNRESOLVE_FILE, path.as_str());
    }
    auto storing = store(repository, state);
    auto stored = co_await std::move(storing);
    if (!stored) co_return Out(Err(std::move(stored).error()));
    send_staged(DRAV_EVENT_REVERT_UNRESOLVE, repository->id(), stored.value());
    co_return Out();
}

}  // namespace drav_revision::revision
