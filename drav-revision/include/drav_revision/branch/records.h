#pragma once
// The local records of a branch in the repository's mutable store: its latest revision
// ("branch-head"), whether that revision holds changes the server lacks ("branch-head-status"),
// the chain of its earlier heads ("branch-head-history", 64-byte records in the immutable
// store), the revision agreed with the server at the last push or sync ("branch-last-sync"),
// the hash of its metadata blob ("branch-metadata") and the name-to-id entry that finds it by
// its lower-cased name. Keys are BLAKE3 of "zorq", the record name and the repository and
// branch ids as hex text (of "zorq", "id" and the lower-cased name for the name entry).
#include <string>
#include <string_view>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/branch/errors.h"
#include "drav_revision/instance/instance_id.h"
#include "drav_revision/repository/context.h"
#include "drav_storage/mutable_store.h"

namespace drav_revision::branch {

using BranchRecordError = BranchError;
template <class T>
using BranchTask = drav_base::runtime::Task<drav_base::Result<T, BranchError>>;
template <class T>
using BranchRecordTask = BranchTask<T>;

// The first 16 bytes of BLAKE3 of the name exactly as given.
drav_base::Context fallback_id(std::string_view name);
// 1 to 1000 bytes, and not the text of a non-zero branch id.
bool is_valid_name(std::string_view name);
// Why `name` is refused, with the rule it breaks, for the caller of a create: the error's own
// text ("Invalid name") stays as callers match it. Also for names that are not UTF-8.
std::string invalid_name_detail(std::string_view name);
// 32 hexadecimal digits of either case name a branch id; any other text is a name.
std::optional<drav_base::Context> id_of_text(std::string_view text);

// Class byte 1 for "branch-metadata", 2 for "id", 3 for "branch-head", 0 otherwise.
instance::TypedKey branch_key(std::string_view ns, std::string_view name, const drav_base::Context& repository,
                              const drav_base::Context& branch);
// The name-to-id key of a branch name: its Unicode lower-case form, class 2.
instance::TypedKey branch_name_key(std::string_view ns, std::string_view key_name, std::string_view branch_name);

// A missing or zero record is BranchNotFound naming the branch.
BranchTask<drav_base::Hash> mutable_load(repository::RepositoryRef repository, std::string_view name,
                                         drav_base::Context branch);
// WriteRequired without the write token.
BranchTask<void> mutable_store(repository::RepositoryRef repository, std::string_view name, drav_base::Context branch,
                               drav_base::Hash value);

// The branch's latest revision; zero for the all-zero branch id and for a branch that has
// metadata but no head yet.
BranchTask<drav_base::Hash> load_latest(repository::RepositoryRef repository, drav_base::Context branch);
// Stores the head, its status (zero when `synced`, else the head) and, for a new non-zero
// head, a new record at the front of the head history. An unsynced status is written before
// the head, so a head the server lacks is never left marked as in sync.
BranchTask<void> store_latest(repository::RepositoryRef repository, drav_base::Context branch,
                              drav_base::Hash latest, bool synced);
// The head as a call that may not write sees it, in the open stores only: such a call never
// flushes the mutable store, and the next writing call stores the head for good.
BranchTask<void> hold_latest_in_memory(repository::RepositoryRef repository, drav_base::Context branch,
                                       drav_base::Hash latest);
// Whether the branch's head holds changes the server lacks; false without a status record.
BranchTask<bool> load_latest_divergent(repository::RepositoryRef repository, drav_base::Context branch);
// Never fails; a failed store is dropped.
drav_base::runtime::Task<void> store_last_sync(repository::RepositoryRef repository, drav_base::Context branch,
                                               drav_base::Hash revision);
// The revision agreed with the server at the last push or sync; without that record, the
// branch point of the branch's locally stored metadata. BranchNotFound when neither is known.
BranchTask<drav_base::Hash> load_last_sync(repository::RepositoryRef repository, drav_base::Context branch);
// Whether the branch has a local metadata record.
drav_base::runtime::Task<bool> exist_local(repository::RepositoryRef repository, drav_base::Context branch);

BranchTask<void> store_name_to_id(repository::RepositoryRef repository, std::string_view name,
                                  drav_base::Context branch);
// Removes a name's entry (stores the zero value under its key).
BranchTask<void> remove_name_to_id(repository::RepositoryRef repository, std::string_view name);
// An id text itself, else the local name entry, else the server (caching its answer when the
// call holds the write token), else the fallback id when that branch has a head.
BranchTask<drav_base::Context> load_name_to_id(repository::RepositoryRef repository, std::string text);
// The local name entry only.
BranchTask<drav_base::Context> load_name_to_id_local(repository::RepositoryRef repository, std::string_view name);
// Every name-to-id entry of the repository (removed names carry the zero id).
drav_base::Result<drav_storage::KeyValueStream, BranchError> list(repository::RepositoryRef repository);

}  // namespace drav_revision::branch
