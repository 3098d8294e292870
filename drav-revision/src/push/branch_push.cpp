// Branch push: finding the revisions the server lacks, uploading what each adds, and moving
// the server's branch one revision at a time.
//
// The layers of the working copy are pushed before its own branch: a branch on the server
// goes with the layer revisions it was committed beside, so those must be there before the
// branch moves, and a layer that cannot be pushed leaves the branch where it was.
//
// Nothing is rolled back when a step fails: revisions the server accepted stay there, and the
// local records written so far (last sync, latest) describe exactly those. A rerun finds the
// server's latest and goes on from it.
#include <chrono>
#include <cstring>
#include <set>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/history/branch_point.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/layer/config.h"
#include "drav_revision/metadata/branch.h"
#include "drav_revision/push/push.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/state/collect_fragments.h"
#include "drav_revision/state/fragment_services.h"
#include "drav_revision/state/state.h"
#include "drav_revision/switch/find.h"
#include "drav_transport/connection.h"
#include "drav_transport/pipeline_session.h"

template <>
struct drav_revision::interface::RecordFields<DravBranchPushStartEventData> {
    static constexpr std::string_view name = "DravBranchPushStartEventData";
    static constexpr auto fields =
        std::make_tuple(field("remote_url", &DravBranchPushStartEventData::remote_url),
                        field("branch_name", &DravBranchPushStartEventData::branch_name));
};
template <>
struct drav_revision::interface::RecordFields<DravBranchPushedEventData> {
    static constexpr std::string_view name = "DravBranchPushedEventData";
    static constexpr auto fields = std::make_tuple(field("message", &DravBranchPushedEventData::message));
};

namespace drav_revision::branch::push {

namespace rt = drav_base::runtime;
using drav_base::Address;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using repository::RepositoryRef;
using state::State;

namespace {

constexpr const char* kTarget = "drav_revision::branch::push";
using Out = Result<void, PushError>;

template <class E>
PushError fwd(E&& error, std::string_view text, std::source_location where = std::source_location::current()) {
    return drav_error_set::forward_error<PushError>(std::forward<E>(error),
                                                    drav_error_set::Location::at(where, std::string(text)));
}

void put(std::uint8_t* to, const Hash& h) { std::memcpy(to, h.bytes.data(), 32); }
void put(std::uint8_t* to, const Context& c) { std::memcpy(to, c.bytes.data(), 16); }

void send_hash_event(std::uint32_t kind, const Hash& hash) {
    DravBranchPushCreateEventData data{};
    put(data.revision, hash);
    interface::send_event(interface::Event::make(kind, data));
}

void send_progress(const UploadProgress& p) {
    DravBranchPushProgressEventData data{};
    data.fragments_pushed = p.pushed.load();
    data.fragments_total = p.total.load();
    data.bytes_pushed = p.bytes_pushed.load();
    data.bytes_sent = p.bytes_sent.load();
    interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_PUSH_PROGRESS, data));
}

void send_pushed(const Hash& before, const Hash& latest, std::uint64_t number, const std::optional<std::string>& message,
                 bool merged) {
    DravBranchPushedEventData data{};
    put(data.previous, before);
    put(data.latest, latest);
    data.revision_number = number;
    data.message = interface::string_from(message.value_or(std::string()));
    data.fast_forward_merged = merged ? 1 : 0;
    interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_PUSHED, data));
}

// Event 69 at once and then every 100 ms, until the upload returns.
rt::Task<void> progress_ticker(std::shared_ptr<UploadProgress> progress) {
    for (;;) {
        send_progress(*progress);
        co_await rt::sleep_for(std::chrono::milliseconds(100));
    }
}

struct Target {
    std::optional<std::string> branch_name;
    bool fast_forward = false;
    RepositoryRef repository;
    std::shared_ptr<State> state;
    Context branch;
    Hash revision;
};

PushTask<std::shared_ptr<State>> load_state(RepositoryRef repository, Hash hash, std::string_view text) {
    using R = Result<std::shared_ptr<State>, PushError>;
    auto loading = State::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return R(Err(fwd(std::move(loaded).error(), text)));
    co_return R(std::move(loaded).value());
}

PushTask<BranchMetadata> load_branch_metadata(RepositoryRef repository, Context branch) {
    using R = Result<BranchMetadata, PushError>;
    auto reading = metadata_of(repository, branch);
    auto record = co_await std::move(reading);
    if (!record) co_return R(Err(fwd(std::move(record).error(), "loading branch metadata")));
    auto condensing = branch_metadata(repository, branch, std::move(record).value());
    auto condensed = co_await std::move(condensing);
    if (!condensed) co_return R(Err(fwd(std::move(condensed).error(), "loading branch metadata")));
    co_return R(std::move(condensed).value());
}

std::vector<drav_transport::types::BranchPoint> wire_stack(const Stack& stack) {
    std::vector<drav_transport::types::BranchPoint> out;
    for (const StackEntry& e : stack) out.push_back({e.parent, e.branch_point});
    return out;
}

// The server's record of a branch; a failure counts as a branch the server does not hold,
// except a lost connection: a server that could not be asked says nothing about the branch,
// and creating the branch on it anew would be wrong the moment it is back.
PushTask<BranchStatus> remote_record(repository::ConnectionRef connection, Context repository_id, Context branch,
                                     bool pushed) {
    using R = Result<BranchStatus, PushError>;
    auto loading = load_remote(connection, repository_id, branch);
    auto loaded = co_await std::move(loading);
    if (loaded) co_return R(loaded.value());
    if (loaded.error().get<kinds::Disconnected>()) {
        co_return R(Err(fwd(std::move(loaded).error(), "loading remote branch info")));
    }
    if (!loaded.error().get<kinds::BranchNotFound>()) {
        if (pushed) {
            DRAV_LOG_DEBUG(kTarget, "Failed to load remote branch info, assuming branch does not exist on remote: " +
                                        loaded.error().message());
        } else {
            DRAV_LOG_DEBUG(kTarget, "Failed to load remote branch info for " + branch.to_string() +
                                        ", assuming branch does not exist on remote: " + loaded.error().message());
        }
    }
    co_return R(BranchStatus{branch, Hash(), Hash(), false, false});
}

// The branch a revision was committed on; zero when its metadata names none.
rt::Task<Context> revision_branch(RepositoryRef repository, const State& state) {
    auto reading = find::load_revision_metadata(repository, state.metadata_hash());
    auto read = co_await std::move(reading);
    if (!read) co_return Context();
    auto branch = read.value().get_branch();
    co_return branch ? branch.value() : Context();
}

PushTask<void> collect_fragments_and_push(Target target);

// A linked repository's run on the heap, so that nesting links never grows the caller's frame.
PushTask<void> collect_fragments_and_push_recurse(Target target) {
    auto owned = std::make_unique<Target>(std::move(target));
    auto running = collect_fragments_and_push(std::move(*owned));
    co_return co_await std::move(running);
}

PushTask<void> create_on_remote(std::shared_ptr<drav_transport::traits::Revision> client, Context branch,
                                const BranchMetadata& metadata, Hash* result) {
    auto creating = client->branch_create(branch, metadata.name, metadata.category, metadata.creator,
                                          wire_stack(metadata.stack));
    auto created = co_await std::move(creating);
    if (!created) co_return Out(Err(fwd(std::move(created).error(), "creating branch on remote")));
    if (result) *result = created.value();
    co_return Out();
}

PushTask<void> publish_metadata(RepositoryRef repository, Context branch) {
    auto hashing = metadata_hash(repository, branch);
    auto hash = co_await std::move(hashing);
    if (!hash) co_return Out(Err(fwd(std::move(hash).error(), "creating branch on remote")));
    if (hash.value().is_zero()) co_return Out();
    auto loading = load_metadata(repository, hash.value());
    auto record = co_await std::move(loading);
    if (!record) co_return Out(Err(fwd(std::move(record).error(), "creating branch on remote")));
    auto committing = metadata::branch::commit_metadata_hash(repository, branch, Hash(), hash.value(), record.value());
    if (auto committed = co_await std::move(committing); !committed) {
        co_return Out(Err(fwd(std::move(committed).error(), "creating branch on remote")));
    }
    co_return Out();
}

PushTask<void> collect_fragments_and_push(Target target) {
    RepositoryRef repository = target.repository;
    const bool force = interface::execution_context()->options().force != 0;
    const bool is_link = repository->is_link();
    const bool is_layer = repository->is_layer();

    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    if (!connection) co_return Out(Err(fwd(std::move(connection).error(), "acquiring remote")));
    repository::ConnectionRef remote = connection.value();
    auto opening_client = remote->revision(repository->id());
    auto client_result = co_await std::move(opening_client);
    if (!client_result) co_return Out(Err(fwd(std::move(client_result).error(), "acquiring revision protocol")));
    auto client = client_result.value();
    const std::string client_id = std::string(interface::execution_context()->client_id_text());
    auto opening_session = remote->session(repository->id(), client_id);
    auto session = co_await std::move(opening_session);
    if (!session) co_return Out(Err(fwd(std::move(session).error(), "opening storage session")));
    // A working copy holds its own repository's metadata, not that of the repositories it
    // links or shows as layers (the server need not hold it either): without it, such a
    // branch is walked on its own, as the line to reconcile with the server.
    const bool borrowed = is_link || is_layer;
    auto reading_hash = repository::metadata_hash(repository);
    auto repository_hash = co_await std::move(reading_hash);
    if (!repository_hash && !borrowed) co_return Out(Err(fwd(std::move(repository_hash).error(), "loading repository metadata hash")));
    Context default_branch = target.branch;
    if (repository_hash) {
        auto reading_metadata = repository::metadata(repository, repository_hash.value());
        auto repository_metadata = co_await std::move(reading_metadata);
        if (repository_metadata) {
            default_branch = repository_metadata.value().default_branch;
        } else if (!borrowed) {
            co_return Out(Err(fwd(std::move(repository_metadata).error(), "loading repository metadata")));
        }
    }
    if (borrowed && default_branch == target.branch) {
        DRAV_LOG_DEBUG(kTarget, "Pushing branch " + target.branch.to_string() + " of repository " +
                                    repository->id().to_string() + " as its line's base");
    }

    // The walk: from the pushed branch back through its parents until a revision the server
    // knows, or the default branch, is reached.
    auto loading_pushed = remote_record(remote, repository->id(), target.branch, true);
    auto pushed_record = co_await std::move(loading_pushed);
    if (!pushed_record) co_return Out(Err(std::move(pushed_record).error()));
    const BranchStatus pushed_remote = std::move(pushed_record).value();
    Context walk_branch = target.branch;
    Hash walk_revision = target.revision;
    std::vector<Hash> to_push;  // newest first
    std::vector<Hash> remote_changes, remote_changes_on_branch;
    std::optional<Hash> found_remote_latest;
    std::set<std::pair<Context, Hash>> walked;
    for (;;) {
        // Branch data that leads back to a step already taken would walk forever.
        if (!walked.insert({walk_branch, walk_revision}).second) {
            co_return Out(Err(PushError::internal("Invalid branch data, unknown branch point")));
        }
        Hash walk_remote_latest = pushed_remote.latest;
        if (walk_branch != target.branch) {
            auto loading = remote_record(remote, repository->id(), walk_branch, false);
            auto walk_record = co_await std::move(loading);
            if (!walk_record) co_return Out(Err(std::move(walk_record).error()));
            walk_remote_latest = walk_record.value().latest;
        }
        auto reading = load_branch_metadata(repository, walk_branch);
        auto walk_metadata = co_await std::move(reading);
        if (!walk_metadata) co_return Out(Err(std::move(walk_metadata).error()));
        DRAV_LOG_DEBUG(kTarget, "Walking history for branch " + walk_branch.to_string() + " at revision " +
                                    walk_revision.to_string());
        if (!walk_remote_latest.is_zero() || walk_branch == default_branch) {
            if (!walk_remote_latest.is_zero() && (walk_remote_latest == target.state->parent_self() ||
                                                 walk_remote_latest == target.state->parent_other())) {
                DRAV_LOG_DEBUG(kTarget, "Only single revision to push");
                to_push.push_back(walk_revision);
                found_remote_latest = walk_remote_latest;
                break;
            }
            DRAV_LOG_DEBUG(kTarget, "Found remote latest or reached initial branch");
            // With nothing on the server the whole line down to the root is local.
            auto searching = history::find_branch_point(repository, walk_remote_latest, walk_revision);
            auto point = co_await std::move(searching);
            if (!point) co_return Out(Err(fwd(std::move(point).error(), "reconciling branch history")));
            const std::vector<Hash>& local_only = point.value().b_only;
            const std::vector<Hash>& remote_only = point.value().a_only;
            to_push.insert(to_push.end(), local_only.begin(), local_only.end());
            remote_changes = remote_only;
            if (walk_branch == target.branch) remote_changes_on_branch = remote_only;
            if (!walk_remote_latest.is_zero()) {
                found_remote_latest = walk_remote_latest;
                DRAV_LOG_DEBUG(kTarget, "Found remote latest " + pushed_remote.latest.to_string());
            } else {
                DRAV_LOG_DEBUG(kTarget, "Remote latest is zero, reached initial branch");
            }
            break;
        }
        DRAV_LOG_DEBUG(kTarget, "Remote latest is zero, collect revisions and continue");
        const Stack& stack = walk_metadata.value().stack;
        if (stack.empty() || stack.front().branch_point.is_zero()) {
            co_return Out(Err(PushError::internal("Invalid branch data, unknown branch point")));
        }
        const StackEntry point = stack.front();
        auto loading_point = load_state(repository, point.branch_point, "deserializing branch point state");
        auto point_state = co_await std::move(loading_point);
        if (!point_state) co_return Out(Err(std::move(point_state).error()));
        const std::uint64_t point_number = point_state.value()->revision_number();
        Hash at = walk_revision;
        while (at != point.branch_point) {
            if (at.is_zero()) co_return Out(Err(PushError::internal("Invalid branch data, unknown branch point")));
            auto loading = load_state(repository, at, "deserializing revision state");
            auto step = co_await std::move(loading);
            if (!step) co_return Out(Err(std::move(step).error()));
            if (step.value()->revision_number() < point_number) {
                co_return Out(Err(PushError::internal("Local branch metadata is out of date")));
            }
            to_push.push_back(at);
            at = step.value()->parent_self();
        }
        walk_branch = point.parent;
        walk_revision = point.branch_point;
        auto asking = load_latest_divergent(repository, walk_branch);
        auto divergent = co_await std::move(asking);
        if (divergent && !divergent.value()) {
            DRAV_LOG_DEBUG(kTarget, "Parent branch is known to be convergent, stop iterating revisions to push");
            break;
        }
    }

    Hash remote_latest = pushed_remote.latest;
    const bool in_sync = remote_latest == target.revision;
    auto reading_pushed = load_branch_metadata(repository, target.branch);
    auto pushed_metadata = co_await std::move(reading_pushed);
    if (!pushed_metadata) co_return Out(Err(std::move(pushed_metadata).error()));
    {
        DravBranchPushStartEventData data{};
        data.remote_url = interface::string_from(remote->remote.as_str());
        put(data.repository, repository->id());
        put(data.branch, target.branch);
        data.branch_name = interface::string_from(pushed_metadata.value().name);
        put(data.remote_latest, found_remote_latest.value_or(Hash()));
        put(data.revision, target.revision);
        data.remote_changes = remote_changes.size();
        data.revisions = to_push.size();
        data.in_sync = in_sync ? 1 : 0;
        data.is_default_branch = target.branch == default_branch ? 1 : 0;
        data.is_link = is_link ? 1 : 0;
        data.is_layer = is_layer ? 1 : 0;
        interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_PUSH_START, data));
    }

    if (in_sync) {
        if (pushed_remote.deleted) {
            DRAV_LOG_DEBUG(kTarget, "Branch deleted on server with same latest, restoring via branch_create");
            auto creating = create_on_remote(client, target.branch, pushed_metadata.value(), nullptr);
            if (auto created = co_await std::move(creating); !created) co_return created;
        }
        co_return Out();
    }
    // A layer revision that the server's branch already holds in its history has nothing to
    // push: the working copy has not synced the layer's newer revisions, and pushing it (with
    // force) would move the layer's branch back under them.
    if (is_layer && to_push.empty()) {
        DRAV_LOG_DEBUG(kTarget, "Layer revision " + target.revision.to_string() +
                                    " is in the server's history, nothing to push");
        co_return Out();
    }
    if (!remote_changes_on_branch.empty() && !force && !target.fast_forward && !is_link) {
        DRAV_LOG_DEBUG(kTarget, "Branch divergence detected, " + std::to_string(remote_changes_on_branch.size()) +
                                    " remote changes");
        co_return Out(Err(PushError::internal("Branch has diverged, sync to merge remote changes")));
    }
    if (to_push.empty() && !target.revision.is_zero() && force) {
        DRAV_LOG_DEBUG(kTarget, "Branch push of old revision detected, " + std::to_string(remote_changes.size()) +
                                    " remote changes");
        to_push.push_back(target.revision);
    }
    if (pushed_remote.deleted) {
        DRAV_LOG_DEBUG(kTarget, "Branch deleted on server, restoring via branch_create before push");
        auto creating = create_on_remote(client, target.branch, pushed_metadata.value(), nullptr);
        if (auto created = co_await std::move(creating); !created) co_return created;
    }
    if (pushed_remote.metadata.is_zero()) {
        const Stack& stack = pushed_metadata.value().stack;
        const Hash base = stack.empty() ? Hash() : stack.front().branch_point;
        send_hash_event(DRAV_EVENT_BRANCH_PUSH_CREATE, base);
        Hash created_latest;
        auto creating = create_on_remote(client, target.branch, pushed_metadata.value(), &created_latest);
        if (auto created = co_await std::move(creating); !created) co_return created;
        remote_latest = created_latest;
        send_hash_event(DRAV_EVENT_BRANCH_PUSH_CREATED, remote_latest);
        if (remote_latest != base) {
            co_return Out(Err(PushError::internal("Failed to create branch " + pushed_metadata.value().name +
                                                  ", remote latest now at " + remote_latest.to_string())));
        }
        co_await store_last_sync(repository, target.branch, base);
        // The server's record names the branch's metadata from now on, so that later pushes
        // find the branch there and other working copies can read its name and stack.
        auto describing = publish_metadata(repository, target.branch);
        if (auto described = co_await std::move(describing); !described) co_return described;
    }

    Hash last_signature;
    bool fast_forward_merged = false;
    const auto& environment = remote->environment;
    std::optional<std::uint64_t> batch_limit;
    if (environment.config && environment.config->max_query_batch) batch_limit = *environment.config->max_query_batch;
    std::shared_ptr<drav_storage::StorageSession> upload;
    const auto services = state::repository_fragment_services();

    for (auto it = to_push.rbegin(); it != to_push.rend(); ++it) {
        Hash revision = *it;
        auto loading = load_state(repository, revision, "deserializing revision state");
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(std::move(loaded).error()));
        std::shared_ptr<State> state = std::move(loaded).value();

        // Linked repositories pinned by this revision go first.
        auto listing = state->link_list(repository);
        if (auto links = co_await std::move(listing); links) {
            for (const state::LinkReference& link : links.value()) {
                auto deriving = repository->to_context_for(link.id, true);
                RepositoryRef link_context = co_await std::move(deriving);
                auto loading_link = load_state(link_context, link.signature, "deserializing link state");
                auto link_state = co_await std::move(loading_link);
                if (!link_state) co_return Out(Err(std::move(link_state).error()));
                const Context link_branch = link.branch.is_zero() ? target.branch : link.branch;
                // A pin the server already holds as the head of the link's branch has nothing
                // to push.
                {
                    auto connecting = link_context->remote_connection();
                    auto connection = co_await std::move(connecting);
                    if (connection) {
                        auto heading = branch::load_remote_latest(connection.value(), link.id, link_branch);
                        auto head = co_await std::move(heading);
                        if (head && head.value() == link.signature) continue;
                    }
                }
                DRAV_LOG_DEBUG(kTarget, "Pushing link changes for link ID " + link.id.to_string() + " on branch " +
                                            link_branch.to_string() + " at revision " + link.signature.to_string());
                Target nested{target.branch_name, target.fast_forward, link_context, std::move(link_state).value(),
                              link_branch, link.signature};
                auto pushing = collect_fragments_and_push_recurse(std::move(nested));
                if (auto pushed = co_await std::move(pushing); !pushed) {
                    co_return Out(Err(PushError::internal_with_context(std::move(pushed).error(),
                                                                       "Failed to push link with ID " + link.id.to_string())));
                }
            }
        }

        // A revision written on top of what the server made of its parent.
        if (!last_signature.is_zero() && last_signature != state->parent_self()) {
            DravBranchPushRebaseEventData rebase{};
            put(rebase.revision, revision);
            put(rebase.parent, state->parent_self());
            put(rebase.new_parent, last_signature);
            interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_PUSH_REBASE, rebase));
            state->set_parent_self(last_signature);
            auto writing = state->serialize(repository);
            auto written = co_await std::move(writing);
            if (!written) co_return Out(Err(fwd(std::move(written).error(), "serializing state")));
            revision = written.value();
            send_hash_event(DRAV_EVENT_BRANCH_PUSH_REBASED, revision);
        }

        auto loading_parent = load_state(repository, state->parent_self(), "deserializing parent state");
        auto parent = co_await std::move(loading_parent);
        if (!parent) co_return Out(Err(std::move(parent).error()));
        DRAV_LOG_DEBUG(kTarget, "Calculating new fragments from " + state->parent_self().to_string() + " to " +
                                    revision.to_string());
        auto collecting = state::collect_new_fragments(repository, parent.value(), state, false, services);
        auto collected = co_await std::move(collecting);
        if (!collected) co_return Out(Err(fwd(std::move(collected).error(), "collecting new fragments")));
        std::vector<Address> addresses = std::move(collected).value();
        if (!state->parent_other().is_zero()) addresses.push_back(Address::zero_context_hash(state->parent_other()));

        auto progress = std::make_shared<UploadProgress>();
        auto querying = push_query(batch_limit, session.value(), std::move(addresses));
        auto missing = co_await std::move(querying);
        if (!missing) co_return Out(Err(std::move(missing).error()));
        {
            DravBranchPushQueryEventData query{};
            query.missing = missing.value().size();
            interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_PUSH_QUERY, query));
        }
        if (!upload) upload = drav_transport::pipeline_session(remote, repository->id(), client_id);
        auto ticker = rt::spawn(rt::ObservedTask<void>(progress_ticker(progress)));
        auto uploading = push_fragments(repository, upload, std::move(missing).value(), progress);
        auto uploaded = co_await std::move(uploading);
        ticker.abort();
        if (!uploaded) co_return uploaded;
        send_progress(*progress);
        {
            DravBranchPushUploadedEventData done{};
            done.fragments_pushed = progress->pushed.load();
            done.bytes_pushed = progress->bytes_pushed.load();
            interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_PUSH_UPLOADED, done));
        }

        // Revisions of a parent branch only carry their content.
        auto reading_branch = revision_branch(repository, *state);
        if (co_await std::move(reading_branch) != target.branch) continue;

        {
            DravBranchPushRevisionEventData step{};
            put(step.remote_latest, remote_latest);
            put(step.revision, revision);
            interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_PUSH_REVISION, step));
        }
        const Hash before = remote_latest;
        if (remote_latest == revision) {
            last_signature = revision;
            send_pushed(before, revision, state->revision_number(), std::nullopt, false);
            co_await store_last_sync(repository, target.branch, revision);
            continue;
        }
        auto pushing = client->branch_push(target.branch, revision, force, target.fast_forward);
        auto answer = co_await std::move(pushing);
        if (!answer && answer.error().get<kinds::NotFound>()) {
            DRAV_LOG_DEBUG(kTarget, "Branch push returned NotFound, recreating branch on server");
            send_hash_event(DRAV_EVENT_BRANCH_PUSH_CREATE, remote_latest);
            auto creating = create_on_remote(client, target.branch, pushed_metadata.value(), nullptr);
            if (auto created = co_await std::move(creating); !created) co_return created;
            send_hash_event(DRAV_EVENT_BRANCH_PUSH_CREATED, remote_latest);
            auto again = client->branch_push(target.branch, revision, force, target.fast_forward);
            answer = co_await std::move(again);
        }
        if (!answer) co_return Out(Err(fwd(std::move(answer).error(), "pushing branch to remote")));
        const drav_transport::types::BranchPushResult result = std::move(answer).value();
        if (result.fast_forward_merged) {
            auto storing = store_latest(repository, target.branch, result.revision_signature, true);
            if (auto stored = co_await std::move(storing); !stored) {
                co_return Out(Err(fwd(std::move(stored).error(), "setting new latest revision for branch")));
            }
            co_await store_last_sync(repository, target.branch, result.revision_signature);
            remote_latest = last_signature = result.revision_signature;
            send_pushed(before, result.revision_signature, result.revision_number, result.message, true);
            fast_forward_merged = true;
        } else if (result.revision_number != 0) {
            // The server took the revision as it was sent, although the branch held revisions
            // that it lacks: the server's branch no longer holds them. That is no push the
            // caller asked for (a fast-forward merge leaves both sides in the history), so it
            // is not reported as one.
            if (!remote_changes_on_branch.empty() && !force && !is_link && result.revision_signature == revision) {
                DRAV_LOG_DEBUG(kTarget, "Server took revision " + revision.to_string() + " over " +
                                            std::to_string(remote_changes_on_branch.size()) +
                                            " remote changes without merging them");
                co_return Out(Err(PushError::internal("Branch has diverged, sync to merge remote changes")));
            }
            if (result.revision_signature != revision) {
                DravBranchPushSignatureEventData signature{};
                put(signature.revision, revision);
                put(signature.signature, result.revision_signature);
                signature.revision_number = result.revision_number;
                interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_PUSH_SIGNATURE, signature));
            }
            remote_latest = last_signature = result.revision_signature;
            auto loading_latest = load_state(repository, result.revision_signature, "deserializing current latest state");
            auto latest_state = co_await std::move(loading_latest);
            if (!latest_state) co_return Out(Err(std::move(latest_state).error()));
            send_pushed(before, result.revision_signature, latest_state.value()->revision_number(), result.message,
                        false);
            co_await store_last_sync(repository, target.branch, result.revision_signature);
        } else if (target.fast_forward) {
            // The server refused to merge the revision into a branch that had moved on; it does
            // not say why (a conflict is only one reason), so the text claims none.
            std::string text = "Remote latest has moved to " + result.revision_signature.to_string() +
                               " and the server did not merge the pushed revision into it";
            if (result.message && !result.message->empty()) text += " (" + *result.message + ")";
            co_return Out(Err(PushError::internal(text + ", sync and merge locally to resolve")));
        } else {
            co_return Out(Err(PushError::internal("Remote latest has moved to " + result.revision_signature.to_string() +
                                                  " and automatic rebase not possible")));
        }
    }

    DRAV_LOG_DEBUG(kTarget, "All revisions pushed, updating current local latest to " + last_signature.to_string());
    if (!last_signature.is_zero() && !is_link && !is_layer && !fast_forward_merged) {
        auto storing = store_latest(repository, target.branch, last_signature, true);
        if (auto stored = co_await std::move(storing); !stored) {
            co_return Out(Err(fwd(std::move(stored).error(), "setting new latest revision for branch")));
        }
        co_await store_last_sync(repository, target.branch, last_signature);
    }
    co_return Out();
}

// The layers' revisions that go with the pushed branch, each pushed on the same branch of its
// layer repository: a layer's current revision when the branch is the working copy's own,
// else the layer repository's local head of the branch. A revision listed twice (one layer
// repository shown at two places) is pushed once.
PushTask<void> push_layers(RepositoryRef repository, const Target& pushed, bool working_branch) {
    // Layers live in the working tree's "layer.toml"; without a working tree there are none.
    if (!repository->path()) co_return Out();
    auto listed = layer::list(*repository);
    if (!listed) co_return Out(Err(fwd(std::move(listed).error(), "listing layers")));
    std::set<std::pair<Context, Hash>> seen;
    for (const layer::Layer& layer : listed.value()) {
        const Context layer_id = Context::from_bytes(layer.repository.bytes);
        auto deriving = repository->to_context_for(layer_id, false);
        RepositoryRef context = co_await std::move(deriving);
        Hash revision = layer.current;
        if (!working_branch) {
            auto reading = load_latest(context, pushed.branch);
            auto latest = co_await std::move(reading);
            revision = latest ? latest.value() : Hash();
        }
        if (revision.is_zero() || !seen.insert({layer_id, revision}).second) continue;
        auto loading = load_state(context, revision, "deserializing layer state");
        auto state = co_await std::move(loading);
        if (!state) co_return Out(Err(std::move(state).error()));
        DRAV_LOG_DEBUG(kTarget, "Pushing layer " + layer.target_path + " of repository " + layer_id.to_string() +
                                    " at revision " + revision.to_string());
        Target nested{pushed.branch_name, pushed.fast_forward, context, std::move(state).value(), pushed.branch,
                      revision};
        auto pushing = collect_fragments_and_push_recurse(std::move(nested));
        if (auto done = co_await std::move(pushing); !done) co_return done;
    }
    co_return Out();
}

}  // namespace

PushTask<void> push(RepositoryRef repository, std::optional<std::string> branch_text, bool fast_forward_merge) {
    auto connecting = repository->remote_connection();
    if (auto connection = co_await std::move(connecting); !connection) {
        co_return Out(Err(fwd(std::move(connection).error(), "acquiring remote")));
    }
    repository->enable_upload();
    Context branch;
    Hash revision;
    bool working_branch = !branch_text;
    if (!branch_text) {
        if (!repository->working_copy()) {
            co_return Out(Err(PushError(kinds::InvalidArguments{"no working copy to take the current branch from"})));
        }
        auto loading = anchor::load_current_anchor(*repository->working_copy());
        auto anchor = co_await std::move(loading);
        if (!anchor) co_return Out(Err(fwd(std::move(anchor).error(), "loading current anchor")));
        branch = anchor.value().branch;
        revision = anchor.value().state;
    } else {
        auto resolving = resolve_status(repository, *branch_text);
        auto resolved = co_await std::move(resolving);
        if (!resolved) {
            if (resolved.error().get<kinds::BranchNotFound>() || resolved.error().get<kinds::NotFound>()) {
                co_return Out(Err(PushError::internal("Unable to push a branch that does not exist in local repository")));
            }
            co_return Out(Err(fwd(std::move(resolved).error(), "resolving branch identifier")));
        }
        if (!resolved.value().local) {
            co_return Out(Err(PushError::internal("Unable to push a branch that does not exist in local repository")));
        }
        branch = resolved.value().id;
        revision = resolved.value().latest;
        if (repository->working_copy()) {
            auto loading = anchor::load_current_anchor(*repository->working_copy());
            auto anchor = co_await std::move(loading);
            working_branch = anchor && anchor.value().branch == branch;
        }
    }
    auto loading = load_state(repository, revision, "deserializing current state");
    auto state = co_await std::move(loading);
    if (!state) co_return Out(Err(std::move(state).error()));
    Target target{std::move(branch_text), fast_forward_merge, repository, std::move(state).value(), branch, revision};
    auto layering = push_layers(repository, target, working_branch);
    if (auto layered = co_await std::move(layering); !layered) co_return layered;
    auto pushing = collect_fragments_and_push(target);
    if (auto pushed = co_await std::move(pushing); !pushed) co_return pushed;

    // Linked repositories at their branches' local latest.
    auto reloading = load_state(repository, revision, "re-deserializing current state for links");
    auto again = co_await std::move(reloading);
    if (!again) co_return Out(Err(std::move(again).error()));
    auto listing = again.value()->link_list(repository);
    auto links = co_await std::move(listing);
    if (!links) co_return Out();
    for (const state::LinkReference& link : links.value()) {
        auto deriving = repository->to_context_for(link.id, true);
        RepositoryRef link_context = co_await std::move(deriving);
        const Context link_branch = link.branch.is_zero() ? branch : link.branch;
        auto reading = load_latest(link_context, link_branch);
        auto latest = co_await std::move(reading);
        if (!latest || latest.value().is_zero()) continue;
        auto loading_link = load_state(link_context, latest.value(), "deserializing link state");
        auto link_state = co_await std::move(loading_link);
        if (!link_state) co_return Out(Err(std::move(link_state).error()));
        Target nested{target.branch_name, fast_forward_merge, link_context, std::move(link_state).value(), link_branch,
                      latest.value()};
        auto pushing_link = collect_fragments_and_push_recurse(std::move(nested));
        if (auto pushed = co_await std::move(pushing_link); !pushed) co_return pushed;
    }
    co_return Out();
}

}  // namespace drav_revision::branch::push
