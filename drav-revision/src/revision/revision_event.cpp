// Kind 159 is the commit's record; its sender lives with the commit, whose metadata header
// cannot be included beside the typed metadata record the revision operations read.
#include "drav_revision/commit/steps.h"

namespace drav_revision::revision {

void send_revision_event(const drav_base::Context& repository, const drav_base::Context& branch,
                         const drav_base::Hash& revision, std::uint64_t number, const drav_base::Hash& parent_self,
                         const drav_base::Hash& parent_other) {
    commit::send_commit_event(repository, branch, revision, number, parent_self, parent_other);
}

}  // namespace drav_revision::revision
