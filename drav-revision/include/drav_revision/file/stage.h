#pragma once
// Staging a list of user paths into the working copy's staged state: one staging task per path
// to stage (with `scan`, the path itself; otherwise the paths marked dirty below it), progress
// reported every 500 ms, and the staged state stored once at the end when anything changed.
#include <string>
#include <vector>

#include "drav_revision/repository/context.h"
#include "drav_revision/stage/stage.h"

namespace drav_revision::file::stage {

// Refuses while a switch stopped part way is not finished, with the text that names the way out.
drav_revision::stage::StageTask<void> refuse_during_interrupted_switch(
    const std::shared_ptr<repository::RepositoryContext>& repository);

// The staged state's revision before the write-back.
drav_revision::stage::StageTask<drav_base::Hash> stage(std::shared_ptr<repository::RepositoryContext> repository,
                                                       std::vector<std::string> paths,
                                                       drav_revision::stage::StageOptions options);

// A move the caller already made on disk, staged as a move of the source node to the
// destination path (user paths). What the staged state held at the destination is staged as
// deleted; the destination directory is staged alone first.
drav_revision::stage::StageTask<void> stage_move(std::shared_ptr<repository::RepositoryContext> repository,
                                                 std::string from_user_path, std::string to_user_path,
                                                 drav_revision::stage::StageOptions options);

// While a merge is pending, the merge results below the user paths staged from what the
// working directory holds; the staged state is stored afterwards.
drav_revision::stage::StageTask<void> stage_merge(std::shared_ptr<repository::RepositoryContext> repository,
                                                  std::vector<std::string> paths,
                                                  drav_revision::stage::StageOptions options);

}  // namespace drav_revision::file::stage
