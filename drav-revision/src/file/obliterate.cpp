#include "drav_revision/file/obliterate.h"

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/file/working_state.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/stage/stage.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/maintenance/store_maintenance.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace drav_revision::file::obliterate {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using util::path::RelativePath;
using Out = drav_base::Result<void, ObliterateError>;

namespace {

constexpr const char* kFsTarget = "drav_revision::util::fs";

// Removes a file or a directory tree; an entry already gone is no failure. A failure is tried
// once more after the write bits were added.
std::error_code unlink_entry(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error) return {};
    const bool directory = fs::is_directory(status);
    const char* what = directory ? "directory" : "file";
    auto remove = [&](std::error_code& out) {
        if (directory) {
            fs::remove_all(path, out);
        } else {
            fs::remove(path, out);
        }
        if (out == std::errc::no_such_file_or_directory) out.clear();
    };
    remove(error);
    if (!error) return {};
    DRAV_LOG_DEBUG(kFsTarget, std::string("Error deleting ") + what + " " + path.string() + ": " + error.message() +
                                  " - retry after setting write permission");
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::add, ignored);
    error.clear();
    remove(error);
    if (error) {
        DRAV_LOG_DEBUG(kFsTarget, std::string("Error deleting ") + what + " with write permissions " + path.string() +
                                      ": " + error.message());
    }
    return error;
}

}  // namespace

rt::Task<Out> obliterate_address(repository::RepositoryRef repository, drav_base::Address address) {
    const std::string text = address.to_string();
    auto maintenance = repository->immutable_handle() ? repository->immutable_handle()->maintenance : nullptr;
    if (!maintenance) {
        co_return Out(Err(ObliterateError::internal_with_context(drav_error_set::StringError{"the store cannot obliterate"},
                                                                 "Failed to obliterate an address: " + text)));
    }
    auto counts = std::make_shared<drav_storage::maintenance::ObliterateCounts>();
    const drav_base::Context partition = repository->id();
    using Local = drav_base::Result<void, drav_storage::StoreError>;
    auto removing = util::fs::on_blocking_pool(
        [maintenance, partition, address, counts]() -> Local {
            auto removed = maintenance->obliterate(partition, address, *counts);
            if (!removed) return Local(Err(std::move(removed).error()));
            return Local();
        },
        Local(Err(drav_storage::StoreError::internal("background task failed"))));
    auto removed = co_await std::move(removing);
    if (!removed) {
        co_return Out(Err(ObliterateError::internal_with_context(drav_error_set::StringError{removed.error().display()},
                                                                 "Failed to obliterate an address: " + text)));
    }
    // The remote, when there is one that answers; without it the local removal stands alone.
    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    if (connection && connection.value()) {
        auto reaching = connection.value()->admin(repository->id());
        auto admin = co_await std::move(reaching);
        if (admin) {
            auto asking = admin.value()->obliterate(address);
            auto asked = co_await std::move(asking);
            if (!asked) {
                co_return Out(Err(drav_error_set::forward_error<ObliterateError>(
                    std::move(asked).error(), "Failed to obliterate a remote address: " + text)));
            }
        }
    }
    DravFileObliterateEventData data{};
    std::copy(address.hash.bytes.begin(), address.hash.bytes.end(), data.address);
    std::copy(address.context.bytes.begin(), address.context.bytes.end(), data.address + 32);
    data.obliterated = counts->entries.load();
    data.purged = counts->payloads.load();
    interface::send_event(interface::Event::make(DRAV_EVENT_FILE_OBLITERATE, data));
    co_return Out();
}

rt::Task<Out> obliterate_file(repository::RepositoryRef repository, RelativePath path) {
    auto anchoring = working_state_anchor(repository);
    auto anchored = co_await std::move(anchoring);
    if (!anchored) {
        co_return Out(Err(drav_error_set::forward_error<ObliterateError>(std::move(anchored).error(),
                                                                         "Failed to deserialize current revision anchor")));
    }
    const Hash current = anchored.value().current;
    auto loading = state::State::deserialize(repository, anchored.value().working);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        co_return Out(Err(drav_error_set::forward_error<ObliterateError>(std::move(loaded).error(), "Failed to deserialize state")));
    }
    auto working = loaded.value();
    const std::string text(path.as_str());
    auto finding = working->find_node_link(repository, text);
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(ObliterateError(drav_base::error::FileNotFound{text})));
    const std::uint32_t index = found.value().node;
    if (index == 0 || index == node::INVALID) co_return Out(Err(ObliterateError(drav_base::error::FileNotFound{text})));
    auto reading = working->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(ObliterateError(drav_base::error::FileNotFound{text})));
    if (!read.value().is_file()) co_return Out(Err(ObliterateError(drav_base::error::InvalidPath{text})));

    auto removing = obliterate_address(repository, read.value().address);
    auto removed = co_await std::move(removing);
    if (!removed) co_return removed;

    auto root = repository->require_path();
    if (!root) co_return Out(Err(ObliterateError(drav_base::error::InvalidArguments{root.error()})));
    const std::filesystem::path on_disk = path.to_absolute_path(root.value());
    auto unlinking = util::fs::on_blocking_pool([on_disk] { return unlink_entry(on_disk); },
                                                std::make_error_code(std::errc::io_error));
    const std::error_code unlinked = co_await std::move(unlinking);
    if (unlinked) {
        co_return Out(Err(ObliterateError::internal_with_context(drav_error_set::StringError{unlinked.message()},
                                                                 "Failed to unlink filesystem entry")));
    }

    auto deleting = stage::stage_delete(repository, working, std::make_shared<stage::StageCounts>(), index,
                                        node::NodeFlags());
    auto deleted = co_await std::move(deleting);
    if (!deleted) {
        co_return Out(Err(drav_error_set::forward_error<ObliterateError>(std::move(deleted).error(), "Failed to stage deleted path")));
    }
    // Stored like every staged write-back: a child of the current revision, with no merge left
    // pending when the working state was the current revision itself.
    working->set_revision_number(0);
    working->set_parent_self(current);
    if (anchored.value().working == current) {
        working->set_parent_other(Hash());
        working->set_metadata_hash(Hash());
    }
    auto writing = working->serialize(repository);
    auto written = co_await std::move(writing);
    if (!written) {
        co_return Out(Err(drav_error_set::forward_error<ObliterateError>(std::move(written).error(),
                                                                         "Failed to serialize staged obliterate state")));
    }
    auto storing = anchor::store_staged_anchor(*repository->working_copy(), written.value());
    auto stored = co_await std::move(storing);
    if (!stored) {
        co_return Out(Err(drav_error_set::forward_error<ObliterateError>(std::move(stored).error(),
                                                                         "Failed to serialize revision anchor")));
    }
    co_return Out();
}

rt::Task<Out> obliterate(repository::RepositoryRef repository, std::string address, std::string path) {
    if (!address.empty()) {
        auto parsed = drav_base::Address::from_str(address);
        if (!parsed) co_return Out(Err(ObliterateError(drav_base::error::InvalidAddress{address})));
        auto removing = obliterate_address(std::move(repository), parsed.value());
        co_return co_await std::move(removing);
    }
    auto root = repository->require_path();
    if (!root) co_return Out(Err(ObliterateError(drav_base::error::InvalidArguments{root.error()})));
    auto relative = RelativePath::new_from_user_path(root.value(), path);
    if (!relative) {
        co_return Out(Err(drav_error_set::forward_error<ObliterateError>(std::move(relative).error(), "resolving user path")));
    }
    auto removing = obliterate_file(std::move(repository), std::move(relative).value());
    co_return co_await std::move(removing);
}

}  // namespace drav_revision::file::obliterate
