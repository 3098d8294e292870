// Clone: resolving the repository at its server, creating it on disk, choosing the revision,
// recording the branch and writing the revision's files.
//
// Crash safety: the repository directory is complete (its `id` written last) before any file
// of the working copy is written, the branch records are stored and flushed only after every
// file is in place, and the anchors only after them. A clone killed part way leaves either no
// repository (the next clone starts afresh) or a repository whose anchors do not name the
// revision yet, which a clone made again takes up; a folder whose anchors name one is a
// repository that exists, and a new clone into it reports so.
#include "drav_revision/clone/clone.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/immutable/cache.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/instance/working_copy.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/clone/events.h"
#include "drav_revision/file/dirty.h"
#include "drav_revision/realize/filesystem_provider.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/repository/config.h"
#include "drav_revision/repository/create.h"
#include "drav_revision/repository/directory.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/repository/open.h"
#include "drav_revision/repository/write_token.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/collect_fragments.h"
#include "drav_revision/state/state.h"
#include "drav_revision/switch/find.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/read/load_fragment.h"
#include "drav_transport/connection.h"

namespace drav_revision::repository::clone {

namespace rt = drav_base::runtime;
namespace stdfs = std::filesystem;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::StringError;

namespace {

constexpr const char* kTarget = "drav_revision::repository::clone";
using Out = Result<void, CloneError>;

template <class E>
CloneError fwd(E&& error, std::string_view text, std::source_location where = std::source_location::current()) {
    return drav_error_set::forward_error<CloneError>(std::forward<E>(error),
                                                     drav_error_set::Location::at(where, std::string(text)));
}

// With the dry-run flag, what this clone created is removed again when it ends.
class CloneGuard {
public:
    CloneGuard(stdfs::path target, stdfs::path directory, bool enabled)
        : target_(std::move(target)), directory_(std::move(directory)) {
        if (!enabled) return;
        std::error_code error;
        remove_target_ = !stdfs::exists(target_, error);
        remove_directory_ = !stdfs::exists(directory_, error);
    }
    ~CloneGuard() {
        std::error_code error;
        if (remove_directory_) stdfs::remove_all(directory_, error);
        if (remove_target_) stdfs::remove_all(target_, error);
    }
    CloneGuard(const CloneGuard&) = delete;
    CloneGuard& operator=(const CloneGuard&) = delete;

private:
    stdfs::path target_, directory_;
    bool remove_target_ = false, remove_directory_ = false;
};

DravRepositoryCloneCountData count_data(const fs::SyncProgress& progress, bool discovery_complete) {
    DravRepositoryCloneCountData data{};
    data.files_completed = progress.counters[fs::files_written].load();
    data.files_discovered = progress.counters[fs::files_total].load();
    data.files_in_flight = 0;
    data.remote_fetches = drav_storage::read::remote_fetch_inflight();
    data.bytes_written = progress.counters[fs::bytes_written].load();
    data.bytes_discovered = progress.counters[fs::bytes_total].load();
    data.discovery_complete = discovery_complete ? 1 : 0;
    return data;
}

void send_count(const fs::SyncProgress& progress, bool done) {
    interface::send_event(interface::Event::make(DRAV_EVENT_REPOSITORY_CLONE_PROGRESS, count_data(progress, done)));
}

rt::Task<void> progress_ticker(std::shared_ptr<fs::SyncProgress> progress) {
    for (;;) {
        send_count(*progress, false);
        co_await rt::sleep_for(std::chrono::milliseconds(100));
    }
}

// The repository's metadata: the blob the server names, fetched into the local store, else
// one built as creating a repository builds it; stored with its hash and the name-to-id entry.
// Gives the default branch.
rt::Task<Result<Context, CloneError>> store_repository_metadata(RepositoryRef context, std::string name,
                                                                Hash server_metadata) {
    using R = Result<Context, CloneError>;
    Hash hash = server_metadata;
    if (!hash.is_zero()) {
        immutable::ReadOptions options = immutable::read_options_from_repository(*context);
        options.max_size = metadata::max_stored_size;
        auto fetching = immutable::read(std::nullopt, options, context, drav_base::Address::zero_context_hash(hash));
        auto fetched = co_await std::move(fetching);
        if (!fetched) co_return R(Err(fwd(std::move(fetched).error(), "Repository not found")));
        instance::ImmutableBlobStore blobs(context->immutable_store(), context->id());
        const auto span = fetched.value().span();
        auto written = blobs.write(std::vector<std::uint8_t>(span.begin(), span.end()));
        if (!written) {
            co_return R(Err(CloneError::internal_with_context(StringError{written.error()}, "Repository not found")));
        }
    } else {
        metadata::Metadata blob;
        blob.set_string("name", name);
        blob.set_string("description", "");
        blob.set_context("default-branch", default_branch_id());
        blob.set_string("default-branch-name", default_branch_name);
        blob.set_string("creator", "");
        blob.set_u64("created", 0);
        instance::ImmutableBlobStore blobs(context->immutable_store(), context->id());
        auto written = blobs.write(blob.bytes());
        if (!written) {
            co_return R(Err(CloneError::internal_with_context(StringError{written.error()},
                                                              "Failed to initialize repository on disk")));
        }
        hash = written.value();
    }
    auto reading = metadata(context, hash);
    auto record = co_await std::move(reading);
    if (!record) co_return R(Err(fwd(std::move(record).error(), "Repository not found")));
    auto stored = metadata_store_hash(*context, hash);
    if (!stored) co_return R(Err(fwd(std::move(stored).error(), "Failed to initialize repository on disk")));
    const instance::TypedKey name_key = mutable_name_key("zorq", "id", name);
    auto mapped = context->mutable_store()->store(context->id(), name_key.key, Hash::from_context(context->id()),
                                                  name_key.kind);
    if (!mapped.ok()) {
        co_return R(Err(CloneError::internal_with_context(StringError{"storing the name-to-id entry failed"},
                                                          "Failed to initialize repository on disk")));
    }
    co_return R(record.value().default_branch);
}

enum class Leftover { none, incomplete, resumable, other };

Leftover leftover(const stdfs::path& directory, const Context& id) {
    std::error_code error;
    if (!stdfs::exists(directory, error)) return Leftover::none;
    if (!stdfs::exists(directory / "id", error)) return Leftover::incomplete;
    auto found = read_id_from_file(directory / "id");
    if (!found || found.value() != id) return Leftover::other;
    return Leftover::resumable;
}

rt::Task<Out> store_branch(RepositoryRef context, Context branch, std::string name, Hash metadata_hash, Hash revision) {
    auto loading = branch::mutable_load(context, "branch-metadata", branch);
    if (!co_await std::move(loading)) {
        auto storing = branch::mutable_store(context, "branch-metadata", branch, metadata_hash);
        if (auto stored = co_await std::move(storing); !stored)
            co_return Out(Err(fwd(std::move(stored).error(), "Failed to create local branch")));
        auto naming = branch::store_name_to_id(context, name, branch);
        if (auto named = co_await std::move(naming); !named)
            co_return Out(Err(fwd(std::move(named).error(), "Failed to create local branch")));
    }
    if (!revision.is_zero()) {
        auto heading = branch::store_latest(context, branch, revision, true);
        if (auto headed = co_await std::move(heading); !headed)
            co_return Out(Err(fwd(std::move(headed).error(), "Failed to create local branch")));
        co_await branch::store_last_sync(context, branch, revision);
    }
    co_return Out();
}

// What the next commit and the history read of the checked-out state, beyond what writing its
// files read: its own records (tree, block lists, delta block, link list, revision metadata),
// its node blocks with their name buffers, and its file-metadata blocks. A copy whose calls keep
// what they fetch gets them all now, so that it commits and reads its history while its remote
// is away. File content is not fetched: the working tree holds it.
rt::Task<Out> keep_state_records(RepositoryRef context, std::shared_ptr<state::State> target) {
    constexpr const char* kKeeping = "Failed to keep the revision's records for offline use";
    std::vector<drav_base::Address> wanted;
    auto collecting = state::collect_state_fragments(context, target);
    auto records = co_await std::move(collecting);
    if (!records) co_return Out(Err(fwd(std::move(records).error(), kKeeping)));
    wanted = std::move(records).value();
    auto listing_blocks = state::collect_node_blocks(context, target);
    auto blocks = co_await std::move(listing_blocks);
    if (!blocks) co_return Out(Err(fwd(std::move(blocks).error(), kKeeping)));
    auto naming = state::collect_name_fragments(blocks.value(), context);
    auto names = co_await std::move(naming);
    if (!names) co_return Out(Err(fwd(std::move(names).error(), kKeeping)));
    auto listing_metadata = state::collect_file_metadata_blocks(context, target);
    auto metadata_blocks = co_await std::move(listing_metadata);
    if (!metadata_blocks) co_return Out(Err(fwd(std::move(metadata_blocks).error(), kKeeping)));
    for (auto* more : {&blocks.value(), &names.value(), &metadata_blocks.value()})
        wanted.insert(wanted.end(), more->begin(), more->end());
    auto caching = immutable::cache(context, std::move(wanted), true);
    auto cached = co_await std::move(caching);
    if (!cached) co_return Out(Err(fwd(std::move(cached).error(), kKeeping)));
    DRAV_LOG_DEBUG(kTarget, "Kept " + std::to_string(cached.value()) + " records of the revision for offline use");
    co_return Out();
}

// Writes the revision's files into the empty working copy; nothing is staged.
rt::Task<Out> materialize(RepositoryRef context, std::shared_ptr<state::State> target, const CloneOptions& options,
                          std::shared_ptr<fs::SyncProgress> progress) {
    if (!options.bare) {
        auto ticker = rt::spawn(rt::ObservedTask<void>(progress_ticker(progress)));
        fs::SyncOptions sync;
        sync.root_paths = options.root_files;
        sync.dependency_tags = options.dependency_tags;
        sync.dependency_depth_limit = options.dependency_depth_limit;
        sync.recursive_dependencies = options.dependency_recursive;
        auto operation = fs::begin_working_copy_operation(context);
        auto realizing =
            fs::realize_state(context, operation, state::State::make(), target, std::move(sync), progress);
        auto realized = co_await std::move(realizing);
        ticker.abort();
        if (!realized) co_return Out(Err(fwd(std::move(realized).error(), "Failed to write the working copy")));
    }
    send_count(*progress, true);
    co_return Out();
}

// Stores the current anchor and its branch: the working copy stands on the revision from here.
rt::Task<Out> store_anchors(RepositoryRef context, Hash revision, Context branch) {
    auto* wc = context->working_copy();
    auto branching = anchor::store_current_anchor_branch(*wc, branch);
    if (auto branched = co_await std::move(branching); !branched)
        co_return Out(Err(fwd(std::move(branched).error(), "Failed to store current anchor")));
    auto anchoring = anchor::store_current_anchor(*wc, revision);
    if (auto anchored = co_await std::move(anchoring); !anchored)
        co_return Out(Err(fwd(std::move(anchored).error(), "Failed to store current anchor")));
    // A clone taken up again may find a staged state that a status or a stage made of the
    // earlier attempt's files, on no revision: its marks are judged afresh on the revision now
    // checked out, or every file written would stay listed as changed.
    const state::StagedRebaseServices services = file::dirty::staged_rebase_services();
    auto rebasing = state::rebase_staged_anchor(context, revision, services);
    if (auto rebased = co_await std::move(rebasing); !rebased)
        co_return Out(Err(fwd(std::move(rebased).error(), "Failed to rebase staged anchor")));
    co_return Out();
}

}  // namespace

rt::Task<Out> clone(CloneRequest request) {
    auto call = interface::execution_context();
    const drav_globals_t& globals = call->options();
    const bool no_write = globals.realize_flag != 0;
    // Virtual working copies cannot be served here: refused before anything is contacted or
    // created.
    if (request.options.virtually) {
        DRAV_LOG_INFO(kTarget, "Serving virtualized filesystem at state " + (request.revision ? *request.revision : std::string("latest")));
        DRAV_LOG_ERROR(kTarget, "Virtual repositories not yet supported on this platform");
        co_return Out(Err(CloneError(kinds::NotSupported{"Virtual repositories not yet supported on this platform"})));
    }

    auto parsed = parse_url(request.url, false);
    if (!parsed || parsed.value().name.empty()) {
        if (!parsed) co_return Out(Err(fwd(std::move(parsed).error(), "Invalid repository URL")));
        co_return Out(Err(CloneError::internal("Invalid repository URL")));
    }
    const RepositoryUrl url = std::move(parsed).value();
    const stdfs::path directory = request.target / ".drav";
    CloneGuard guard(request.target, directory, no_write);

    // The repository by its name at its server.
    auto reaching = drav_transport::connect(url.base, request.identity, Context(), globals.connect_setting);
    auto reached = co_await std::move(reaching);
    if (!reached) co_return Out(Err(fwd(std::move(reached).error(), "Failed to resolve repository")));
    auto opening_service = reached.value()->repository();
    auto service = co_await std::move(opening_service);
    if (!service) co_return Out(Err(fwd(std::move(service).error(), "Failed to resolve repository")));
    auto asking = service.value()->query(url.name);
    auto record = co_await std::move(asking);
    if (!record) co_return Out(Err(fwd(std::move(record).error(), "Failed to resolve repository")));
    if (record.value().id.is_zero()) {
        co_return Out(Err(fwd(CloneError(kinds::RepositoryNotFound{url.name}), "Failed to resolve repository")));
    }
    const Context id = Context::from_bytes(record.value().id.bytes);
    auto connecting = drav_transport::connect(url.base, request.identity, id, globals.connect_setting);
    auto connection = co_await std::move(connecting);
    if (!connection) {
        co_return Out(Err(fwd(std::move(connection).error(), "Failed to connect to remote " + request.url)));
    }
    // A repository starts on the default branch every repository of this library is created
    // with; the metadata the server holds, once read, names the branch it has now.
    Context default_branch = default_branch_id();

    RepositoryConfig config;
    config.remote_url = url.base;
    if (!request.identity.empty()) {
        config.identity = request.identity;
    } else if (!connection.value()->identity.empty()) {
        config.identity = connection.value()->identity;
    }
    config.store = StoreConfig{10485760, 10, 10737418240ULL, 30, std::nullopt};
    config.file = FileConfig{false, false, false};

    auto acquiring = RepositoryWriteToken::acquire(request.target);
    auto token = std::make_shared<RepositoryWriteToken>(co_await std::move(acquiring));
    {
        std::error_code error;
        stdfs::create_directories(request.target, error);
        if (error) {
            co_return Out(Err(CloneError::internal_with_context(StringError{error.message()},
                                                                "Failed to initialize repository on disk")));
        }
    }
    // A folder an interrupted clone of this repository left behind is taken up again: without
    // its `id` the repository was never complete and goes; with it, the clone resumes as long as
    // no revision was recorded as checked out yet.
    const auto left = leftover(directory, id);
    if (left == Leftover::incomplete) {
        std::error_code error;
        stdfs::remove_all(directory, error);
    }
    if (left != Leftover::resumable) {
        auto creating = create_local(config, request.target, token, id, default_branch, false);
        auto created = co_await std::move(creating);
        if (!created) co_return Out(Err(fwd(std::move(created).error(), "Failed to initialize repository on disk")));
        created.value().reset();
        DRAV_LOG_DEBUG(kTarget, "Initialized repository on disk in " + request.target.string());
    } else {
        DRAV_LOG_INFO(kTarget, "Resuming an interrupted clone in " + request.target.string());
    }
    if (request.view) {
        const stdfs::path destination = directory / "view";
        std::error_code error;
        stdfs::copy_file(*request.view, destination, stdfs::copy_options::overwrite_existing, error);
        if (error) {
            co_return Out(Err(CloneError::internal_with_context(
                StringError{error.message()},
                "Failed to copy file from " + request.view->string() + " to " + destination.string())));
        }
    }
    auto opening = load_and_connect_with_token(token, request.target, AccessMode::write);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Out(Err(fwd(std::move(opened).error(), "Failed to load revision state")));
    RepositoryRef context = std::move(opened).value();
    if (left == Leftover::resumable) {
        auto loading = anchor::load_current_anchor(*context->working_copy());
        auto current = co_await std::move(loading);
        if (!current || !current.value().state.is_zero()) {
            co_return Out(Err(fwd(CloneError(kinds::RepositoryAlreadyExists{request.target.string()}),
                                  "Failed to initialize repository on disk")));
        }
    }
    {
        auto storing = store_repository_metadata(context, url.name, record.value().metadata);
        auto stored = co_await std::move(storing);
        if (!stored) co_return Out(Err(std::move(stored).error()));
        default_branch = stored.value();
    }

    // The revision: a given one, else the latest of the default branch.
    Hash resolved;
    Context branch = default_branch;
    if (request.revision) {
        const std::optional<std::uint32_t> limit =
            globals.search_limit != 0 ? std::optional<std::uint32_t>(globals.search_limit) : std::nullopt;
        const revision::RevisionSource source = globals.offline != 0 || globals.local != 0 ? revision::RevisionSource::LocalOnly
                                                : globals.remote != 0 ? revision::RevisionSource::RemoteOnly
                                                                      : revision::RevisionSource::Any;
        auto resolving = revision::resolve(limit, context, *request.revision, source);
        auto found = co_await std::move(resolving);
        if (!found) co_return Out(Err(fwd(std::move(found).error(), "Invalid revision signature")));
        resolved = found.value();
    }
    if (!resolved.is_zero()) {
        auto loading = state::State::deserialize(context, resolved);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed to load revision state")));
        auto reading = find::load_revision_metadata(context, loaded.value()->metadata_hash());
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(fwd(std::move(read).error(), "Failed to load revision metadata")));
        auto named = read.value().get_branch();
        if (!named) co_return Out(Err(fwd(std::move(named).error(), "Failed to load revision metadata")));
        branch = named.value();
    }
    auto loading_status = branch::load_remote(connection.value(), id, branch);
    auto status = co_await std::move(loading_status);
    if (!status) co_return Out(Err(fwd(std::move(status).error(), "Failed to load repository state from remote")));
    Hash revision = resolved.is_zero() ? status.value().latest : resolved;
    if (revision.is_zero()) DRAV_LOG_WARN(kTarget, "Cloned an empty repository without revisions - did you forget to push?");
    if (request.layer) {
        co_return Out(Err(fwd(CloneError(kinds::NotSupported{"cloning with a layer"}),
                              "Failed to resolve given layer repository")));
    }

    auto loading_state = state::State::deserialize(context, revision);
    auto target_state = co_await std::move(loading_state);
    if (!target_state) co_return Out(Err(fwd(std::move(target_state).error(), "Failed to load revision state")));
    std::string branch_name;
    if (!status.value().metadata.is_zero()) {
        auto reading = branch::load_metadata(context, status.value().metadata);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(fwd(std::move(read).error(), "Failed to load repository state from remote")));
        if (auto name = branch::name(read.value())) branch_name = name.value();
    }

    {
        DravRepositoryCloneStartData start{};
        std::memcpy(start.repository, id.bytes.data(), 16);
        start.branch_name = interface::string_from(branch_name);
        std::memcpy(start.revision, revision.bytes.data(), 32);
        start.target_path = interface::string_from(request.target.string());
        interface::send_event(interface::Event::make(DRAV_EVENT_REPOSITORY_CLONE_START, start));
    }
    auto progress = std::make_shared<fs::SyncProgress>();
    auto materializing = materialize(context, target_state.value(), request.options, progress);
    Out outcome = co_await std::move(materializing);
    if (outcome && !context->runtime_settings().disable_cache && !revision.is_zero()) {
        auto keeping = keep_state_records(context, target_state.value());
        outcome = co_await std::move(keeping);
    }
    // The branch is recorded once the files are in place, so an interrupted clone never names
    // a revision its working copy does not hold.
    if (outcome) {
        auto storing = store_branch(context, branch, branch_name, status.value().metadata, revision);
        outcome = co_await std::move(storing);
    }
    // The branch's latest is on the disk before the anchors name it: the store's buckets reach
    // the disk one at a time, and an anchor landed without the branch's record would stand on a
    // revision the branch's history lacks, in a folder a clone made again refuses. Cut between
    // the two, the anchors name no revision yet, and the clone made again takes the folder up.
    if (outcome) {
        auto flushing = context->flush(true);
        if (auto flushed = co_await std::move(flushing); !flushed)
            outcome = Out(Err(fwd(std::move(flushed).error(), "Failed to flush stores to disk")));
    }
    if (outcome) {
        auto anchoring = store_anchors(context, revision, branch);
        outcome = co_await std::move(anchoring);
    }
    // Durable whatever the globals say, as every call that stores a working copy's anchors
    // flushes: a flush that is not leaves unsynced the folder naming the store's new group
    // folders, and a power cut then takes the anchors of the clone that returned with them.
    auto flushing = context->flush(true);
    auto flushed = co_await std::move(flushing);
    if (outcome && !flushed) outcome = Out(Err(fwd(std::move(flushed).error(), "Failed to flush stores to disk")));
    {
        DravRepositoryCloneDoneData done{};
        done.branch_name = interface::string_from(branch_name);
        std::memcpy(done.revision, revision.bytes.data(), 32);
        done.count = count_data(*progress, true);
        interface::send_event(interface::Event::make(DRAV_EVENT_REPOSITORY_CLONE_DONE, done));
    }
    context->release_session(call->client_id_text());
    co_return outcome;
}

}  // namespace drav_revision::repository::clone
