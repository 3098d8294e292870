#pragma once
// How files differ between two versions: a source revision (by default the working copy's
// current one) and a target revision or the working tree. One kind 81 per changed file in path
// order, carrying a unified diff or the binary note; a requested path that is in neither
// version is reported (kind 130) and skipped.
#include "drav_base/runtime/task.h"
#include "drav_revision/file/diff_text.h"
#include "drav_revision/file/query_errors.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/util/path/relative_path.h"

#include <optional>
#include <string>
#include <vector>

namespace drav_revision::file::diff {

// `paths` empty: the whole repository. `options`: see options_word.
drav_base::runtime::Task<drav_base::Result<void, DiffError>> diff(std::vector<util::path::RelativePath> paths,
                                                                  std::optional<std::string> source,
                                                                  std::optional<std::string> target,
                                                                  std::uint64_t options,
                                                                  repository::RepositoryRef repository, bool diff3);

}  // namespace drav_revision::file::diff
