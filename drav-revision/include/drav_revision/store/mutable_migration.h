#pragma once
// Converting a local mutable store written by older clients, whose keys carry no item kind
// (bucket files of version 1), into typed items: each item's kind is found by looking at its
// value, written into key byte 2, and the converted buckets and the version file (2) replace
// the old ones. Opening a repository runs it when the store asks for the upgrade.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/immutable/content_repository.h"
#include "drav_revision/repository/context.h"
#include "drav_storage/store_error.h"

namespace drav_revision::store {

// Item kinds of the typed format (key byte 2).
enum class ItemKind : std::uint8_t {
    untyped = 0,
    branch_metadata = 1,
    branch_name_to_id = 2,
    branch_latest = 3,
    repository_metadata = 4,
    repository_name_to_id = 5,
};

// Converts the store in `root` (the store's own folder, ".../mutable"). `parts` are the
// repository's stores and remote state, on which the values are read (under each item's
// partition); `remote` is the connection to ask for content the local store lacks. Buckets
// already converted (version above 1) are left as they are, so a conversion cut short is
// completed by the next one. The store object open on `root` must be dropped afterwards: its
// view of the folder is the old one.
drav_base::runtime::Task<drav_base::Result<void, drav_storage::StoreError>> migrate_initial_to_typed(
    repository::RepositoryContext::Parts parts, std::shared_ptr<immutable::RemoteConnection> remote,
    std::optional<std::filesystem::path> root);

}  // namespace drav_revision::store
