#include "drav_revision/revision/history.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "drav_base/log/log.h"
#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/revision/events.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/state.h"
#include "remote_revision.h"

namespace drav_revision::revision {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using Out = drav_base::Result<void, RevisionHistoryError>;

namespace {

constexpr std::uint32_t kDefaultLength = 100;

struct Start {
    Hash revision;
    std::optional<Context> branch;
};

// A branch text as its id: the text itself when it names an id, else the name's entry.
rt::Task<drav_base::Result<Context, RevisionHistoryError>> branch_id_of(repository::RepositoryRef repository,
                                                                       const std::string& text) {
    auto mapping = branch::load_name_to_id(repository, text);
    auto mapped = co_await std::move(mapping);
    co_return drav_error_set::internal<RevisionHistoryError>(std::move(mapped), "loading branch name");
}

rt::Task<drav_base::Result<Start, RevisionHistoryError>> find_start_revision(repository::RepositoryRef repository,
                                                                            const HistoryOptions& options) {
    using R = drav_base::Result<Start, RevisionHistoryError>;
    const auto& flags = interface::execution_context()->options();
    Start start;
    if (options.revision && options.branch) {
        DRAV_LOG_DEBUG("drav_revision::revision::history", "Revision and branch are mutually exclusive options.");
        co_return R(Err(RevisionHistoryError::internal("cannot specify both revision and branch in history options")));
    }
    if (options.revision) {
        const std::string& text = *options.revision;
        const std::size_t at = text.find('@');
        if (at != std::string::npos && at > 0) {
            auto resolving = branch::resolve(repository, text.substr(0, at));
            if (auto resolved = co_await std::move(resolving)) start.branch = resolved.value();
        } else if (at == 0) {
            if (auto* working_copy = repository->working_copy()) {
                auto loading = anchor::load_current_anchor(*working_copy);
                if (auto anchored = co_await std::move(loading)) start.branch = anchored.value().branch;
            }
        }
        auto resolving = resolve_for_call(repository, text);
        auto resolved = co_await std::move(resolving);
        if (!resolved) {
            co_return R(Err(drav_error_set::forward_error<RevisionHistoryError>(std::move(resolved).error(),
                                                                                 "resolving revision for history")));
        }
        start.revision = resolved.value();
        co_return R(std::move(start));
    }
    if (options.branch) {
        auto mapping = branch_id_of(repository, *options.branch);
        auto mapped = co_await std::move(mapping);
        if (!mapped) co_return R(Err(std::move(mapped).error()));
        start.branch = mapped.value();
        if (flags.remote != 0) {
            auto asking = detail::remote_latest(repository, *start.branch);
            if (auto remote = co_await std::move(asking)) start.revision = *remote;
        } else {
            auto loading = branch::load_latest(repository, *start.branch);
            if (auto local = co_await std::move(loading)) start.revision = local.value();
        }
        co_return R(std::move(start));
    }
    auto* working_copy = repository->working_copy();
    if (!working_copy) {
        co_return R(Err(RevisionHistoryError::internal_with_context(
            drav_error_set::Internal::msg("repository context has no working-tree path"), "deserializing current anchor")));
    }
    auto loading = anchor::load_current_anchor(*working_copy);
    auto anchored = co_await std::move(loading);
    if (!anchored) {
        co_return R(Err(drav_error_set::forward_error<RevisionHistoryError>(std::move(anchored).error(),
                                                                             "deserializing current anchor")));
    }
    start.branch = anchored.value().branch;
    if (flags.local != 0) {
        auto latest = branch::load_latest(repository, *start.branch);
        if (auto local = co_await std::move(latest)) start.revision = local.value();
    } else if (flags.remote != 0) {
        auto asking = detail::remote_latest(repository, *start.branch);
        if (auto remote = co_await std::move(asking)) start.revision = *remote;
    } else {
        start.revision = anchored.value().state;
    }
    co_return R(std::move(start));
}

DravRevisionHistoryEntryEventData entry_of(const state::State& state) {
    DravRevisionHistoryEntryEventData data{};
    const Hash revision = state.revision();
    const auto [self, other] = state.parents();
    std::copy(revision.bytes.begin(), revision.bytes.end(), data.revision);
    data.revision_number = state.revision_number();
    std::copy(self.bytes.begin(), self.bytes.end(), data.parent_self);
    std::copy(other.bytes.begin(), other.bytes.end(), data.parent_other);
    return data;
}

// The states read so far go to the next stage in batches: each message wakes the stage's
// task, and a wake-up per state cost about as much as reading the state. The first batches are
// small, so that the first entries go out at once, and they grow up to `kLargestBatch`.
using StateBatch = std::vector<std::shared_ptr<state::State>>;
using StateMessage = drav_base::Result<StateBatch, RevisionHistoryError>;

constexpr std::size_t kLargestBatch = 64;
// How many batches the reading of states may run ahead of the entries sent.
constexpr std::size_t kBatchesAhead = 4;

// Reads up to `count` states from `revision` on along the first parents and sends them in
// order; a failure goes out after the states read before it and ends the reading, as does the
// receiver going away.
rt::Task<void> follow_parents(repository::RepositoryRef repository, Hash revision, std::uint32_t count,
                              rt::Sender<StateMessage> out) {
    StateBatch batch;
    std::size_t batch_size = 1;
    for (; count != 0 && !revision.is_zero(); --count) {
        // A header the local store holds is read on this thread at once: the chain is read one
        // header after another, and a task per header cost more than the header's read.
        auto loaded = state::State::deserialize_now(*repository, revision);
        if (!loaded) {
            auto loading = state::State::deserialize(repository, revision);
            loaded.emplace(co_await std::move(loading));
        }
        if (!*loaded) {
            if (!batch.empty()) {
                auto sending = out.send(StateMessage(std::move(batch)));
                if (!co_await std::move(sending)) co_return;
            }
            auto failing = out.send(StateMessage(Err(drav_error_set::forward_error<RevisionHistoryError>(
                std::move(*loaded).error(), "deserializing state"))));
            (void)co_await std::move(failing);
            co_return;
        }
        auto state = std::move(*loaded).value();
        revision = state->parent_self();
        batch.push_back(std::move(state));
        if (batch.size() < batch_size && count != 1 && !revision.is_zero()) continue;
        auto sending = out.send(StateMessage(std::exchange(batch, StateBatch())));
        if (!co_await std::move(sending)) co_return;
        batch_size = std::min(batch_size * 2, kLargestBatch);
    }
}

// A state with its metadata (empty when the state names none).
struct Entry {
    std::shared_ptr<state::State> state;
    metadata::Metadata metadata;
};
using EntryBatch = std::vector<Entry>;
using EntryMessage = drav_base::Result<EntryBatch, RevisionHistoryError>;

// Reads the metadata of each state the receiver brings and sends the two on, in order and in
// the batches they came in; a failure goes out after the entries read before it and ends the
// reading, as does the receiver going away.
rt::Task<void> read_metadata(repository::RepositoryRef repository, rt::Receiver<StateMessage> states,
                             rt::Sender<EntryMessage> out) {
    for (;;) {
        auto receiving = states.recv();
        std::optional<StateMessage> message = co_await std::move(receiving);
        if (!message) co_return;
        if (!*message) {
            auto failing = out.send(EntryMessage(Err(std::move(*message).error())));
            (void)co_await std::move(failing);
            co_return;
        }
        EntryBatch entries;
        entries.reserve(message->value().size());
        std::optional<RevisionHistoryError> failure;
        for (auto& state : message->value()) {
            Entry entry{std::move(state), {}};
            if (!entry.state->metadata_hash().is_zero()) {
                auto read = metadata::Metadata::deserialize_now(*repository, entry.state->metadata_hash());
                if (!read) {
                    auto reading = metadata::Metadata::deserialize(repository, entry.state->metadata_hash());
                    read.emplace(co_await std::move(reading));
                }
                if (!*read) {
                    failure.emplace(drav_error_set::forward_error<RevisionHistoryError>(std::move(*read).error(),
                                                                                       "deserializing metadata"));
                    break;
                }
                entry.metadata = std::move(*read).value();
            }
            entries.push_back(std::move(entry));
        }
        if (!entries.empty()) {
            auto sending = out.send(EntryMessage(std::move(entries)));
            if (!co_await std::move(sending)) co_return;
        }
        if (failure) {
            auto failing = out.send(EntryMessage(Err(std::move(*failure))));
            (void)co_await std::move(failing);
            co_return;
        }
    }
}

rt::Task<Out> list_entries(repository::RepositoryRef repository, HistoryOptions options, std::optional<Context> recorded,
                           std::uint32_t remaining, rt::Receiver<EntryMessage>& entries);

}  // namespace

rt::Task<Out> history(repository::RepositoryRef repository, HistoryOptions options) {
    const std::uint32_t remaining = options.length == 0 ? kDefaultLength : options.length;
    auto finding = find_start_revision(repository, options);
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(std::move(found).error()));
    const Hash current = found.value().revision;
    std::optional<Context> recorded;
    if (options.only_branch && found.value().branch) recorded = found.value().branch;

    // One task reads the states along the first parents, a second their metadata, and this one
    // sends the entries behind them: the reads of the three overlap, and the chain of states,
    // which has to be read one after another, is not held up by the rest.
    auto [state_sender, state_receiver] = rt::make_channel<StateMessage>(kBatchesAhead);
    auto [entry_sender, entry_receiver] = rt::make_channel<EntryMessage>(kBatchesAhead);
    auto following =
        rt::spawn(rt::ObservedTask<void>(follow_parents(repository, current, remaining, std::move(state_sender))));
    auto reading = rt::spawn(
        rt::ObservedTask<void>(read_metadata(repository, std::move(state_receiver), std::move(entry_sender))));
    auto listing = list_entries(repository, std::move(options), std::move(recorded), remaining, entry_receiver);
    Out outcome = co_await std::move(listing);
    // The listing may end before the states do: the readings stop at their next value, and are
    // waited for so that nothing of the call runs on after it.
    entry_receiver.close();
    try {
        co_await std::move(reading);
    } catch (const std::exception&) {
        // Cancelled with the runtime: there is nothing of it left to wait for.
    }
    try {
        co_await std::move(following);
    } catch (const std::exception&) {
        // As above.
    }
    co_return outcome;
}

namespace {

// Sends the entries the receiver brings, newest first, until the length, a bound
// or a failure ends the listing. The events of the entries of one batch are handed to the
// call's queue together: a hand-over per event locked the queue and woke its delivery for each
// of the six or so events a revision has. The first batches are small, so the first entries
// still go out at once.
rt::Task<Out> list_entries(repository::RepositoryRef repository, HistoryOptions options, std::optional<Context> recorded,
                           std::uint32_t remaining, rt::Receiver<EntryMessage>& entries) {
    std::uint32_t emitted = 0;
    EntryBatch batch;
    std::size_t next = 0;
    std::vector<interface::Event> pending;
    auto hand_over = [&pending] {
        if (!pending.empty()) interface::send_events(std::exchange(pending, {}));
    };
    while (remaining != 0) {
        if (next == batch.size()) {
            hand_over();
            auto receiving = entries.recv();
            std::optional<EntryMessage> message = co_await std::move(receiving);
            if (!message) break;
            if (!*message) co_return Out(Err(std::move(*message).error()));
            batch = std::move(*message).value();
            next = 0;
            if (batch.empty()) continue;
        }
        Entry entry = std::move(batch[next++]);
        const std::shared_ptr<state::State>& state = entry.state;
        const metadata::Metadata& metadata = entry.metadata;
        if (options.date != 0) {
            if (auto timestamp = metadata.get_timestamp(); timestamp && timestamp.value() < options.date) break;
        }
        bool left_branch = false;
        if (options.only_branch) {
            if (auto branch = metadata.get_branch()) {
                if (recorded) {
                    left_branch = branch.value() != *recorded;
                } else {
                    recorded = branch.value();
                }
            }
        }
        if (emitted == 0) {
            Context branch;
            if (options.branch) {
                auto mapping = branch_id_of(repository, *options.branch);
                auto mapped = co_await std::move(mapping);
                if (!mapped) co_return Out(Err(std::move(mapped).error()));
                branch = mapped.value();
            } else {
                auto read = drav_error_set::internal<RevisionHistoryError>(metadata.get_branch(),
                                                                           "getting branch from metadata");
                if (!read) co_return Out(Err(std::move(read).error()));
                branch = read.value();
            }
            DravRevisionHistoryBranchEventData data{};
            const Context id = repository->id();
            std::copy(id.bytes.begin(), id.bytes.end(), data.repository_id);
            std::copy(branch.bytes.begin(), branch.bytes.end(), data.branch_id);
            pending.push_back(interface::Event::make(DRAV_EVENT_REVISION_HISTORY_BRANCH, data));
        }
        pending.push_back(interface::Event::make(DRAV_EVENT_REVISION_HISTORY_ENTRY, entry_of(*state)));
        if (!state->metadata_hash().is_zero()) append_metadata_events(metadata, pending);
        if (left_branch) break;
        ++emitted;
        --remaining;
    }
    hand_over();
    co_return Out();
}

}  // namespace

}  // namespace drav_revision::revision
