#pragma once
// What revision states need of an open repository: reading and writing content by address
// (its stores, id and settings), a context for a linked repository, and the working copy whose
// anchors name the current and staged states. The repository context implements it; tests put
// a repository of their own behind it.
#include <memory>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/immutable/content_repository.h"
#include "drav_revision/instance/working_copy.h"

namespace drav_revision::state {

class StateRepository : public immutable::ContentRepository {
public:
    // `RepositoryContext::to_link_context`: a context for the linked repository `repository_id`
    // that shares this one's local stores and settings. Reports no error: a remote that cannot
    // be reached shows only when the new context is used.
    virtual drav_base::runtime::Task<std::shared_ptr<StateRepository>> to_link_context(
        drav_base::Context repository_id) = 0;

    // The working copy of the context, or null for a context without a working tree.
    virtual instance::WorkingCopy* working_copy() = 0;

    // The path filter of the working copy; the empty filter for a context without one.
    virtual std::shared_ptr<const filter::Filter> filter() const { return filter::empty_filter(); }
};

using RepositoryRef = std::shared_ptr<StateRepository>;

}  // namespace drav_revision::state
