#pragma once
// Settling merge results inside links from one parent revision: the requested paths are
// grouped by the link they lie in, each resolved in its linked repository's staged state with
// the chosen side, that state written and its link re-pinned; the working copy's staged state
// and anchor are written once at the end.
#include <memory>
#include <string>
#include <vector>

#include "drav_revision/stage/stage.h"
#include "drav_revision/stage/stage_parent.h"

namespace drav_revision::stage {

// `paths` are user paths inside links of the working copy; `staged` is the working copy's
// staged state, changed and stored here. Paths that name no link or no merge result inside
// one are reported as ignored (kind 130).
StageTask<void> stage_link_paths_from_parent_revision(RepositoryRef repository, std::shared_ptr<State> staged,
                                                      std::vector<std::string> paths, StageParentSide side);

}  // namespace drav_revision::stage
