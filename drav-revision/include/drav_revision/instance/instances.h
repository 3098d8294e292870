#pragma once
// Working-copy instances: registration records in the repository's stores, listing, staleness,
// recovery of a lost id by path, the warning when two live instances share a branch, pruning,
// and the instance steps of opening a repository.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/instance/instance_id.h"
#include "drav_revision/instance/working_copy.h"

namespace drav_revision::instance {

struct RegisteredInstance {
    std::string path;
    InstanceId id;
    std::uint64_t created = 0;
};

// The payload of a kind 143 event.
struct InstanceRecord {
    InstanceId id;
    std::string path;
    std::string branch_name;
    drav_base::Context branch;
    drav_base::Hash current;
    bool stale = false;
};

// The payload of a kind 12 event.
struct BranchMultipleInstance {
    drav_base::Context branch;
    std::vector<InstanceId> ids;
    std::vector<std::string> paths;
};

// The registration blob: a metadata blob with "instance-id", "path" and "created".
std::vector<std::uint8_t> encode_registration(const InstanceId& id, const std::string& path, std::uint64_t created);
// Fields that are missing or unreadable come out empty, zero or 0; a blob whose header is not
// that of a metadata blob fails.
drav_base::Result<RegisteredInstance, std::string> decode_registration(std::span<const std::uint8_t> blob);

// Every operation below is a task. The stores these records live in answer synchronously and
// read and write their files as they go, so each operation runs its store and file work on
// the runtime's blocking pool, inside the caller's execution context, and never holds up a
// runtime worker. The working copy is copied into that work: an aborted task leaves nothing
// behind that refers to the caller's.

drav_base::runtime::Task<drav_base::Result<void, InstanceError>> register_instance(const WorkingCopy& wc,
                                                                                  InstanceId id, std::string path);
drav_base::runtime::Task<drav_base::Result<RegisteredInstance, InstanceError>> load_instance_metadata(
    const WorkingCopy& wc, drav_base::Hash hash);
drav_base::runtime::Task<drav_base::Result<std::vector<RegisteredInstance>, InstanceError>> list_instances(
    const WorkingCopy& wc);

// Stale only when the path is known not to exist: an error of the query (a permission problem,
// say) or a failed blocking task never makes a live working copy look abandoned.
drav_base::runtime::Task<bool> is_instance_stale(std::string path);

drav_base::runtime::Task<std::optional<InstanceId>> recover_instance_id(const WorkingCopy& wc,
                                                                         std::filesystem::path root);

// Reports (through `send`, called on the calling task) the other live instances whose branch
// anchor names `branch`.
drav_base::runtime::Task<void> warn_branch_multiple_instance(
    const WorkingCopy& wc, drav_base::Context branch, std::function<void(const BranchMultipleInstance&)> send);

// The listing of `warn_branch_multiple_instance` (it reads every group of the mutable store),
// started at once on the blocking pool so that it runs while the caller goes on; awaiting
// `warn_branch_multiple_instance` with it then looks among the listed instances for those on
// the branch and sends what it found. The listing only reads: one dropped unawaited runs to its
// end and sends nothing.
struct InstanceSearch {
    WorkingCopy wc;
    drav_base::runtime::JoinHandle<drav_base::Result<std::vector<RegisteredInstance>, InstanceError>> listed;
};
InstanceSearch start_instance_search(const WorkingCopy& wc);
drav_base::runtime::Task<void> warn_branch_multiple_instance(InstanceSearch search, drav_base::Context branch,
                                                             std::function<void(const BranchMultipleInstance&)> send);

// Clears the registration and anchors of every instance whose path no longer exists, reporting
// each through `send` (called on the calling task, in listing order); answers how many were
// pruned.
drav_base::runtime::Task<drav_base::Result<std::uint32_t, InstanceError>> instance_prune(
    const WorkingCopy& wc, std::function<void(const InstanceRecord&)> send);

// The instance steps of opening a repository: read the "instance" file, else recover the id by
// path or generate one and write the file; then register the instance when the writable store
// lacks its registration. Sets wc.instance once settled; the working copy must outlive the task.
drav_base::runtime::Task<drav_base::Result<InstanceId, InstanceError>> settle_instance(WorkingCopy& wc,
                                                                                      bool disk_access);

}  // namespace drav_revision::instance
