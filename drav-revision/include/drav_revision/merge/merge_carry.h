#pragma once
// The merge carry: a merge (or revert) starts from the committed current state, so the paths
// the working copy had marked dirty, but not staged, would be lost from the staged state it
// builds. They are written to the repository with the two revisions the merge commit will
// have as parents; the commit of that merge marks them dirty again, and an abort does too.
// One carry per repository, shared by its working copies; a commit consumes it whether its
// parents match or not.
#include <optional>
#include <vector>

#include "drav_revision/merge/apply.h"

namespace drav_revision::merge_carry {

using util::path::RelativePath;

struct MergeCarry {
    std::vector<RelativePath> paths;
    drav_base::Hash parent_self;   // the working copy's current revision when the merge started
    drav_base::Hash parent_other;  // the merged-in revision (zero when it could not be read)
};

// The stored form: "MDTB", version 1, both parents, the path count, then each path's length
// and bytes. Paths that do not read back as repository paths are skipped; a damaged blob reads
// as no carry.
std::vector<std::uint8_t> encode(const MergeCarry& carry);
std::optional<MergeCarry> decode(const std::vector<std::uint8_t>& blob);

merge::MergeTask<void> store(merge::ContextRef repository, MergeCarry carry);
// Nothing when there is none or it cannot be read.
drav_base::runtime::Task<std::optional<MergeCarry>> load(merge::ContextRef repository);
merge::MergeTask<void> clear(merge::ContextRef repository);
// Consumes the carry and gives its paths when its parents are the commit's (in either order).
merge::MergeTask<std::optional<std::vector<RelativePath>>> take_matching(merge::ContextRef repository,
                                                                         drav_base::Hash parent_self,
                                                                         drav_base::Hash parent_other);

// Before a merge: refuses a staged state holding staged nodes ("Cannot merge with staged
// state"), and stores its dirty paths as the carry when it has any.
merge::MergeTask<void> check_and_capture_dirty_for_merge(merge::ContextRef repository,
                                                         std::shared_ptr<state::State> staged,
                                                         drav_base::Hash source_revision,
                                                         std::shared_ptr<state::State> current);

// The edits a merge from `current` carries through: the carry's paths when it was captured from
// that revision. A dry run stores no carry, so it reads the paths the capture would have stored.
merge::MergeTask<std::vector<RelativePath>> carried_paths(merge::ContextRef repository,
                                                          std::shared_ptr<state::State> current);

// After an abort: the carried paths are marked dirty again and the carry cleared; nothing here
// makes the abort fail.
drav_base::runtime::Task<void> restore_after_abort(merge::ContextRef repository);

}  // namespace drav_revision::merge_carry
