#include "drav_revision/repository/create.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/create.h"
#include "drav_revision/instance/instances.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/repository/shared_store.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"
#include "drav_storage/local/new_store_tree.h"

namespace drav_revision::repository {

namespace rt = drav_base::runtime;
namespace fs = std::filesystem;
using drav_base::Err;
using drav_base::Result;
using drav_error_set::Location;
using drav_error_set::StringError;

namespace {

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

template <class Outer>
Outer protocol_failure(drav_storage::ProtocolError error, std::string message,
                       std::source_location where = std::source_location::current()) {
    return drav_error_set::forward_error<Outer>(std::move(error), std::move(message), where);
}

bool entry_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Inside a repository directory that a create named before its id file was written: a create
// that ends there (killed, or failed after naming the directory) leaves a directory that no call
// opens, and the marker tells the next create that it may clear it.
constexpr const char* kCutShortMarker = "creating";

// Whether `directory` is what a create cut short after naming it left: the marker without an id
// file, and no process holding its stores (a create still running holds them).
bool left_by_a_cut_short_create(const fs::path& directory) {
    if (!entry_exists(directory / kCutShortMarker) || entry_exists(directory / "id")) return false;
    for (const char* store : {"immutable", "mutable"}) {
        const fs::path lock = directory / store / "lock";
        const int fd = drav_storage::local::path_open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        if (held) return false;
    }
    return true;
}

// The created event's payload: the id, the name and the local path.
interface::Event created_event(const drav_base::Context& id, std::string_view name, const fs::path& path) {
    DravRepositoryCreateEventData data{};
    std::copy(id.bytes.begin(), id.bytes.end(), data.repository_id);
    data.name = interface::string_from(name);
    data.path = interface::string_from(path.string());
    return interface::Event::make(DRAV_EVENT_REPOSITORY_CREATED, data);
}

}  // namespace

drav_base::Context default_branch_id() {
    return drav_base::Hash::hash_buffer(std::span(reinterpret_cast<const std::uint8_t*>(default_branch_name.data()),
                                                  default_branch_name.size()))
        .to_context();
}

bool is_valid_name(std::string_view name) {
    if (name.empty() || name.size() > 1000) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.' || c == '/';
        if (!ok) return false;
    }
    return true;
}

rt::Task<Result<RepositoryRef, RepositoryError>> create_local(RepositoryConfig config, fs::path path,
                                                              std::shared_ptr<RepositoryWriteToken> token,
                                                              drav_base::Context id, drav_base::Context default_branch,
                                                              bool in_memory) {
    using Out = Result<RepositoryRef, RepositoryError>;
    auto call = interface::execution_context();
    const fs::path directory = path / ".drav";
    if (entry_exists(directory) && left_by_a_cut_short_create(directory)) {
        std::error_code error;
        fs::remove_all(directory, error);
        if (error) {
            co_return Out(Err(RepositoryError::internal_with_context(
                StringError{error.message()}, "Failed to remove the repository directory a cut-short create left in " +
                                                  path.string())));
        }
    }
    if (entry_exists(path / ".zorq") || entry_exists(directory)) {
        co_return Out(Err(RepositoryError(kinds::RepositoryAlreadyExists{path.string()})));
    }
    const instance::InstanceId instance_id = instance::InstanceId::generate();
    const bool in_memory_stores = in_memory || call->options().in_memory != 0;
    const bool shared_stores = config.shared_store_to_use && config.shared_store_to_use->use_shared_store == true;
    // The directory, the instance file and, for stores kept here, the two empty stores' own
    // folders and files are made under a name of their own, synced and then renamed into
    // place: nothing names the tree before it is durable, and a create cut short leaves no
    // half-made directory. The stores' groups get their folders when first written. The id file
    // still comes last (see the header).
    auto making_folders = util::fs::on_blocking_pool(
        [path, directory, instance_id, local_stores = !in_memory_stores && !shared_stores]() -> Result<void, RepositoryError> {
            const fs::path building = path / ".drav.creating";
            auto failed = [&](const std::error_code& error) -> Result<void, RepositoryError> {
                std::error_code ignored;
                fs::remove_all(building, ignored);
                return Err(RepositoryError::internal_with_context(
                    StringError{error.message()},
                    "Failed to create repository, unable to create directory " + directory.string()));
            };
            std::error_code error;
            // The folders the create makes on the way to the working tree are named durably, each
            // by a sync of the folder that holds it, before anything is made in them.
            std::vector<fs::path> made;
            for (fs::path at = path; !at.empty() && !entry_exists(at); at = at.parent_path()) {
                made.push_back(at);
                if (at == at.parent_path()) break;
            }
            for (auto it = made.rbegin(); it != made.rend() && !error; ++it) {
                if (const int r = drav_storage::local::file_io().mkdir(it->c_str(), 0777); r != 0 && r != -EEXIST) {
                    error = std::error_code(-r, std::generic_category());
                } else {
                    error = drav_storage::local::sync_directory(it->parent_path());
                }
            }
            if (!error) fs::create_directories(path, error);
            // A tree left by a create that was killed before it named it.
            if (!error) fs::remove_all(building, error);
            if (!error) fs::create_directory(building, error);
            if (error) return failed(error);
            std::error_code written = drav_storage::local::replace_file(building / "instance", instance_id.bytes, false);
            if (!written) written = drav_storage::local::replace_file(building / kCutShortMarker, {}, false);
            if (written) {
                std::error_code ignored;
                fs::remove_all(building, ignored);
                return Err(RepositoryError::internal_with_context(
                    StringError{"failed to write instance ID: " + written.message()},
                    "Failed to write local repository state"));
            }
            if (local_stores) {
                // The store tree syncs what it writes, and the instance file and the marker were
                // synced before they were renamed to their names: the folder that names them is
                // left.
                error = drav_storage::local::write_empty_store_tree(building);
                if (!error) error = drav_storage::local::sync_directory(building);
            } else {
                error = drav_storage::local::sync_new_tree(building);
            }
            if (!error) error = drav_storage::local::rename_path(building, directory);
            if (error) return failed(error);
            if (std::error_code synced = drav_storage::local::sync_directory(path)) {
                return Err(RepositoryError::internal_with_context(
                    StringError{synced.message()},
                    "Failed to create repository, unable to create directory " + directory.string()));
            }
            return {};
        },
        Result<void, RepositoryError>(Err(RepositoryError::internal("the blocking task failed"))));
    auto made = co_await std::move(making_folders);
    if (!made) co_return Out(Err(std::move(made).error()));

    RepositoryContext::Parts parts;
    if (in_memory_stores) {
        auto stores = co_await create_client_memory_stores();
        if (!stores) co_return Out(Err(std::move(stores).error()));
        if (!in_memory) cache_in_memory_stores(directory, stores.value());
        parts.immutable = std::move(stores.value().immutable);
        parts.mutable_store = std::move(stores.value().mutable_store);
    } else {
        if (shared_stores) {
            auto ensuring = shared_store::ensure_shared_store_for_repo(config);
            auto ensured = co_await std::move(ensuring);
            if (!ensured) {
                co_return Out(Err(RepositoryError::internal_with_context(std::move(ensured).error(),
                                                                         "Failed to create shared store")));
            }
        }
        auto opening_immutable = create_client_immutable_store({}, directory, config);
        auto immutable = co_await std::move(opening_immutable);
        if (!immutable) co_return Out(Err(std::move(immutable).error()));
        auto opening_mutable = create_client_mutable_store(directory, config);
        auto mutable_store = co_await std::move(opening_mutable);
        if (!mutable_store) co_return Out(Err(std::move(mutable_store).error()));
        parts.immutable = std::move(immutable).value();
        parts.mutable_store = std::move(mutable_store).value();
    }
    parts.path = path;
    parts.id = id;
    parts.instance = instance_id;
    parts.format = RepositoryFormat::drav;
    parts.write_token = std::move(token);
    parts.connect_option = call->options().connect_setting;
    parts.remote = RemoteState::from_result(ConnectResult(Err(drav_storage::ProtocolError(kinds::NoRemote{}))));
    auto context = std::make_shared<RepositoryContext>(std::move(parts));

    instance::WorkingCopy& wc = *context->working_copy();
    auto registering = instance::register_instance(wc, instance_id, path.string());
    auto registered = co_await std::move(registering);
    if (!registered) co_return Out(Err(drav_error_set::forward_error<RepositoryError>(std::move(registered).error(), "Failed to create local store")));
    // The default branch's records: a root branch without a head until the first commit.
    auto looking = branch::load_name_to_id(context, std::string(default_branch_name));
    if (auto existing = co_await std::move(looking); !existing) {
        auto making = branch::create({}, context, std::string(default_branch_name), "", config.identity.value_or(""),
                                     default_branch, static_cast<std::uint64_t>(now_ms()), false, false);
        auto made_branch = co_await std::move(making);
        if (!made_branch) {
            co_return Out(Err(drav_error_set::forward_error<RepositoryError>(std::move(made_branch).error(),
                                                                             "Failed to create default branch")));
        }
    }
    auto anchoring = anchor::store_current_anchor_branch(wc, default_branch);
    auto anchored = co_await std::move(anchoring);
    if (!anchored) co_return Out(Err(drav_error_set::forward_error<RepositoryError>(std::move(anchored).error(), "Failed to create local store")));

    auto saving_config = util::fs::on_blocking_pool(
        [file = directory / "config.toml", config] { return save_config(file, config); },
        Result<void, RepositoryError>(Err(RepositoryError::internal("Failed to save config file"))));
    auto saved = co_await std::move(saving_config);
    if (!saved) co_return Out(Err(std::move(saved).error()));
    auto flushing = context->flush(true);
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return Out(Err(std::move(flushed).error()));
    // The repository exists from here on.
    auto writing_id = util::fs::on_blocking_pool(
        [directory, id]() -> Result<void, RepositoryError> {
            if (std::error_code error = drav_storage::local::replace_file(directory / "id", id.bytes, true)) {
                return Err(RepositoryError::internal_with_context(
                    StringError{error.message()},
                    "Failed to write local repository state in created tracking directory " +
                        (directory / "id").string()));
            }
            // With the id in place the marker says nothing any more (see
            // left_by_a_cut_short_create), so one that stays costs nothing.
            if (std::error_code removed = drav_storage::local::remove_file(directory / kCutShortMarker)) {
                DRAV_LOG_DEBUG("drav_revision::repository", "Create marker left in " + directory.string() + ": " + removed.message());
            }
            return {};
        },
        Result<void, RepositoryError>(Err(RepositoryError::internal("the blocking task failed"))));
    auto id_written = co_await std::move(writing_id);
    if (!id_written) co_return Out(Err(std::move(id_written).error()));
    co_return context;
}

rt::Task<Result<void, CreateError>> create_with_metadata(CreateRequest request) {
    using Out = Result<void, CreateError>;
    auto call = interface::execution_context();
    const drav_globals_t& globals = call->options();
    const bool local_only = globals.offline != 0 || globals.local != 0;

    auto url = parse_url(request.repository_url, local_only);
    if (!url) co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(url).error(), "parsing repository URL")));
    if (!is_valid_name(url.value().name)) co_return Out(Err(CreateError::internal("Invalid repository URL")));
    const std::string& name = url.value().name;

    for (std::string_view dir : {".zorq", ".drav"}) {
        const fs::path existing = request.repository_path / dir;
        if (!entry_exists(existing)) continue;
        // What a create cut short left is cleared by the new one (create_local).
        if (dir == ".drav" && left_by_a_cut_short_create(existing)) continue;
        if (globals.force == 0) {
            co_return Out(Err(CreateError(kinds::RepositoryAlreadyExists{request.repository_path.string()})));
        }
        std::error_code error;
        fs::remove_all(existing, error);
        if (error) {
            co_return Out(Err(CreateError::internal_with_context(
                StringError{error.message()},
                "removing previous repository in path " + request.repository_path.string())));
        }
    }
    drav_base::Context id;
    if (request.id) {
        id = *request.id;
    } else {
        id.bytes = instance::InstanceId::generate().bytes;  // a version-7 UUID
    }
    const drav_base::Context branch = default_branch_id();
    const std::string identity(interface::string_view(globals.identity));

    std::string connection_identity;
    if (!local_only) {
        auto connecting = drav_transport::connect(url.value().base, identity, id, globals.connect_setting);
        auto connection = co_await std::move(connecting);
        if (!connection) {
            co_return Out(Err(protocol_failure<CreateError>(std::move(connection).error(), "connecting to remote")));
        }
        connection_identity = connection.value()->identity;
        auto opening_client = connection.value()->repository();
        auto client = co_await std::move(opening_client);
        if (!client) {
            co_return Out(Err(protocol_failure<CreateError>(std::move(client).error(), "acquiring repository service")));
        }
        std::optional<std::string> creator =
            request.creator ? std::optional<std::string>(request.creator->first) : std::optional<std::string>(connection_identity);
        auto creating_remote = client.value()->create(id, name, request.description.value_or(""), branch,
                                                       std::string(default_branch_name), creator);
        auto created = co_await std::move(creating_remote);
        if (!created) {
            co_return Out(Err(protocol_failure<CreateError>(std::move(created).error(), "creating repository on server")));
        }
    }
    const std::string creator = request.creator ? request.creator->first : identity;
    const std::uint64_t created_ms = request.creator ? request.creator->second : now_ms();

    RepositoryConfig config;
    config.remote_url = url.value().base;
    if (!identity.empty()) {
        config.identity = identity;
    } else if (!connection_identity.empty()) {
        config.identity = connection_identity;
    }
    config.shared_store_to_use = request.shared_store;
    config.store = StoreConfig{10485760, 10, 10737418240ULL, 30, std::nullopt};
    config.file = FileConfig{false, false, false};

    auto acquiring = RepositoryWriteToken::acquire(request.repository_path);
    auto token = std::make_shared<RepositoryWriteToken>(co_await std::move(acquiring));
    auto making = create_local(config, request.repository_path, token, id, branch, false);
    auto made = co_await std::move(making);
    if (!made) co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(made).error(), "creating local repository on disk")));
    RepositoryRef context = std::move(made).value();

    metadata::Metadata blob;
    blob.set_string("name", name);
    blob.set_string("description", request.description.value_or(""));
    blob.set_context("default-branch", branch);
    blob.set_string("default-branch-name", default_branch_name);
    blob.set_string("creator", creator);
    blob.set_u64("created", created_ms);
    instance::ImmutableBlobStore blobs(context->immutable_store(), context->id());
    auto hash = blobs.write(blob.bytes());
    if (!hash) {
        auto failure = CreateError::internal_with_context(StringError{hash.error()}, "Failed to store repository metadata");
        failure.push_trace(Location::at(std::source_location::current(), "storing metadata"));
        co_return Out(Err(std::move(failure)));
    }
    auto stored = metadata_store_hash(*context, hash.value());
    if (!stored) co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(stored).error(), "storing metadata hash")));
    const instance::TypedKey name_key = mutable_name_key("zorq", "id", name);
    auto mapped = context->mutable_store()->store(context->id(), name_key.key, drav_base::Hash::from_context(id),
                                                  name_key.kind);
    if (!mapped.ok()) {
        auto failure = drav_error_set::forward_error<CreateError>(from_store_error(mapped.error(), "Failed to store repository metadata"),
                                              "storing name-to-id mapping");
        co_return Out(Err(std::move(failure)));
    }
    // A failed flush fails the create: the metadata and the name entry may not be on disk.
    auto flushing = context->flush(true);
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(flushed).error(), "creating local repository on disk")));

    interface::send_event(created_event(id, name, request.repository_path));
    co_return Out();
}

}  // namespace drav_revision::repository
