#include "drav_revision/file/info.h"

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/revision/events.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/local/long_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace drav_revision::file::info {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using util::path::RelativePath;
using Out = drav_base::Result<void, InfoError>;
using StateRef = std::shared_ptr<state::State>;
template <class T>
using InfoResult = drav_base::Result<T, InfoError>;

namespace {

constexpr const char* kTarget = "drav_revision::file::info";
constexpr const char* kNoRoot = "repository context has no working-tree path";
constexpr std::uint16_t kBothFilters = 3;

struct Sizes {
    Hash local_hash;
    std::uint64_t local_size = 0;
    std::uint64_t filtered_size = 0;
};

// The metadata of a disk entry, links followed; none when it cannot be read.
rt::Task<std::optional<struct stat>> stat_entry(std::filesystem::path path) {
    auto probing = util::fs::on_blocking_pool(
        [path]() -> std::optional<struct stat> {
            struct stat metadata {};
            if (drav_storage::local::path_status(path.c_str(), &metadata, true) != 0) return std::nullopt;
            return metadata;
        },
        std::optional<struct stat>());
    co_return co_await std::move(probing);
}

rt::Task<InfoResult<Hash>> hash_local(repository::RepositoryRef repository, std::filesystem::path path,
                                      const node::Node& record, const RelativePath& relative) {
    auto hashing = immutable::hash_file(record.size, repository, std::move(path), record.address);
    auto hashed = co_await std::move(hashing);
    if (!hashed) {
        co_return InfoResult<Hash>(Err(drav_error_set::forward_error<InfoError>(
            std::move(hashed).error(), "Failed to hash local file: " + std::string(relative.as_str()))));
    }
    co_return InfoResult<Hash>(hashed.value());
}

// Bytes of the regular files on disk under the path that the filter lets through. A link to a
// directory counts nothing and is not followed, so a link back to an ancestor cannot make the
// walk endless.
rt::Task<InfoResult<std::uint64_t>> local_size_recurse(repository::RepositoryRef repository,
                                                       std::filesystem::path root, RelativePath path) {
    using R = InfoResult<std::uint64_t>;
    if (path.as_str() == ".drav" || path.as_str() == ".zorq") co_return R(std::uint64_t{0});
    const std::filesystem::path on_disk = path.to_absolute_path(root);
    struct Listing {
        bool ok = false;
        bool regular = false;
        bool directory = false;
        std::uint64_t size = 0;
        std::vector<std::string> children;
    };
    auto listing = util::fs::on_blocking_pool(
        [on_disk]() -> Listing {
            Listing out;
            struct stat followed {};
            if (drav_storage::local::path_status(on_disk.c_str(), &followed, true) != 0) return out;
            struct stat own {};
            const bool is_link = drav_storage::local::path_status(on_disk.c_str(), &own, false) == 0 && S_ISLNK(own.st_mode);
            out.ok = true;
            out.regular = S_ISREG(followed.st_mode);
            out.size = static_cast<std::uint64_t>(followed.st_size);
            out.directory = S_ISDIR(followed.st_mode) && !is_link;
            if (out.directory) {
                std::error_code error;
                for (std::filesystem::directory_iterator it(on_disk, error), end; !error && it != end;
                     it.increment(error)) {
                    out.children.push_back(it->path().filename().string());
                }
            }
            return out;
        },
        Listing{});
    Listing listed = co_await std::move(listing);
    if (!listed.ok) co_return R(std::uint64_t{0});
    if (repository->filter()->emit_excludes(path, listed.directory, kBothFilters)) co_return R(std::uint64_t{0});
    if (listed.regular) co_return R(listed.size);
    if (!listed.directory) co_return R(std::uint64_t{0});
    std::uint64_t total = 0;
    for (const auto& name : listed.children) {
        auto child = RelativePath::new_from_initial_path(path.is_root() ? name : std::string(path.as_str()) + "/" + name);
        if (!child) continue;
        auto summing = local_size_recurse(repository, root, std::move(child).value());
        auto summed = co_await std::move(summing);
        if (!summed) co_return summed;
        total += summed.value();
    }
    co_return R(total);
}

// Bytes of the file nodes under the node that the filter lets through.
rt::Task<InfoResult<std::uint64_t>> filtered_size_recurse(repository::RepositoryRef repository, RelativePath path,
                                                          StateRef state, node::Node record, std::uint32_t index) {
    using R = InfoResult<std::uint64_t>;
    if (repository->filter()->emit_excludes(path, record.is_directory(), kBothFilters)) co_return R(std::uint64_t{0});
    if (record.is_file()) co_return R(record.size);
    std::uint64_t total = 0;
    std::uint32_t child = record.child;
    std::uint32_t checkpoint = node::INVALID;
    std::uint64_t steps = 0, limit = 1;
    while (child != 0 && child != node::INVALID) {
        auto reading = state->node(repository, child);
        auto read = co_await std::move(reading);
        if (!read) co_return R(Err(InfoError::internal("Failed to calculate filtered size, encountered an invalid node")));
        const node::Node child_record = read.value();
        const bool cycle = child == checkpoint;
        if (child_record.parent != index || cycle) {
            co_return R(Err(InfoError::internal_with_context(
                drav_error_set::StringError{"child " + std::to_string(child) + ", expected parent " +
                                            std::to_string(index) + ", actual parent " +
                                            std::to_string(child_record.parent)},
                "Failed to calculate filtered size, invalid node hierarchy")));
        }
        if (++steps == limit) {
            checkpoint = child;
            limit *= 2;
            steps = 0;
        }
        auto naming = state->node_name_clone(repository, child);
        auto named = co_await std::move(naming);
        if (!named) {
            co_return R(Err(drav_error_set::forward_error<InfoError>(
                std::move(named).error(), "Failed to calculate filtered size, encountered an invalid node")));
        }
        auto child_path = RelativePath::new_from_initial_path(path.is_root() ? named.value()
                                                                : std::string(path.as_str()) + "/" + named.value());
        if (!child_path) co_return R(Err(InfoError::internal("Failed to calculate filtered size, encountered an invalid node")));
        auto summing = filtered_size_recurse(repository, std::move(child_path).value(), state, child_record, child);
        auto summed = co_await std::move(summing);
        if (!summed) co_return summed;
        total += summed.value();
        child = child_record.sibling;
    }
    co_return R(total);
}

rt::Task<InfoResult<Sizes>> local_filtered_size_hash(repository::RepositoryRef repository, StateRef state,
                                                     RelativePath path, std::uint32_t index, node::Node record,
                                                     bool local, bool filtered) {
    using R = InfoResult<Sizes>;
    if (repository->filter()->emit_excludes(path, record.is_directory(), kBothFilters)) co_return R(Sizes{});
    auto root = repository->require_path();
    if (!root) co_return R(Err(InfoError(drav_base::error::InvalidArguments{root.error()})));
    const std::filesystem::path on_disk = path.to_absolute_path(root.value());
    if (record.is_file()) {
        auto probing = stat_entry(on_disk);
        auto probed = co_await std::move(probing);
        if (!probed || probed->st_size == 0) co_return R(Sizes{Hash(), 0, record.size});
        auto hashing = hash_local(repository, on_disk, record, path);
        auto hashed = co_await std::move(hashing);
        if (!hashed) co_return R(Err(std::move(hashed).error()));
        co_return R(Sizes{hashed.value(), static_cast<std::uint64_t>(probed->st_size), record.size});
    }
    if (record.is_link()) co_return R(Sizes{});
    Sizes sizes;
    if (local) {
        DRAV_LOG_DEBUG(kTarget, "Calculating local size");
        auto summing = local_size_recurse(repository, root.value(), path);
        auto summed = co_await std::move(summing);
        if (!summed) co_return R(Err(std::move(summed).error()));
        sizes.local_size = summed.value();
    }
    if (filtered) {
        DRAV_LOG_DEBUG(kTarget, "Calculating filtered size");
        auto summing = filtered_size_recurse(repository, path, state, record, index);
        auto summed = co_await std::move(summing);
        if (!summed) co_return R(Err(std::move(summed).error()));
        sizes.filtered_size = summed.value();
    }
    co_return R(sizes);
}

void copy_hash(const Hash& hash, std::uint8_t* out) { std::copy(hash.bytes.begin(), hash.bytes.end(), out); }

rt::Task<Out> info_path(repository::RepositoryRef repository, StateRef state, RelativePath path, bool local,
                        bool filtered) {
    auto root = repository->require_path();
    auto finding = state->find_node_link(repository, std::string(path.as_str()));
    auto found = co_await std::move(finding);
    if (!found || found.value().node == node::INVALID) {
        if (!root) co_return Out(Err(InfoError(drav_base::error::InvalidArguments{root.error()})));
        auto probing = stat_entry(path.to_absolute_path(root.value()));
        auto probed = co_await std::move(probing);
        if (!probed) co_return Out();
        const bool regular = S_ISREG(probed->st_mode);
        const bool directory = (probed->st_mode & 0xC000) == 0x4000;
        if (!regular && !S_ISDIR(probed->st_mode)) co_return Out();
        DravFileInfoEventData data{};
        data.path = interface::string_from(std::string(path.as_str()));
        data.is_file = regular ? 1 : 0;
        data.is_directory = directory ? 1 : 0;
        data.untracked = 1;
        data.local_size = static_cast<std::uint64_t>(probed->st_size);
        interface::send_event(interface::Event::make(DRAV_EVENT_FILE_INFO, data));
        co_return Out();
    }
    const std::uint32_t index = found.value().node;
    // A path below a link is read from the linked state it lies in.
    auto resolving = state::resolve_link(found.value(), repository, state);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Out(Err(InfoError(drav_base::error::FileNotFound{std::string(path.as_str())})));
    auto [owner, owner_state] = resolved.value();
    auto reading = owner_state->node(owner, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(InfoError(drav_base::error::FileNotFound{std::string(path.as_str())})));
    const node::Node record = read.value();
    if (filtered) {
        auto caching = state->cache_fragments(repository);
        (void)co_await std::move(caching);
    }
    DRAV_LOG_DEBUG(kTarget, std::string("Info local ") + (local ? "true" : "false") + " and filtered " +
                                (filtered ? "true" : "false"));
    Sizes sizes;
    if (local || filtered) {
        auto sizing = local_filtered_size_hash(repository, owner_state, path, index, record, local, filtered);
        auto sized = co_await std::move(sizing);
        if (!sized) co_return Out(Err(std::move(sized).error()));
        sizes = sized.value();
    }
    bool modified = false, missing = false;
    if (sizes.local_size == 0) {
        if (!root) co_return Out(Err(InfoError(drav_base::error::InvalidArguments{root.error()})));
        const std::filesystem::path on_disk = path.to_absolute_path(root.value());
        auto probing = stat_entry(on_disk);
        auto probed = co_await std::move(probing);
        if (!probed) {
            missing = true;
        } else if (S_ISREG(probed->st_mode)) {
            sizes.local_size = static_cast<std::uint64_t>(probed->st_size);
            if (sizes.local_size == record.size) {
                auto hashing = hash_local(repository, on_disk, record, path);
                auto hashed = co_await std::move(hashing);
                if (!hashed) co_return Out(Err(std::move(hashed).error()));
                sizes.local_hash = hashed.value();
            } else {
                modified = true;
            }
        }
    }
    if (!sizes.local_hash.is_zero()) modified = sizes.local_hash != record.address.hash;
    std::uint64_t size = record.size;
    if (index == 0) {
        auto tree_loading = state->tree(repository);
        auto tree = co_await std::move(tree_loading);
        if (!tree) {
            co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(tree).error(),
                                                                       "Failed deserializing revision state")));
        }
        std::memcpy(&size, reinterpret_cast<const std::uint8_t*>(&tree.value()) + 24, sizeof size);
    }
    auto naming = owner_state->node_path(owner, index);
    auto named = co_await std::move(naming);
    // The caller's own path for a node reached through a link, the stored path otherwise.
    std::string shown = named ? named.value() : std::string(path.as_str());
    if (owner_state != state) shown = std::string(path.as_str());
    DravFileInfoEventData data{};
    data.path = interface::string_from(shown);
    if (record.is_file()) std::copy(record.address.context.bytes.begin(), record.address.context.bytes.end(), data.context);
    copy_hash(record.address.hash, data.hash);
    data.is_file = record.is_file() ? 1 : 0;
    data.is_directory = (record.flags & 3) != 1 ? 1 : 0;
    data.modified = modified ? 1 : 0;
    data.missing = missing ? 1 : 0;
    data.mode = record.mode;
    data.size = size;
    data.local_size = sizes.local_size;
    copy_hash(sizes.local_hash, data.local_hash);
    data.filtered_size = sizes.filtered_size;
    interface::send_event(interface::Event::make(DRAV_EVENT_FILE_INFO, data));

    auto block_loading = owner_state->block_file_metadata(owner, index >> 9);
    auto block = co_await std::move(block_loading);
    if (!block) {
        co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(block).error(), "Deserialize metadata block failed")));
    }
    const Hash metadata_hash = block.value()->node(index & 511).metadata;
    if (metadata_hash.is_zero()) co_return Out();
    auto loading = metadata::Metadata::deserialize(owner, metadata_hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(loaded).error(), "Deserialize metadata failed")));
    revision::send_metadata_events(loaded.value());
    co_return Out();
}

}  // namespace

rt::Task<Out> info(repository::RepositoryRef repository, std::vector<RelativePath> paths,
                   std::optional<std::string> revision, bool local, bool filtered) {
    Hash hash;
    if (revision) {
        auto resolving = revision::resolve_for_call(repository, *revision);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Out(Err(InfoError(drav_base::error::RevisionNotFound{*revision})));
        hash = resolved.value();
    } else {
        auto* working_copy = repository->working_copy();
        if (working_copy == nullptr) co_return Out(Err(InfoError(drav_base::error::InvalidArguments{kNoRoot})));
        auto loading = anchor::load_current_anchor(*working_copy);
        auto anchored = co_await std::move(loading);
        if (!anchored) {
            co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(anchored).error(),
                                                                       "Failed deserializing revision state")));
        }
        hash = anchored.value().state;
    }
    auto loading = state::State::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(loaded).error(), "Failed deserializing revision state")));
    }
    rt::JoinSet<Out> tasks;
    for (auto& path : paths) {
        DRAV_LOG_DEBUG(kTarget, "Info path: " + std::string(path.as_str()));
        tasks.spawn(rt::ObservedTask<Out>(info_path(repository, loaded.value(), std::move(path), local, filtered)));
    }
    std::optional<InfoError> failure;
    while (auto finished = co_await tasks.join_next()) {
        std::optional<Out> outcome;
        try {
            outcome.emplace(finished->get());
        } catch (const std::exception&) {
            if (!failure) failure = InfoError::internal("Internal task failure");
            continue;
        }
        if (!*outcome && !failure) failure = std::move(*outcome).error();
    }
    if (failure) co_return Out(Err(std::move(*failure)));
    co_return Out();
}

}  // namespace drav_revision::file::info
