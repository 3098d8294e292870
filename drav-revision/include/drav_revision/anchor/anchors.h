#pragma once
// Anchors: where one working copy stands (its current state, its staged state, its branch),
// kept in the repository's mutable store under keys of its instance id, with the fallback to
// and migration of the anchor files of the older layout ("current", "staged").

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/instance/working_copy.h"

namespace drav_revision::anchor {

using AnchorError = drav_error_set::ErrorSet<drav_base::error::InvalidArguments, drav_base::error::WriteRequired>;

struct Anchor {
    drav_base::Hash state;
    drav_base::Context branch;
    bool operator==(const Anchor&) const = default;
};

using LegacyAnchorBytes = std::array<std::uint8_t, 48>;

// Every operation is a task that runs its store and file work on the runtime's blocking pool,
// inside the caller's execution context, with a copy of the working copy.
drav_base::runtime::Task<drav_base::Result<Anchor, AnchorError>> load_current_anchor(const instance::WorkingCopy& wc);
drav_base::runtime::Task<drav_base::Result<void, AnchorError>> store_current_anchor(const instance::WorkingCopy& wc,
                                                                                   drav_base::Hash state);
drav_base::runtime::Task<drav_base::Result<void, AnchorError>> store_current_anchor_branch(
    const instance::WorkingCopy& wc, drav_base::Context branch);
drav_base::runtime::Task<drav_base::Result<std::optional<drav_base::Hash>, AnchorError>> load_staged_revision(
    const instance::WorkingCopy& wc);
drav_base::runtime::Task<drav_base::Result<void, AnchorError>> store_staged_anchor(const instance::WorkingCopy& wc,
                                                                                  drav_base::Hash state);

// The branch the working copy `id` of the same repository stands on, as its own calls read it
// (one whose switch stopped between its anchors' writes stands where it came from); nothing
// when it has no branch anchor in the store. Runs on the calling thread.
std::optional<drav_base::Context> branch_of_instance_now(const instance::WorkingCopy& wc, const instance::InstanceId& id);

// The values the store holds, in memory, under the three anchors' keys (zero for one unset).
// A call whose flush fails to make new anchors durable puts these back: what a failed flush
// did not write stays to be written, and the next call's flush would otherwise land the
// anchors of a call that reported failure. Both run on the calling thread.
struct StoredAnchors {
    drav_base::Hash current;
    drav_base::Hash branch;
    drav_base::Hash staged;
    bool operator==(const StoredAnchors&) const = default;
};
StoredAnchors stored_anchors_now(const instance::WorkingCopy& wc);
drav_base::Result<void, AnchorError> put_back_anchors_now(const instance::WorkingCopy& wc, const StoredAnchors& stored);

// The first 48 bytes of a legacy anchor file; a shorter file fails, and so does the blocking
// task itself (an I/O error).
drav_base::runtime::Task<drav_base::Result<LegacyAnchorBytes, std::error_code>> deserialize_migrate_old(
    std::filesystem::path path);

// Moves the legacy anchor files of a writable working copy into the mutable store and removes
// them once the stores are flushed. A "current" file that cannot be moved fails the opening;
// a "staged" file that cannot be moved stays where it is.
drav_base::runtime::Task<drav_base::Result<void, AnchorError>> migrate_legacy_anchors(const instance::WorkingCopy& wc);

}  // namespace drav_revision::anchor
