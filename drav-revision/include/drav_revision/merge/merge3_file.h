#pragma once
// The three-way text merge of files: the three versions are read at once, merged as text, and
// the result optionally written into a working copy. A version that is not UTF-8 throughout is
// never merged or rewritten: the merge reports that conflicts remain and writes nothing, so
// the file stays as the user had it.
#include <filesystem>
#include <optional>
#include <system_error>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::merge {

struct Merge3Target {
  std::filesystem::path root;
  util::path::RelativePath path;
};

// Whether conflict blocks remain after merging the three files; writes nothing.
drav_base::runtime::Task<drav_base::Result<bool, std::error_code>> merge3_text_by_pathbuf(
    std::filesystem::path base, std::filesystem::path mine, std::filesystem::path theirs);

// As merge3_text_by_pathbuf; with a target, the merged text (clean or with conflict blocks) is
// written to the root joined with the target path, which must stay inside the root.
drav_base::runtime::Task<drav_base::Result<bool, std::error_code>> merge3_text_by_path(
    std::filesystem::path base, std::filesystem::path mine, std::filesystem::path theirs,
    std::optional<Merge3Target> target);

}  // namespace drav_revision::merge
