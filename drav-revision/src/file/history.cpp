#include "drav_revision/file/history.h"

#include "drav_base/log/log.h"
#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/revision/events.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

#include <algorithm>
#include <cstring>

namespace drav_revision::file::history {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using Out = drav_base::Result<void, FileHistoryError>;
using StateRef = std::shared_ptr<state::State>;
template <class T>
using HistoryResult = drav_base::Result<T, FileHistoryError>;

namespace {

constexpr const char* kTarget = "drav_revision::file::history";
constexpr const char* kStateContext = "Failed to deserialize state";
constexpr std::uint16_t kGivenByEntry = 0xFFFF;
constexpr std::uint16_t kAdd = 1;
constexpr std::uint16_t kDelete = 2;

bool names_node(std::uint32_t node) { return node != 0 && node != node::INVALID; }

rt::Task<HistoryResult<StateRef>> load_state(repository::RepositoryRef repository, Hash hash) {
    auto loading = state::State::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return HistoryResult<StateRef>(Err(drav_error_set::forward_error<FileHistoryError>(std::move(loaded).error(), kStateContext)));
    co_return HistoryResult<StateRef>(loaded.value());
}

// The node the path names in the state; a failed lookup counts as none.
rt::Task<state::NodeLink> lookup(repository::RepositoryRef repository, StateRef state, std::string path) {
    auto finding = state->find_node_link(repository, path);
    auto found = co_await std::move(finding);
    if (!found || !names_node(found.value().node)) co_return state::NodeLink::invalid();
    co_return found.value();
}

// The node's file-metadata entry. A state holds its file-metadata blocks only while someone
// uses them; `keep` holds the block read, so that the walk's next read of the same entry (the
// entry just sent is the one that names the next revision) finds it in memory.
rt::Task<HistoryResult<state::NodeFileMetadata>> file_metadata(repository::RepositoryRef repository,
                                                                StateRef state, std::uint32_t node,
                                                                state::MetadataBlockRef* keep = nullptr) {
    using R = HistoryResult<state::NodeFileMetadata>;
    auto loading = state->block_file_metadata(repository, node >> 9);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        co_return R(Err(drav_error_set::forward_error<FileHistoryError>(std::move(loaded).error(),
                                                                        "Failed to deserialize metadata block")));
    }
    const state::NodeFileMetadata entry = loaded.value()->node(node & 511);
    if (keep) *keep = std::move(loaded).value();
    co_return R(entry);
}

// The first delta entry of `node`: its action, or none.
rt::Task<HistoryResult<std::optional<std::uint16_t>>> delta_action(repository::RepositoryRef repository,
                                                                    StateRef state, std::uint32_t node,
                                                                    const char* context) {
    using R = HistoryResult<std::optional<std::uint16_t>>;
    auto loading = state->delta_block(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return R(Err(drav_error_set::forward_error<FileHistoryError>(std::move(loaded).error(), context)));
    const auto bytes = loaded.value().span();
    for (std::size_t at = 0; at + 12 <= bytes.size(); at += 12) {
        std::uint32_t index;
        std::uint16_t action;
        std::memcpy(&index, bytes.data() + at, 4);
        std::memcpy(&action, bytes.data() + at + 8, 2);
        if (index == node) co_return R(std::optional<std::uint16_t>(action));
    }
    co_return R(std::optional<std::uint16_t>());
}

rt::Task<Out> send_metadata(repository::RepositoryRef repository, Hash hash) {
    if (hash.is_zero()) co_return Out();
    auto loading = metadata::Metadata::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        co_return Out(Err(drav_error_set::forward_error<FileHistoryError>(std::move(loaded).error(),
                                                                          "Failed to deserialize metadata")));
    }
    revision::send_metadata_events(loaded.value());
    co_return Out();
}

// One history entry: kind 83, then the revision's metadata and the file's.
rt::Task<Out> history_state(repository::RepositoryRef repository, StateRef state, std::uint32_t node,
                            std::uint16_t action, state::MetadataBlockRef* keep = nullptr) {
    DravFileHistoryEventData data{};
    Hash file_metadata_hash;
    std::uint16_t default_action = kDelete;
    if (node != node::INVALID) {
        auto naming = state->node_path(repository, node);
        auto named = co_await std::move(naming);
        if (!named) co_return Out(Err(drav_error_set::forward_error<FileHistoryError>(std::move(named).error(), "Invalid node")));
        auto reading = state->node(repository, node);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(drav_error_set::forward_error<FileHistoryError>(std::move(read).error(), "Invalid node")));
        auto entry_reading = file_metadata(repository, state, node, keep);
        auto entry = co_await std::move(entry_reading);
        if (!entry) co_return Out(Err(std::move(entry).error()));
        file_metadata_hash = entry.value().metadata;
        default_action = entry.value().action[0];
        data.path = interface::string_from(named.value());
        const auto& address = read.value().address;
        std::copy(address.hash.bytes.begin(), address.hash.bytes.end(), data.address);
        std::copy(address.context.bytes.begin(), address.context.bytes.end(), data.address + 32);
        data.size = read.value().size;
    } else {
        data.path = interface::string_from(std::string());
    }
    const std::uint16_t sent = action == kGivenByEntry ? default_action : action;
    data.action = sent >= 1 && sent <= 4 ? sent : 0;
    const auto id = repository->id();
    std::copy(id.bytes.begin(), id.bytes.end(), data.repository);
    const Hash revision = state->revision();
    std::copy(revision.bytes.begin(), revision.bytes.end(), data.revision);
    data.revision_number = state->revision_number();
    const auto [parent_self, parent_other] = state->parents();
    std::copy(parent_self.bytes.begin(), parent_self.bytes.end(), data.parent_self);
    std::copy(parent_other.bytes.begin(), parent_other.bytes.end(), data.parent_other);
    interface::send_event(interface::Event::make(DRAV_EVENT_FILE_HISTORY, data));
    auto revision_metadata = send_metadata(repository, state->metadata_hash());
    auto sent_revision = co_await std::move(revision_metadata);
    if (!sent_revision) co_return sent_revision;
    auto file_metadata_sending = send_metadata(repository, file_metadata_hash);
    co_return co_await std::move(file_metadata_sending);
}

struct Found {
    state::NodeLink link = state::NodeLink::invalid();
    StateRef state;
};

// The nearest first-parent ancestor (from `revision` on) holding the path; its entry is sent.
rt::Task<HistoryResult<Found>> history_parent(repository::RepositoryRef repository, std::string path,
                                              Hash revision, std::uint32_t depth) {
    using R = HistoryResult<Found>;
    if (depth == 0) depth = 10;
    while (depth != 0 && !revision.is_zero()) {
        auto loading = load_state(repository, revision);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return R(Err(std::move(loaded).error()));
        StateRef state = loaded.value();
        auto finding = lookup(repository, state, path);
        const state::NodeLink found = co_await std::move(finding);
        if (!names_node(found.node)) {
            --depth;
            revision = state->parent_self();
            continue;
        }
        auto delta = delta_action(repository, state, found.node, "Invalid node");
        auto action = co_await std::move(delta);
        if (!action) co_return R(Err(std::move(action).error()));
        auto sending = action.value() ? history_state(repository, state, found.node, *action.value())
                                      : history_state(repository, state, node::INVALID, kDelete);
        auto sent = co_await std::move(sending);
        if (!sent) co_return R(Err(std::move(sent).error()));
        co_return R(Found{found, state});
    }
    co_return R(Found{});
}

// One revision of the walk: its state, the file's node there, the action its entry gives, and
// the node's file-metadata block in that state when it was read already.
struct Step {
    StateRef state;
    std::uint32_t node = node::INVALID;
    std::uint16_t action = 0;
    state::MetadataBlockRef block;
};
using StepMessage = HistoryResult<Step>;

// How far the chain may run ahead of the entries sent.
constexpr std::size_t kStepsAhead = 32;

// Follows the file's history chain from `node` in `state`, which was reported already: each
// entry names the older revision to visit, the file's node there and the action. Every visited
// revision goes out as a step, in order; a failure goes out in its place and ends the chain, as
// do the end of the chain, an added file, the budget, and the receiver going away.
rt::Task<void> follow_chain(repository::RepositoryRef repository, StateRef state, std::uint32_t node,
                            std::uint32_t budget, rt::Sender<StepMessage> out) {
    auto first_reading = file_metadata(repository, state, node);
    auto first = co_await std::move(first_reading);
    if (!first) {
        auto failing = out.send(StepMessage(Err(std::move(first).error())));
        (void)co_await std::move(failing);
        co_return;
    }
    state::NodeFileMetadata e = first.value();
    for (; budget != 0; --budget) {
        DRAV_LOG_DEBUG(kTarget, "Revision " + state->revision().to_string() + " -> " +
                                    std::to_string(state->revision_number()) + " node " + std::to_string(node) +
                                    " file metadata " + e.to_string());
        if (e.revision[0].is_zero()) {
            DRAV_LOG_DEBUG(kTarget, "Reached end of file history without ADD");
            co_return;
        }
        auto loading_older = load_state(repository, e.revision[0]);
        auto older = co_await std::move(loading_older);
        if (!older) {
            auto failing = out.send(StepMessage(Err(std::move(older).error())));
            (void)co_await std::move(failing);
            co_return;
        }
        state = older.value();
        // The entry names the file's node in the older revision; a move may have given it
        // another index there, so the older revision's entry is sent for that node.
        if (names_node(e.node[0])) node = e.node[0];
        const std::uint16_t action = e.action[0];
        // The older revision's entry: the sender reports it, and the chain goes on from it.
        Step step{state, node, action, nullptr};
        auto reading = file_metadata(repository, state, node, &step.block);
        auto next = co_await std::move(reading);
        auto sending = out.send(StepMessage(std::move(step)));
        if (!co_await std::move(sending)) co_return;
        if (action == kAdd) co_return;
        // Reported by the sender too, which reads the entry again for its step and fails there
        // first; sent for the case that its own read succeeds.
        if (!next) {
            auto failing = out.send(StepMessage(Err(std::move(next).error())));
            (void)co_await std::move(failing);
            co_return;
        }
        e = next.value();
    }
}

// The latest revision of a branch, choosing between the local and the remote head.
rt::Task<HistoryResult<Hash>> branch_latest(repository::RepositoryRef repository, drav_base::Context branch) {
    using R = HistoryResult<Hash>;
    const auto& options = interface::execution_context()->options();
    Hash remote_latest;
    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    if (connection && connection.value()) {
        auto reading = branch::load_remote_latest(connection.value(), repository->id(), branch);
        auto read = co_await std::move(reading);
        if (read) remote_latest = read.value();
    }
    if (options.remote != 0) co_return R(remote_latest);
    Hash local_latest;
    auto reading = branch::load_latest(repository, branch);
    auto read = co_await std::move(reading);
    if (read) local_latest = read.value();
    if (options.local != 0) co_return R(local_latest);
    if (remote_latest.is_zero() || remote_latest == local_latest) co_return R(local_latest);
    auto loading_remote = load_state(repository, remote_latest);
    auto remote_state = co_await std::move(loading_remote);
    if (!remote_state) co_return R(Err(std::move(remote_state).error()));
    auto loading_local = load_state(repository, local_latest);
    auto local_state = co_await std::move(loading_local);
    if (!local_state) co_return R(Err(std::move(local_state).error()));
    const std::uint64_t local_number = local_state.value()->revision_number();
    if (remote_state.value()->revision_number() < local_number) co_return R(local_latest);
    Hash parent = remote_state.value()->parent_self();
    while (!parent.is_zero()) {
        if (parent == local_latest) co_return R(remote_latest);
        auto loading = load_state(repository, parent);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return R(Err(std::move(loaded).error()));
        if (loaded.value()->revision_number() < local_number) co_return R(local_latest);
        parent = loaded.value()->parent_self();
    }
    // The remote line ended without meeting the local head: the two have diverged.
    co_return R(local_latest);
}

rt::Task<HistoryResult<Hash>> find_start_revision(repository::RepositoryRef repository,
                                                  std::optional<std::string> revision,
                                                  std::optional<std::string> branch_text, std::uint32_t depth) {
    using R = HistoryResult<Hash>;
    if (revision && branch_text) co_return R(Err(FileHistoryError::internal("Invalid options")));
    if (revision) {
        std::optional<std::uint32_t> search;
        if (depth != 0) search = depth;
        auto resolving = revision::resolve(search, repository, *revision, revision::source_of_call());
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return R(Err(FileHistoryError(drav_base::error::RevisionNotFound{*revision})));
        co_return R(resolved.value());
    }
    drav_base::Context branch;
    if (branch_text) {
        auto resolving = branch::resolve(repository, *branch_text);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return R(Err(FileHistoryError(drav_base::error::BranchNotFound{*branch_text})));
        branch = resolved.value();
    } else {
        auto* working_copy = repository->working_copy();
        if (working_copy == nullptr) {
            co_return R(Err(FileHistoryError(drav_base::error::InvalidArguments{"repository context has no working-tree path"})));
        }
        auto loading = anchor::load_current_anchor(*working_copy);
        auto anchored = co_await std::move(loading);
        if (!anchored) {
            co_return R(Err(drav_error_set::forward_error<FileHistoryError>(
                std::move(anchored).error(), "Failed to deserialize current revision anchor")));
        }
        branch = anchored.value().branch;
        if (branch.is_zero()) {
            auto hashing = repository::metadata_hash(repository);
            auto hashed = co_await std::move(hashing);
            if (!hashed) co_return R(Err(FileHistoryError::internal("Failed to load repository metadata")));
            auto reading = repository::metadata(repository, hashed.value());
            auto read = co_await std::move(reading);
            if (!read) co_return R(Err(FileHistoryError::internal("Failed to load repository metadata")));
            branch = read.value().default_branch;
        }
    }
    auto latest = branch_latest(repository, branch);
    co_return co_await std::move(latest);
}

}  // namespace

rt::Task<Out> history(std::string path, std::optional<std::string> revision, std::optional<std::string> branch,
                      std::uint32_t length, std::uint32_t depth, repository::RepositoryRef repository) {
    auto root = repository->require_path();
    if (!root) co_return Out(Err(FileHistoryError(drav_base::error::InvalidArguments{root.error()})));
    auto relative = util::path::RelativePath::new_from_user_path(root.value(), path);
    if (!relative) {
        co_return Out(Err(drav_error_set::forward_error<FileHistoryError>(std::move(relative).error(), "resolving user path")));
    }
    const std::string relative_text(relative.value().as_str());
    auto finding_start = find_start_revision(repository, revision, branch, depth);
    auto start_hash = co_await std::move(finding_start);
    if (!start_hash) co_return Out(Err(std::move(start_hash).error()));

    // The start: the file in the start revision, else in its nearest ancestors.
    auto loading = load_state(repository, start_hash.value());
    auto start = co_await std::move(loading);
    if (!start) co_return Out(Err(std::move(start).error()));
    auto finding = lookup(repository, start.value(), relative_text);
    const state::NodeLink in_start = co_await std::move(finding);
    Found current;
    current.link = in_start;
    current.state = start.value();
    bool from_ancestor = false;
    if (!names_node(current.link.node)) {
        for (const Hash& parent : {start.value()->parent_self(), start.value()->parent_other()}) {
            auto searching = history_parent(repository, relative_text, parent, depth);
            auto searched = co_await std::move(searching);
            if (!searched) co_return Out(Err(std::move(searched).error()));
            current = searched.value();
            if (names_node(current.link.node)) break;
        }
        if (!names_node(current.link.node)) co_return Out(Err(FileHistoryError(drav_base::error::FileNotFound{path})));
        from_ancestor = true;
    }
    const state::NodeLink link = current.link;
    auto delta = delta_action(repository, current.state, link.node, "Deserialize delta block failed");
    auto action = co_await std::move(delta);
    if (!action) co_return Out(Err(std::move(action).error()));
    if (action.value()) {
        // The ancestor search has sent this revision's entry already.
        if (!from_ancestor) {
            auto sending = history_state(repository, current.state, link.node, *action.value());
            auto sent = co_await std::move(sending);
            if (!sent) co_return sent;
        }
        if (*action.value() == kAdd) co_return Out();
    }

    // The walk along the file's own history chain: one task follows the chain, this one sends
    // each step's entry in order behind it, so the reads of the two overlap.
    auto [sender, receiver] = rt::make_channel<StepMessage>(kStepsAhead);
    auto following = rt::spawn(rt::ObservedTask<void>(
        follow_chain(repository, current.state, link.node, length == 0 ? 100 : length, std::move(sender))));
    Out outcome;
    for (;;) {
        auto receiving = receiver.recv();
        std::optional<StepMessage> message = co_await std::move(receiving);
        if (!message) break;
        if (!*message) {
            outcome = Out(Err(std::move(*message).error()));
            break;
        }
        Step step = std::move(*message).value();
        auto sending = history_state(repository, step.state, step.node, step.action, &step.block);
        auto sent = co_await std::move(sending);
        if (!sent) {
            outcome = std::move(sent);
            break;
        }
    }
    // A failure ends the walk here: the chain task stops at its next step, and is waited for so
    // that nothing of the call runs on after it.
    receiver.close();
    try {
        co_await std::move(following);
    } catch (const std::exception&) {
        // Cancelled with the runtime: there is nothing of it left to wait for.
    }
    co_return outcome;
}

}  // namespace drav_revision::file::history
