#pragma once
// Staging a list of user paths into the working copy's staged state: one staging task per path
// to stage (with `scan`, the path itself; otherwise the paths marked dirty below it), progress
// reported every 500 ms, and the staged state stored once at the end when anything changed.
#include <string>
#include <vector>

#include "drav_revision/repository/context.h"
#include "drav_revision/stage/stage.h"

namespace drav_revision::file::stage {

// The staged state's revision before the write-back.
drav_revision::stage::StageTask<drav_base::Hash> stage(std::shared_ptr<repository::RepositoryContext> repository,
                                                       std::vector<std::string> paths,
                                                       drav_revision::stage::StageOptions options);

}  // namespace drav_revision::file::stage
