#include "drav_revision/revision/history.h"

#include <algorithm>
#include <optional>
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

// A branch head read for the walk's start: a branch without one starts an empty walk, but a
// head that cannot be read (its bucket does not decode) fails the history instead of reading
// as a branch without revisions.
std::optional<RevisionHistoryError> latest_failure(drav_base::Result<Hash, branch::BranchError> loaded, Hash& revision) {
    if (loaded) {
        revision = loaded.value();
        return std::nullopt;
    }
    if (loaded.error().get<drav_base::error::BranchNotFound>()) return std::nullopt;
    return drav_error_set::forward_error<RevisionHistoryError>(std::move(loaded).error(), "loading branch head");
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
            auto local = co_await std::move(loading);
            if (auto failed = latest_failure(std::move(local), start.revision)) co_return R(Err(std::move(*failed)));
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
        auto local = co_await std::move(latest);
        if (auto failed = latest_failure(std::move(local), start.revision)) co_return R(Err(std::move(*failed)));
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

// A state with its metadata, once read (a state that names none has none to read).
struct Entry {
    std::shared_ptr<state::State> state;
    std::optional<metadata::Metadata> metadata;
};
using EntryBatch = std::vector<Entry>;
using EntryMessage = drav_base::Result<EntryBatch, RevisionHistoryError>;

// How many batches a stage may run ahead of the next one.
constexpr std::size_t kBatchesAhead = 4;
constexpr std::size_t kLargestBatch = 64;
// A walk longer than this reads the metadata on a stage of its own, ahead of the listing: over
// a long walk the listing, reading it, fell behind the states. A page is listed faster when the
// listing reads it: a third thread cost more in hand-overs than it gained.
constexpr std::uint32_t kLongWalk = 1000;

// When a stage hands the entries it has gathered to the next one. A send to a receiver parked
// on an empty queue wakes its thread, and a wake-up per entry cost about as much as reading the
// entry, so a parked receiver gets several entries at a time, more with each wake-up up to
// `kLargestBatch` (the first entry at once, so that it goes out without delay). A busy receiver
// is not woken by a send: it gets what has been gathered as soon as it has taken what it had,
// so that it never waits on entries held back here. (Holding back by count alone had the
// metadata of the last batch of a page read after the last state instead of beside the states.)
class Gathering {
public:
    // Whether the `gathered` entries, counted after each one, are to go to `out` now.
    bool due(const rt::Sender<EntryMessage>& out, std::size_t gathered) {
        if (gathered >= batch_size_) return true;
        const auto backlog = out.backlog();
        return !backlog.receiver_parked && backlog.queued == 0;
    }
    // Counts a send; `woke` when the receiver was parked for it.
    void sent(bool woke) {
        if (woke) batch_size_ = std::min(batch_size_ * 2, kLargestBatch);
    }

private:
    std::size_t batch_size_ = 1;
};

// Sends the gathered entries, then, with one, the failure; false when the receiver has gone.
rt::Task<bool> send_entries(rt::Sender<EntryMessage>& out, EntryBatch& entries, Gathering& gathering,
                            std::optional<RevisionHistoryError> failure = std::nullopt) {
    if (!entries.empty()) {
        const bool woke = out.backlog().receiver_parked;
        auto sending = out.send(EntryMessage(std::exchange(entries, EntryBatch())));
        if (!co_await std::move(sending)) co_return false;
        gathering.sent(woke);
    }
    if (failure) {
        auto failing = out.send(EntryMessage(Err(std::move(*failure))));
        co_return co_await std::move(failing);
    }
    co_return true;
}

// Reads up to `count` states from `revision` on along the first parents and sends them in
// order, without their metadata; a failure goes out after the states read before it and ends
// the reading, as does the receiver going away.
rt::Task<void> follow_parents(repository::RepositoryRef repository, Hash revision, std::uint32_t count,
                              rt::Sender<EntryMessage> out) {
    EntryBatch batch;
    Gathering gathering;
    for (; count != 0 && !revision.is_zero(); --count) {
        // A header the local store holds is read on this thread at once: the chain is read one
        // header after another, and a task per header cost more than the header's read.
        auto loaded = state::State::deserialize_now(*repository, revision);
        if (!loaded) {
            auto loading = state::State::deserialize(repository, revision);
            loaded.emplace(co_await std::move(loading));
        }
        if (!*loaded) {
            (void)co_await send_entries(out, batch, gathering,
                                        drav_error_set::forward_error<RevisionHistoryError>(std::move(*loaded).error(),
                                                                                            "deserializing state"));
            co_return;
        }
        auto state = std::move(*loaded).value();
        revision = state->parent_self();
        batch.push_back(Entry{std::move(state), std::nullopt});
        if (count != 1 && !revision.is_zero() && !gathering.due(out, batch.size())) continue;
        if (!co_await send_entries(out, batch, gathering)) co_return;
    }
}

// Reads the metadata of the entry's state, unless read already or named by none. A record the
// local store holds is read on this thread at once, as the states are.
rt::Task<drav_base::Result<void, RevisionHistoryError>> complete_entry(repository::RepositoryRef repository,
                                                                        Entry& entry) {
    using R = drav_base::Result<void, RevisionHistoryError>;
    const Hash hash = entry.state->metadata_hash();
    if (entry.metadata || hash.is_zero()) co_return R();
    auto read = metadata::Metadata::deserialize_now(*repository, hash);
    if (!read) {
        auto reading = metadata::Metadata::deserialize(repository, hash);
        read.emplace(co_await std::move(reading));
    }
    if (!*read) {
        co_return R(Err(drav_error_set::forward_error<RevisionHistoryError>(std::move(*read).error(),
                                                                           "deserializing metadata")));
    }
    entry.metadata = std::move(*read).value();
    co_return R();
}

// Reads the metadata of each state the receiver brings and sends the entries on, in order; a
// failure goes out after the entries read before it and ends the reading, as does the receiver
// going away.
rt::Task<void> read_metadata(repository::RepositoryRef repository, rt::Receiver<EntryMessage> states,
                             rt::Sender<EntryMessage> out) {
    EntryBatch entries;
    Gathering gathering;
    for (;;) {
        std::optional<EntryMessage> message = states.try_recv();
        if (!message) {
            // Nothing is held back while this stage waits for states.
            if (!co_await send_entries(out, entries, gathering)) co_return;
            auto receiving = states.recv();
            message = co_await std::move(receiving);
        }
        if (!message) {
            (void)co_await send_entries(out, entries, gathering);
            co_return;
        }
        if (!*message) {
            (void)co_await send_entries(out, entries, gathering, std::move(*message).error());
            co_return;
        }
        for (Entry& entry : message->value()) {
            auto completing = complete_entry(repository, entry);
            auto completed = co_await std::move(completing);
            if (!completed) {
                (void)co_await send_entries(out, entries, gathering, std::move(completed).error());
                co_return;
            }
            entries.push_back(std::move(entry));
            if (gathering.due(out, entries.size()) && !co_await send_entries(out, entries, gathering)) co_return;
        }
    }
}

rt::Task<Out> list_entries(repository::RepositoryRef repository, HistoryOptions options, std::optional<Context> recorded,
                           std::uint32_t remaining, rt::Receiver<EntryMessage>& entries);

}  // namespace

rt::Task<Out> history(repository::RepositoryRef repository, HistoryOptions options) {
    const std::uint32_t remaining = options.length == 0 ? kDefaultLength : options.length;
    // The store's groups are set up as the walk reaches them, not ahead of it: a page touches
    // most groups anyway, and setting up all 256 on threads of their own beside the walk cost a
    // call that opens the repository for it (one call per process) about 20 ms more than the
    // walk's own set-ups, and slowed the walk itself through the contention.
    auto finding = find_start_revision(repository, options);
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(std::move(found).error()));
    const Hash current = found.value().revision;
    std::optional<Context> recorded;
    if (options.only_branch && found.value().branch) recorded = found.value().branch;

    // One task reads the states along the first parents, and this one reads each state's
    // metadata and sends the entries behind it: the chain of states, which has to be read one
    // after another, is not held up by the rest. A long walk reads the metadata on a task of
    // its own between the two (see `kLongWalk`).
    auto [state_sender, state_receiver] = rt::make_channel<EntryMessage>(kBatchesAhead);
    auto following =
        rt::spawn(rt::ObservedTask<void>(follow_parents(repository, current, remaining, std::move(state_sender))));
    std::optional<decltype(rt::spawn(std::declval<rt::ObservedTask<void>>()))> reading;
    std::optional<rt::Receiver<EntryMessage>> read_receiver;
    if (remaining > kLongWalk) {
        auto [read_sender, receiver] = rt::make_channel<EntryMessage>(kBatchesAhead);
        reading.emplace(rt::spawn(
            rt::ObservedTask<void>(read_metadata(repository, std::move(state_receiver), std::move(read_sender)))));
        read_receiver.emplace(std::move(receiver));
    }
    rt::Receiver<EntryMessage>& entries = read_receiver ? *read_receiver : state_receiver;
    auto listing = list_entries(repository, std::move(options), std::move(recorded), remaining, entries);
    Out outcome = co_await std::move(listing);
    // The listing may end before the states do: the readings stop at their next value, and are
    // waited for so that nothing of the call runs on after it.
    entries.close();
    if (reading) {
        try {
            co_await std::move(*reading);
        } catch (const std::exception&) {
            // Cancelled with the runtime: there is nothing of it left to wait for.
        }
    }
    try {
        co_await std::move(following);
    } catch (const std::exception&) {
        // As above.
    }
    co_return outcome;
}

namespace {

// Sends the entries the receiver brings, newest first, reading the metadata the earlier stages
// have not, until the length, a bound or a failure ends the listing. The events of the entries
// of one batch are handed to the call's queue together: a hand-over per event locked the queue
// and woke its delivery for each of the six or so events a revision has. The first batches are
// small, so the first entries still go out at once.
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
        auto completing = complete_entry(repository, entry);
        auto completed = co_await std::move(completing);
        if (!completed) {
            hand_over();
            co_return Out(Err(std::move(completed).error()));
        }
        const std::shared_ptr<state::State>& state = entry.state;
        if (!entry.metadata) entry.metadata.emplace();
        const metadata::Metadata& metadata = *entry.metadata;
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
