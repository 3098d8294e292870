#pragma once
// Opening a repository: from a working-tree root to an open context, with exclusive access,
// its identity and instance files, its configuration, the background connect to its remote,
// its stores (opened once per process) and, for a call that writes, the registration of the
// working copy and the move of old file-based anchors into the mutable store.
#include <filesystem>
#include <memory>
#include <optional>

#include "drav_base/runtime/task.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::repository {

// Runs inside a call's execution context. `token` is the write token the caller took for a
// writing call (none otherwise); `root` the absolute working-tree root.
drav_base::runtime::Task<drav_base::Result<RepositoryRef, RepositoryError>> load_and_connect_with_token(
    std::shared_ptr<RepositoryWriteToken> token, std::filesystem::path root, AccessMode access);

// The background connect of a repository's configured remote, or NoRemote at once (offline,
// or no remote URL).
drav_base::Result<std::shared_ptr<SharedConnect>, drav_storage::ProtocolError> connect(
    const drav_base::Context& repository_id, const drav_globals_t& globals, const RepositoryConfig& config,
    const std::string& identity);

}  // namespace drav_revision::repository
