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
#include "drav_revision/interface/event.h"
#include "drav_revision/revision/events.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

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

// A header the local store holds is read at once: the walk reads the chain of headers one
// after the other, so each header's read is on the walk's critical path, and a read served
// from the store needs no task of its own.
std::optional<HistoryResult<StateRef>> load_state_now(const repository::RepositoryRef& repository, const Hash& hash) {
    auto loaded = state::State::deserialize_now(*repository, hash);
    if (!loaded) return std::nullopt;
    if (!*loaded) return HistoryResult<StateRef>(Err(drav_error_set::forward_error<FileHistoryError>(std::move(*loaded).error(), kStateContext)));
    return HistoryResult<StateRef>(std::move(*loaded).value());
}

rt::Task<HistoryResult<StateRef>> load_state(repository::RepositoryRef repository, Hash hash) {
    if (auto now = load_state_now(repository, hash)) co_return std::move(*now);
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

// The node's file-metadata entry.
rt::Task<HistoryResult<state::NodeFileMetadata>> file_metadata(repository::RepositoryRef repository,
                                                                StateRef state, std::uint32_t node) {
    using R = HistoryResult<state::NodeFileMetadata>;
    auto loading = state->block_file_metadata(repository, node >> 9);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        co_return R(Err(drav_error_set::forward_error<FileHistoryError>(std::move(loaded).error(),
                                                                        "Failed to deserialize metadata block")));
    }
    co_return R(loaded.value()->node(node & 511));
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

// The events of a metadata record to report: none for the zero hash.
using MetadataRead = HistoryResult<std::vector<interface::Event>>;

rt::Task<MetadataRead> read_metadata(repository::RepositoryRef repository, Hash hash) {
    if (hash.is_zero()) co_return MetadataRead(std::vector<interface::Event>());
    auto loading = metadata::Metadata::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        co_return MetadataRead(Err(drav_error_set::forward_error<FileHistoryError>(std::move(loaded).error(),
                                                                                   "Failed to deserialize metadata")));
    }
    // Made where the record was read, so that the call's own thread only sends them.
    std::vector<interface::Event> events;
    revision::append_metadata_events(loaded.value(), events);
    co_return MetadataRead(std::move(events));
}

// Everything one history entry reports, read from its state: the revision's header values, the
// file's path, record and file-metadata entry, and the events of the revision's and the file's
// metadata. The metadata reads keep their failures, which are reported after the entry itself,
// as they would be if read then. The state itself is not kept: it is let go where it was read,
// not on the call's thread.
struct Gathered {
    Hash revision;
    std::uint64_t revision_number = 0;
    Hash parent_self;
    Hash parent_other;
    std::uint32_t node = node::INVALID;
    std::string path;
    node::Node record{};
    state::NodeFileMetadata entry{};
    MetadataRead revision_metadata = MetadataRead(std::vector<interface::Event>());
    MetadataRead file_metadata = MetadataRead(std::vector<interface::Event>());
};
using GatherResult = HistoryResult<Gathered>;

// The events of a metadata record at once when the local store holds it whole and it checks;
// none otherwise.
std::optional<MetadataRead> read_metadata_now(const repository::RepositoryRef& repository, const Hash& hash) {
    if (hash.is_zero()) return MetadataRead(std::vector<interface::Event>());
    auto loaded = metadata::Metadata::deserialize_now(*repository, hash);
    if (!loaded) return std::nullopt;
    if (!*loaded) {
        return MetadataRead(Err(drav_error_set::forward_error<FileHistoryError>(std::move(*loaded).error(),
                                                                                "Failed to deserialize metadata")));
    }
    std::vector<interface::Event> events;
    revision::append_metadata_events(loaded->value(), events);
    return MetadataRead(std::move(events));
}

// An entry's values from the revision's header, before anything is read for it.
Gathered header_values(const state::State& state, std::uint32_t node) {
    Gathered out;
    out.revision = state.revision();
    out.revision_number = state.revision_number();
    std::tie(out.parent_self, out.parent_other) = state.parents();
    out.node = node;
    return out;
}

// The entry at once, on the gathering's thread, when everything it reads is in memory or held
// whole by the local store and checks: a run of revisions then reads its entries one after the
// other without a task, a wake-up or a coroutine frame per object. None otherwise, and `gather`
// reads the entry the ordinary way, which fetches, repairs and reports.
std::optional<Gathered> gather_now(const repository::RepositoryRef& repository, const StateRef& state,
                                   std::uint32_t node) {
    Gathered out = header_values(*state, node);
    if (node != node::INVALID) {
        const state::MetadataBlockRef block = state->block_file_metadata_now(*repository, node >> 9);
        if (!block) return std::nullopt;
        std::optional<std::string> path = state->node_path_now(*repository, node);
        if (!path) return std::nullopt;
        const state::BlockRef nodes = state->block_with_nametable_now(*repository, node::block_of(node));
        if (!nodes) return std::nullopt;
        out.path = std::move(*path);
        out.record = nodes->node(node::slot_of(node));
        out.entry = block->node(node & 511);
    }
    std::optional<MetadataRead> revision_metadata = read_metadata_now(repository, state->metadata_hash());
    if (!revision_metadata) return std::nullopt;
    out.revision_metadata = std::move(*revision_metadata);
    if (out.revision_metadata && node != node::INVALID) {
        std::optional<MetadataRead> file_metadata = read_metadata_now(repository, out.entry.metadata);
        if (!file_metadata) return std::nullopt;
        out.file_metadata = std::move(*file_metadata);
    }
    return out;
}

rt::Task<GatherResult> gather(repository::RepositoryRef repository, StateRef state, std::uint32_t node) {
    if (std::optional<Gathered> now = gather_now(repository, state, node)) co_return GatherResult(std::move(*now));
    Gathered out = header_values(*state, node);
    if (node != node::INVALID) {
        // The file-metadata block first, held while the node's block loads: a node block's load
        // looks for its file-metadata block only when that is not in memory.
        auto block_loading = state->block_file_metadata(repository, node >> 9);
        auto block = co_await std::move(block_loading);
        auto naming = state->node_path(repository, node);
        auto named = co_await std::move(naming);
        if (!named) co_return GatherResult(Err(drav_error_set::forward_error<FileHistoryError>(std::move(named).error(), "Invalid node")));
        auto reading = state->node(repository, node);
        auto read = co_await std::move(reading);
        if (!read) co_return GatherResult(Err(drav_error_set::forward_error<FileHistoryError>(std::move(read).error(), "Invalid node")));
        if (!block) {
            co_return GatherResult(Err(drav_error_set::forward_error<FileHistoryError>(
                std::move(block).error(), "Failed to deserialize metadata block")));
        }
        out.path = std::move(named).value();
        out.record = read.value();
        out.entry = block.value()->node(node & 511);
    }
    auto revision_reading = read_metadata(repository, state->metadata_hash());
    out.revision_metadata = co_await std::move(revision_reading);
    if (out.revision_metadata && node != node::INVALID) {
        auto file_reading = read_metadata(repository, out.entry.metadata);
        out.file_metadata = co_await std::move(file_reading);
    }
    co_return GatherResult(std::move(out));
}

// One history entry's events, appended to `out` in sending order: kind 83, then the revision's
// metadata and the file's. A failed metadata read fails the entry after its events so far.
Out queue_entry(const repository::RepositoryRef& repository, Gathered& gathered, std::uint16_t action,
                std::vector<interface::Event>& out) {
    DravFileHistoryEventData data{};
    std::uint16_t default_action = kDelete;
    if (gathered.node != node::INVALID) {
        default_action = gathered.entry.action[0];
        const auto& address = gathered.record.address;
        std::copy(address.hash.bytes.begin(), address.hash.bytes.end(), data.address);
        std::copy(address.context.bytes.begin(), address.context.bytes.end(), data.address + 32);
        data.size = gathered.record.size;
    }
    data.path = interface::string_from(gathered.path);
    const std::uint16_t sent = action == kGivenByEntry ? default_action : action;
    data.action = sent >= 1 && sent <= 4 ? sent : 0;
    const auto id = repository->id();
    std::copy(id.bytes.begin(), id.bytes.end(), data.repository);
    std::copy(gathered.revision.bytes.begin(), gathered.revision.bytes.end(), data.revision);
    data.revision_number = gathered.revision_number;
    std::copy(gathered.parent_self.bytes.begin(), gathered.parent_self.bytes.end(), data.parent_self);
    std::copy(gathered.parent_other.bytes.begin(), gathered.parent_other.bytes.end(), data.parent_other);
    out.push_back(interface::Event::make(DRAV_EVENT_FILE_HISTORY, data));
    for (MetadataRead* read : {&gathered.revision_metadata, &gathered.file_metadata}) {
        if (!*read) return Out(Err(read->error()));
        for (interface::Event& event : read->value()) out.push_back(std::move(event));
        read->value().clear();
    }
    return Out();
}

// Hands the queued events to the call's dispatcher as one hand-over: one lock of its queue and
// one wake of its delivery for many events, instead of one of each per event.
void flush_events(std::vector<interface::Event>& pending) {
    if (pending.empty()) return;
    interface::send_events(std::move(pending));
    pending.clear();
}

Out send_entry(const repository::RepositoryRef& repository, Gathered& gathered, std::uint16_t action) {
    std::vector<interface::Event> events;
    Out queued = queue_entry(repository, gathered, action, events);
    flush_events(events);
    return queued;
}

rt::Task<Out> history_state(repository::RepositoryRef repository, StateRef state, std::uint32_t node,
                            std::uint16_t action) {
    auto gathering = gather(repository, state, node);
    auto gathered = co_await std::move(gathering);
    if (!gathered) co_return Out(Err(std::move(gathered).error()));
    co_return send_entry(repository, gathered.value(), action);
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

// A run of consecutive revisions read ahead along the first-parent line (the last may be one
// whose header could not be read, which ends the read-ahead), and the entries of those that
// were read, gathered one after the other in one task for the node the file had where the
// read-ahead began. One task per run instead of one per revision: the runs keep the workers
// busy while the spawns, the wake-ups and the hand-overs to the walk are shared by the
// revisions of a run.
struct AheadRun {
    std::vector<Hash> revisions;
    std::optional<rt::JoinHandle<std::vector<GatherResult>>> gathered;
};

// One revision taken from a run: its hash, and its entry when the run gathered it.
struct Ahead {
    Hash revision;
    std::optional<GatherResult> gathered;
};

// How far the read-ahead may run before the walk, and the longest run gathered in one task. The
// header chain is read one header after the other while every run is gathered on its own, so
// the walk keeps pace only with many runs in flight: with a few (a hundred revisions ahead) the
// workers sat idle behind the run the walk waited for. The states waiting in those runs hold
// only their headers, and gatherings stop early once the read-ahead is no longer wanted.
constexpr std::size_t kReadAhead = 2048;
constexpr std::size_t kLongestRun = 16;

// The entries of a run's states, in order; a failure is the last entry gathered. Once the walk
// no longer wants the read-ahead (the file's chain left the first-parent line or ended), the
// run stops after the entry in hand: the walk reads any revision it still needs itself.
rt::Task<std::vector<GatherResult>> gather_run(repository::RepositoryRef repository, std::vector<StateRef> states,
                                               std::uint32_t node, std::shared_ptr<std::atomic<bool>> stop) {
    std::vector<GatherResult> out;
    out.reserve(states.size());
    for (StateRef& state : states) {
        if (stop->load(std::memory_order_acquire)) break;
        auto gathering = gather(repository, std::move(state), node);
        GatherResult gathered = co_await std::move(gathering);
        const bool failed = !gathered;
        out.push_back(std::move(gathered));
        if (failed) break;
    }
    co_return out;
}

// Reads the first-parent line from `revision` on, one state header after the other, and starts
// the gathering of each run of revisions as soon as its headers are in, so that the reads of
// many revisions overlap and only the headers follow one another. The first runs are short, so
// that the walk has its first entries soon; later ones are `kLongestRun` long. Stops at the
// line's start, a failure, the budget or when asked to; the receiver drains everything sent
// before it goes.
rt::Task<void> read_ahead(repository::RepositoryRef repository, Hash revision, std::uint32_t node,
                          std::uint32_t budget, std::shared_ptr<std::atomic<bool>> stop, rt::Sender<AheadRun> out) {
    std::size_t run_length = 2;
    while (budget != 0 && !revision.is_zero() && !stop->load(std::memory_order_acquire)) {
        AheadRun run;
        std::vector<StateRef> states;
        bool failed = false;
        while (run.revisions.size() < run_length && budget != 0 && !revision.is_zero() &&
               !stop->load(std::memory_order_acquire)) {
            std::optional<HistoryResult<StateRef>> now = load_state_now(repository, revision);
            if (!now) {
                auto loading = load_state(repository, revision);
                now.emplace(co_await std::move(loading));
            }
            HistoryResult<StateRef>& loaded = *now;
            --budget;
            run.revisions.push_back(revision);
            failed = !loaded;
            if (failed) break;
            revision = loaded.value()->parent_self();
            states.push_back(std::move(loaded).value());
        }
        if (run.revisions.empty()) co_return;
        if (!states.empty())
            run.gathered = rt::spawn(rt::ObservedTask<std::vector<GatherResult>>(gather_run(repository, std::move(states), node, stop)));
        auto sending = out.send(std::move(run));
        if (!co_await std::move(sending) || failed) co_return;
        run_length = std::min(run_length * 2, kLongestRun);
    }
}

// The walk's read-ahead while one runs: its task, the receiving end of the runs it read and the
// run being taken apart.
class ReadAhead {
public:
    ReadAhead(repository::RepositoryRef repository, Hash from, std::uint32_t node, std::uint32_t budget)
        : node_(node) {
        auto [sender, receiver] = rt::make_channel<AheadRun>(kReadAhead / kLongestRun);
        receiver_.emplace(std::move(receiver));
        task_ = rt::spawn(
            rt::ObservedTask<void>(read_ahead(std::move(repository), from, node, budget, stop_, std::move(sender))));
    }
    std::uint32_t node() const { return node_; }
    // Whether the next revision asked for starts another run, which may still be read.
    bool run_taken() const { return at_ >= run_.revisions.size(); }

    // The next revision read ahead, or none once the read-ahead ended.
    rt::Task<std::optional<Ahead>> next() {
        if (at_ >= run_.revisions.size()) {
            auto settling = settle(std::move(run_));
            co_await std::move(settling);
            run_ = AheadRun();
            entries_.clear();
            at_ = 0;
            auto receiving = receiver_->recv();
            std::optional<AheadRun> run = co_await receiving;
            if (!run) co_return std::nullopt;
            run_ = std::move(*run);
            if (run_.gathered) {
                try {
                    entries_ = co_await *run_.gathered;
                } catch (const std::exception&) {
                    // Cancelled with the runtime: the walk reads these revisions itself.
                }
                run_.gathered.reset();
            }
        }
        Ahead ahead;
        ahead.revision = run_.revisions[at_];
        if (at_ < entries_.size()) ahead.gathered.emplace(std::move(entries_[at_]));
        ++at_;
        co_return ahead;
    }

    // Stops the read-ahead and waits for it and for every gathering it started, so that nothing
    // of the call runs on after it.
    rt::Task<void> finish() {
        stop_->store(true, std::memory_order_release);
        auto settling_current = settle(std::move(run_));
        co_await std::move(settling_current);
        run_ = AheadRun();
        for (;;) {
            auto receiving = receiver_->recv();
            std::optional<AheadRun> run = co_await receiving;
            if (!run) break;
            auto settling = settle(std::move(*run));
            co_await std::move(settling);
        }
        try {
            co_await task_;
        } catch (const std::exception&) {
            // Cancelled with the runtime: there is nothing of it left to wait for.
        }
    }

private:
    // Waits for a run's gathering that will not be used.
    static rt::Task<void> settle(AheadRun run) {
        if (!run.gathered) co_return;
        try {
            (void)co_await *run.gathered;
        } catch (const std::exception&) {
            // Cancelled with the runtime.
        }
    }

    std::uint32_t node_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<rt::Receiver<AheadRun>> receiver_;
    rt::JoinHandle<void> task_;
    AheadRun run_;
    std::vector<GatherResult> entries_;
    std::size_t at_ = 0;
};

// Follows the file's history chain from its entry `e` in a revision (reported already) whose
// first parent is `parent`: each entry names the older revision to visit, the file's node there
// and the action, and that revision's entry goes out in turn. Ends at the end of the chain, an added file, the budget or
// a failure. While the chain steps from each revision to its first parent, as it does for a file
// changed in every revision, a read-ahead gathers the revisions before the walk reaches them; a
// step elsewhere stops it, and it starts again once the chain steps to a parent.
rt::Task<Out> follow_chain(repository::RepositoryRef repository, Hash parent, std::uint32_t node,
                           state::NodeFileMetadata e, std::uint32_t budget) {
    std::unique_ptr<ReadAhead> ahead;
    Out outcome;
    // The entries' events, handed over once a run of the read-ahead has been taken apart and
    // before anything else is awaited, so that what the walk has found reaches the caller
    // before the walk waits for more.
    std::vector<interface::Event> pending;
    for (; budget != 0; --budget) {
        if (!ahead || ahead->run_taken()) flush_events(pending);
        if (e.revision[0].is_zero()) {
            DRAV_LOG_DEBUG(kTarget, "Reached end of file history without ADD");
            break;
        }
        const Hash wanted = e.revision[0];
        // The entry names the file's node in the older revision; a move may have given it
        // another index there, so the older revision's entry is sent for that node.
        if (names_node(e.node[0])) node = e.node[0];
        const std::uint16_t action = e.action[0];
        const bool to_parent = wanted == parent;
        if (ahead && (!to_parent || ahead->node() != node)) {
            flush_events(pending);
            auto finishing = ahead->finish();
            co_await std::move(finishing);
            ahead.reset();
        }
        if (!ahead && to_parent && budget > 1) ahead = std::make_unique<ReadAhead>(repository, wanted, node, budget);

        std::optional<GatherResult> gathered;
        if (ahead) {
            auto receiving = ahead->next();
            std::optional<Ahead> next = co_await std::move(receiving);
            // A revision the read-ahead could not gather is read here instead, which fails the
            // same way.
            if (next && next->revision == wanted && next->gathered) gathered.emplace(std::move(*next->gathered));
            if (!gathered) {
                flush_events(pending);
                auto finishing = ahead->finish();
                co_await std::move(finishing);
                ahead.reset();
            }
        }
        if (!gathered) {
            auto loading = load_state(repository, wanted);
            auto older = co_await std::move(loading);
            if (!older) {
                outcome = Out(Err(std::move(older).error()));
                break;
            }
            auto gathering = gather(repository, older.value(), node);
            GatherResult read = co_await std::move(gathering);
            gathered.emplace(std::move(read));
        }
        if (!*gathered) {
            outcome = Out(Err(std::move(*gathered).error()));
            break;
        }
        Gathered& entry = gathered->value();
        auto sent = queue_entry(repository, entry, action, pending);
        if (!sent) {
            outcome = std::move(sent);
            break;
        }
        if (action == kAdd) break;
        parent = entry.parent_self;
        e = entry.entry;
    }
    flush_events(pending);
    if (ahead) {
        auto finishing = ahead->finish();
        co_await std::move(finishing);
    }
    co_return outcome;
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

    auto entry_reading = file_metadata(repository, current.state, link.node);
    auto entry = co_await std::move(entry_reading);
    if (!entry) co_return Out(Err(std::move(entry).error()));
    auto following = follow_chain(repository, current.state->parent_self(), link.node, entry.value(),
                                  length == 0 ? 100 : length);
    co_return co_await std::move(following);
}

}  // namespace drav_revision::file::history
