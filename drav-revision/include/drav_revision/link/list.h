#pragma once
// The links of the working copy's staged state (the current state when nothing is staged),
// one kind 119 event each, in link-list order.
#include "drav_base/runtime/task.h"
#include "drav_revision/link/errors.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::link {

drav_base::runtime::Task<drav_base::Result<void, LinkError>> list(repository::RepositoryRef repository);

}  // namespace drav_revision::link
